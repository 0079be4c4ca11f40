// Branches of multi-sink streams: what a branch holds for each sink and tee,
// and branches joining and leaving a running tee.

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/branch_isolation.hpp"
#include "media/sink_bins.hpp"
#include "sink_bins_support.hpp"

namespace ov::media {
namespace {

using test::factories;
using test::get_int;
using test::get_uint;
using test::kSmallVideo;
using test::kStart;
using test::LogCapture;
using test::pull_all;
using test::whip_sink;

// Builds one branch through build_branch and throws with the builder's message on failure, so a
// broken case ends the test instead of handing on an empty element; a display sink first gets
// test::ensure_display.
gst::ElementPtr branch(const SinkKind& sink, size_t index, bool input_encoded, Codec codec, bool live) {
    if (std::holds_alternative<sink::Display>(sink)) test::ensure_display();
    auto bin = build_branch(sink, index, input_encoded, codec, live);
    if (!bin) throw std::runtime_error(bin.error().message);
    return std::move(bin).value();
}

// Every case is built live, with an index that grows by one per case, so the first case must come
// out as branch_0 with sink_bin_0 and the ninth as branch_8 with sink_bin_8.
TEST(Branch, ElementsPerSinkAndTee) {
    struct Case {
        const char* what;
        SinkKind sink;
        bool input_encoded;
        Codec codec;
        std::vector<std::string> factories;  // "bin" for the converter and the sink bin
    };
    const Case cases[] = {
        {"file on an encoded tee", sink::File{"/tmp/never-written.mp4"}, true, Codec::H264, {"queue", "h264parse", "bin"}},
        {"WHIP on an encoded tee", whip_sink(), true, Codec::H264, {"queue", "bin", "bin"}},
        {"RTP on an encoded tee", sink::UdpRtp{"127.0.0.1", 5000}, true, Codec::H265, {"queue", "bin", "bin"}},
        {"fake on an encoded tee", sink::Fake{}, true, Codec::H265, {"queue", "h265parse", "bin"}},
        {"fake on a raw tee", sink::Fake{}, false, Codec::H264, {"queue", "bin"}},
        {"display on a raw tee", sink::Display{}, false, Codec::H264, {"queue", "bin"}},
        {"app on a raw tee", sink::App{}, false, Codec::H264, {"queue", "bin"}},
        {"encoded app on an encoded tee", sink::AppEncoded{}, true, Codec::AV1, {"queue", "av1parse", "bin"}},
        {"MPEG-TS on an encoded tee", sink::UdpMpegTs{"127.0.0.1", 5004}, true, Codec::H264, {"queue", "h264parse", "bin"}},
    };
    // Advanced at the end of each pass, so the element names checked below follow the order of the
    // cases.
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const gst::ElementPtr bin = branch(c.sink, index, c.input_encoded, c.codec, true);
        EXPECT_EQ(gst::element_name(bin.get()), fmt::format("branch_{}", index));
        // chain_of walks the branch from its input element to its sink; comparing its length with
        // the bin's child count then proves that no element sits off that chain.
        const auto chain = test::chain_of(bin.get());
        EXPECT_EQ(factories(chain), c.factories);
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(bin.get())), static_cast<int>(chain.size()));
        EXPECT_EQ(gst::element_name(chain.back().get()), fmt::format("sink_bin_{}", index));
        // The branch's "sink" ghost pad must point into the first element of the chain, which
        // every case expects to be a queue.
        const auto [input, pad] = test::ghost_target(bin.get(), "sink");
        EXPECT_EQ(input.get(), chain.front().get());
        // Parameter sets go out with every key frame.
        const std::string second = chain.size() > 1 ? test::factory_of(chain[1].get()) : "";
        // Only the H.264 and H.265 parsers are checked; av1parse is left as built.
        if (second == "h264parse" || second == "h265parse") {
            EXPECT_EQ(get_int(chain[1].get(), "config-interval"), -1);
        }
        // A branch only packetises or parses: it never encodes again.
        EXPECT_FALSE(test::by_name(bin.get(), "encoder"));
        // The three-element shape belongs to the WHIP and RTP cases, whose middle bin must hold
        // the payloader alone: rtph264pay for H.264 and rtph265pay for every other codec, which in
        // these cases means H.265.
        if (c.factories == std::vector<std::string>{"queue", "bin", "bin"}) {
            const auto inner = test::chain_of(chain[1].get());
            EXPECT_EQ(factories(inner), std::vector<std::string>{c.codec == Codec::H264 ? "rtph264pay" : "rtph265pay"});
        }
        ++index;
    }
}

// Live branches keep at most one buffer and drop the oldest when full; non-live branches keep up
// to five and make the tee wait instead.
TEST(Branch, LiveQueuesDropOldBuffersAndFileQueuesWait) {
    for (const bool live : {true, false}) {
        const gst::ElementPtr bin = branch(sink::Fake{}, 0, false, Codec::H264, live);
        const gst::ElementPtr queue = test::find_factory(bin.get(), "queue");
        EXPECT_EQ(test::get_enum_nick(queue.get(), "leaky"), live ? "downstream" : "no");
        EXPECT_EQ(get_uint(queue.get(), "max-size-buffers"), live ? 1u : 5u);
    }
}

// The queue at the branch's input, whatever queues its sink bin holds.
gst::ElementPtr input_queue(GstElement* branch_bin) {
    // Follows the ghost pad to its target and returns the element owning that target; both lookups
    // hand back new references, which the smart pointers take over.
    const gst::PadPtr ghost = gst::required_pad(branch_bin, "sink");
    const gst::PadPtr target = gst::PadPtr::take(gst_ghost_pad_get_target(GST_GHOST_PAD(ghost.get())));
    return gst::ElementPtr::take(gst_pad_get_parent_element(target.get()));
}

// Only a file sink fed by a pushed source gets a queue that waits; the same file sink behind a
// live source, and a fake sink behind a pushed one, drop downstream.
TEST(Branch, AFileBranchOfAPushedStreamWaitsWhileLiveBranchesDrop) {
    struct Case {
        const char* what;
        SinkKind sink;
        bool pushed_source;
        const char* leaky;
    };
    const Case cases[] = {
        {"file, pushed", sink::File{"/tmp/ov-branch-test.mp4"}, true, "no"},
        {"file, live source", sink::File{"/tmp/ov-branch-test.mp4"}, false, "downstream"},
        {"fake, pushed", sink::Fake{}, true, "downstream"},
    };
    for (const auto& c : cases) {
        // The last argument says whether the source is pushed; every case here has an encoded
        // H.264 input and is live.
        auto bin = build_branch(c.sink, 0, true, Codec::H264, true, c.pushed_source);
        ASSERT_TRUE(bin) << c.what << ": " << bin.error().message;
        EXPECT_EQ(test::get_enum_nick(input_queue(bin.value().get()).get(), "leaky"), c.leaky) << c.what;
    }
}

TEST(Branch, LinkingToATeeFailures) {
    const gst::ElementPtr tee = test::make({"tee", std::nullopt, {}});
    const gst::ElementPtr not_a_tee = test::make({"queue", std::nullopt, {}});
    const gst::ElementPtr padless = gst::make_bin();
    const gst::ElementPtr taken = branch(sink::Fake{}, 0, false, Codec::H264, true);
    const gst::ElementPtr other_tee = test::make({"tee", std::nullopt, {}});
    // Linking taken to another tee first leaves its sink pad already linked, which is what makes
    // the third case below fail.
    ASSERT_FALSE(link_tee_branch(other_tee.get(), taken.get()));

    // Each case fails at a different step: a queue has no request source pad, an empty bin has no
    // sink pad, and taken's sink pad already has a peer.
    const std::tuple<GstElement*, GstElement*, const char*> cases[] = {
        {not_a_tee.get(), taken.get(), "Failed to request src pad from tee"},
        {tee.get(), padless.get(), "Branch has no sink pad"},
        {tee.get(), taken.get(), "Failed to link tee to branch"},
    };
    for (const auto& [from, to, message] : cases) {
        // A falsy result means success; a failure carries a message that must match exactly.
        const auto error = link_tee_branch(from, to);
        ASSERT_TRUE(error) << message;
        EXPECT_EQ(error->message, message);
    }
    // A failed attempt leaves no pad behind on the tee.
    EXPECT_EQ(get_int(tee.get(), "num-src-pads"), 0);
}

// Counts the buffers reaching a pad, for as long as the pad lives.
struct BufferCounter {
    // The member initialiser of count has already run when this body runs, so count.get() is a
    // valid address to hand the probe as its data.
    explicit BufferCounter(GstElement* element) {
        const gst::PadPtr pad = gst::required_pad(element, "sink");
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                          [](GstPad*, GstPadProbeInfo*, gpointer data) {
                              // One increment per buffer; returning OK lets the buffer go on to
                              // the sink unchanged.
                              static_cast<std::atomic<int>*>(data)->fetch_add(1);
                              return GST_PAD_PROBE_OK;
                          },
                          count.get(), nullptr);
    }
    // Polls every 10 ms for at most 1000 rounds, about ten seconds, and returns true at once when
    // the count has already reached n.
    bool wait_for(int n) const {
        for (int i = 0; i < 1000 && *count < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return *count >= n;
    }
    // Shared so that copies of the counter look at the same count.
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
};

TEST(Branch, AddedAndRemovedWhileThePipelineRuns) {
    // Captures log output for the length of the test.
    LogCapture log;
    const gst::ElementPtr pipeline = test::make_pipeline();
    std::vector<gst::ElementPtr> chain;
    chain.push_back(test::make({"videotestsrc", std::nullopt, {{"is-live", true}}}));
    // Stamps capture times counted from kStart onto the source's buffers.
    stamp_from_start(chain.back().get(), kStart);
    chain.push_back(test::make({"capsfilter", std::nullopt, {{"caps", gst::CapsPtr::take(gst_caps_from_string(kSmallVideo))}}}));
    chain.push_back(test::make({"tee", "tee_raw", {}}));
    // Both helpers return a falsy value on success, so ASSERT_FALSE checks that they worked.
    ASSERT_FALSE(gst::add_elements(pipeline.get(), chain));
    ASSERT_FALSE(gst::link_chain(chain));
    // Raw pointer to the last element, the tee, which the pipeline and chain keep alive.
    GstElement* tee = chain.back().get();

    const gst::ElementPtr app = branch(sink::App{"RGB"}, 0, false, Codec::H264, true);
    ASSERT_FALSE(gst::add_element(pipeline.get(), app.get()));
    ASSERT_FALSE(link_tee_branch(tee, app.get()));
    // Stops the pipeline when the test leaves, including through a failed ASSERT.
    const test::StopAtExit stop(pipeline.get());
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const gst::ElementPtr appsink = test::by_name(pipeline.get(), "appsink");
    // Two samples prove that video flows through the first branch before the second one joins.
    ASSERT_EQ(pull_all(appsink.get(), 2).size(), 2u);

    // A second branch joins the running tee and receives video.
    const gst::ElementPtr fake = branch(sink::Fake{}, 1, false, Codec::H264, true);
    // The probe goes on before the branch is linked, so the first buffers to reach it are counted
    // too.
    const BufferCounter counter(test::find_factory(fake.get(), "fakesink").get());
    ASSERT_FALSE(gst::add_element(pipeline.get(), fake.get()));
    ASSERT_FALSE(link_tee_branch(tee, fake.get()));
    // A freshly added bin is still in NULL; syncing brings it up to the running pipeline's state
    // so its queue and sink take data.
    ASSERT_TRUE(gst_element_sync_state_with_parent(fake.get()));
    ASSERT_TRUE(counter.wait_for(3)) << "the added branch received nothing";
    // One tee source pad per linked branch: two now.
    EXPECT_EQ(get_int(tee, "num-src-pads"), 2);

    // Removal is by index, so branch_1 must leave the pipeline unparented, in NULL, with its tee
    // pad released.
    remove_branch(pipeline.get(), 1);
    EXPECT_FALSE(test::by_name(pipeline.get(), "branch_1"));
    EXPECT_EQ(GST_OBJECT_PARENT(fake.get()), nullptr);
    // The test's own reference in fake keeps the element alive to inspect after the pipeline has
    // dropped it.
    EXPECT_EQ(GST_STATE(fake.get()), GST_STATE_NULL);
    EXPECT_EQ(get_int(tee, "num-src-pads"), 1);

    // Removing what is gone does nothing.
    remove_branch(pipeline.get(), 1);
    // Index 7 never existed, so this call must also leave the tee untouched.
    remove_branch(pipeline.get(), 7);
    EXPECT_EQ(get_int(tee, "num-src-pads"), 1);

    // The first branch keeps receiving newer frames.
    const auto before = pull_all(appsink.get(), 1);
    // Pulled after before, so its last frame must carry a later timestamp if the first branch kept
    // receiving new frames and not stale ones.
    const auto after = pull_all(appsink.get(), 3);
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline.get()));
    // Takes an error message only if one is already waiting on the bus; it does not wait for one.
    const gst::MessagePtr error = gst::MessagePtr::take(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_GT(GST_BUFFER_PTS(gst_sample_get_buffer(after.back().get())),
              GST_BUFFER_PTS(gst_sample_get_buffer(before.back().get())));
    EXPECT_FALSE(error);
}

// A sink that stops taking data (the transport of a WHIP peer that vanished)
// holds its queue full, and the tee's one thread waits in that queue: every
// other branch starves with it. Once the stuck branch is isolated, the others
// receive video again, and it comes off the tee without waiting for its sink.
TEST(Branch, AnIsolatedStuckBranchHoldsBackNoOtherBranch) {
    // The same stuck-branch scenario runs with a non-live and with a live source and branches.
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "not live");
        const gst::ElementPtr pipeline = test::make_pipeline();
        std::vector<gst::ElementPtr> chain;
        chain.push_back(test::make({"videotestsrc", std::nullopt, {{"is-live", live}}}));
        chain.push_back(
            test::make({"capsfilter", std::nullopt, {{"caps", gst::CapsPtr::take(gst_caps_from_string(kSmallVideo))}}}));
        chain.push_back(test::make({"tee", "tee_raw", {}}));
        ASSERT_FALSE(gst::add_elements(pipeline.get(), chain));
        ASSERT_FALSE(gst::link_chain(chain));
        GstElement* tee = chain.back().get();

        // Index 0 for the branch that is blocked and later removed, index 1 for the one that must
        // keep running.
        const gst::ElementPtr stuck = branch(sink::Fake{}, 0, false, Codec::H264, live);
        const gst::ElementPtr steady = branch(sink::Fake{}, 1, false, Codec::H264, live);
        // The stuck sink never returns from its first buffer until it is shut down.
        const gst::ElementPtr stuck_sink = test::find_factory(stuck.get(), "fakesink");
        // Not waited for to preroll, so the pipeline plays and the other branch runs.
        g_object_set(stuck_sink.get(), "async", FALSE, nullptr);
        // A blocking probe with no callback holds the first buffer at the sink's input, which
        // fills the branch queue and stalls the tee thread.
        const gst::PadPtr stuck_input = gst::required_pad(stuck_sink.get(), "sink");
        gst_pad_add_probe(stuck_input.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                          nullptr, nullptr, nullptr);
        const BufferCounter counter(test::find_factory(steady.get(), "fakesink").get());
        for (const auto& bin : {stuck, steady}) {
            ASSERT_FALSE(gst::add_element(pipeline.get(), bin.get()));
            ASSERT_FALSE(link_tee_branch(tee, bin.get()));
        }
        const test::StopAtExit stop(pipeline.get());
        ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        // The steady branch gets at least one buffer before the stuck one is isolated.
        ASSERT_TRUE(counter.wait_for(1));

        // Isolation must turn the stuck branch's input queue leaky downstream, so the tee thread
        // can drop buffers there and move on.
        engine::isolate_branch(stuck.get());
        EXPECT_EQ(test::get_enum_nick(input_queue(stuck.get()).get(), "leaky"), "downstream");
        // Far more than a blocked tee could ever hand out: its queue holds five.
        const int isolated_at = *counter.count;
        ASSERT_TRUE(counter.wait_for(isolated_at + 60)) << "the steady branch starved behind the stuck one";

        // Removing the blocked branch must not hang on its sink: it comes off the pipeline and the
        // tee drops to one source pad.
        remove_branch(pipeline.get(), 0);
        EXPECT_EQ(GST_OBJECT_PARENT(stuck.get()), nullptr);
        EXPECT_EQ(get_int(tee, "num-src-pads"), 1);
        const int removed_at = *counter.count;
        // The steady branch keeps receiving once the stuck branch is gone.
        EXPECT_TRUE(counter.wait_for(removed_at + 30)) << "the steady branch stopped after the removal";
    }
}

}  // namespace
}  // namespace ov::media
