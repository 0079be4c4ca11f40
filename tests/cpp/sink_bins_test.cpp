// Sink bins: what each sink kind builds, in which order and with which
// settings, and the one-shot log of a sink's first buffer.

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include "gst/init.hpp"
#include "media/sink_bins.hpp"
#include "sink_bins_support.hpp"

namespace ov::media {
namespace {

using test::factories;
using test::get_bool;
using test::get_caps;
using test::get_int;
using test::get_string;
using test::get_uint;
using test::LogCapture;
using test::sink_bin;
using test::whip_sink;

// One row per sink kind: what is passed to sink_bin (sink, codec, liveness) and what the built bin
// must then contain, with factories listed in the link order that chain_of reports.
struct Expected {
    const char* what;
    SinkKind sink;
    Codec codec;
    bool live;
    std::vector<std::string> factories;
    std::string input;  // "<factory>.<pad>" behind the ghost "sink"
};

// Each case gets its own index, so the test also checks that the index passed to build_sink_bin
// shows up in the bin's name.
TEST(SinkBin, ElementsInLinkOrderAndTheirInput) {
    const Expected cases[] = {
        {"WHIP", whip_sink(), Codec::H264, true, {"capsfilter", "webrtcbin"}, "capsfilter.sink"},
        {"RTP, live", sink::UdpRtp{"127.0.0.1", 5000}, Codec::H264, true,
         {"capsfilter", "rtpbin", "udpsink", "udpsink"}, "capsfilter.sink"},
        {"RTP, not live", sink::UdpRtp{"127.0.0.1", 5000}, Codec::H264, false, {"capsfilter", "udpsink"},
         "capsfilter.sink"},
        {"RTP, live, last port", sink::UdpRtp{"127.0.0.1", 65535}, Codec::H264, true,
         {"capsfilter", "rtpbin", "udpsink"}, "capsfilter.sink"},
        {"MPEG-TS", sink::UdpMpegTs{"127.0.0.1", 5004}, Codec::H265, true, {"mpegtsmux", "udpsink"},
         "mpegtsmux.sink_"},
        {"file", sink::File{"/tmp/never-written.mp4"}, Codec::H264, false, {"qtmux", "filesink"}, "qtmux.video_0"},
        {"fake", sink::Fake{}, Codec::H264, true, {"fakesink"}, "fakesink.sink"},
        {"display", sink::Display{}, Codec::H264, true, {"videoconvert", "autovideosink"}, "videoconvert.sink"},
        {"app", sink::App{"RGB"}, Codec::H264, true, {"videoconvert", "appsink"}, "videoconvert.sink"},
        {"app encoded", sink::AppEncoded{}, Codec::AV1, true, {"appsink"}, "appsink.sink"},
    };
    // The index grows by one per case, so the bins are named sink_bin_0, sink_bin_1 and so on up
    // to sink_bin_9.
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is made inside the loop, so each case sees only the warnings from its own
        // build.
        LogCapture log;
        const gst::ElementPtr bin = sink_bin(c.sink, c.codec, c.live, index);
        EXPECT_EQ(gst::element_name(bin.get()), fmt::format("sink_bin_{}", index));
        const auto chain = test::chain_of(bin.get());
        EXPECT_EQ(factories(chain), c.factories);
        // The child count must equal the chain length, so no child sits outside the linked chain;
        // the live RTP case with an rtpbin and two udpsinks counts four.
        EXPECT_EQ(GST_BIN_NUMCHILDREN(GST_BIN(bin.get())), static_cast<int>(chain.size()));
        const auto [input, pad] = test::ghost_target(bin.get(), "sink");
        ASSERT_TRUE(input);
        // rfind(c.input, 0) == 0 is a prefix test, so "mpegtsmux.sink_" also matches a requested
        // pad whose name continues after sink_.
        EXPECT_EQ((test::factory_of(input.get()) + "." + pad).rfind(c.input, 0), 0u) << pad;
        // A sink bin ends the stream, so it must not expose a src pad.
        EXPECT_FALSE(gst::static_pad(bin.get(), "src"));
        // Only the sink without an RTCP port has something to say while building.
        const bool last_port = std::holds_alternative<sink::UdpRtp>(c.sink) && c.live &&
                               std::get<sink::UdpRtp>(c.sink).port == 65535;
        // With port 65535 the RTCP port would be 65536, which does not exist, so that case expects
        // the warning and lists only one udpsink.
        EXPECT_EQ(log.messages(log::Level::Warn),
                  last_port ? std::vector<std::string>{"[UDP sink] no RTCP port above 65535; sending RTP without RTCP"}
                            : std::vector<std::string>{});
        ++index;
    }
}

// Covers both RTP-carrying sinks for all three codecs: the filter named video_rtp_filter must
// state the encoding name, clock-rate 90000 and payload 96.
TEST(SinkBin, RtpCapsFilterDescribesTheCodecsPackets) {
    const std::pair<Codec, const char*> codecs[] = {{Codec::H264, "H264"}, {Codec::H265, "H265"}, {Codec::AV1, "AV1"}};
    for (const auto& [codec, name] : codecs) {
        for (const SinkKind& sink : {SinkKind{whip_sink()}, SinkKind{sink::UdpRtp{"127.0.0.1", 5000}}}) {
            // The index defaults to 0, which is enough here because the filter is found by its
            // plain name.
            const gst::ElementPtr bin = sink_bin(sink, codec, true);
            const gst::ElementPtr filter = test::by_name(bin.get(), "video_rtp_filter");
            ASSERT_TRUE(filter);
            const std::string expected = fmt::format(
                "application/x-rtp, media=(string)video, encoding-name=(string){}, clock-rate=(int)90000, payload=(int)96",
                name);
            const std::string caps = get_caps(filter.get(), "caps");
            // WHIP caps are checked only as a prefix because an ssrc value follows; plain RTP is
            // compared whole, so it must carry no ssrc at all.
            if (std::holds_alternative<sink::Whip>(sink)) {
                // WHIP fixes its SSRC so that the offer can name it.
                EXPECT_EQ(caps.rfind(expected + ", ssrc=(uint)", 0), 0u) << caps;
            } else {
                EXPECT_EQ(caps, expected);
            }
        }
    }
}

TEST(SinkBin, WhipSettings) {
    // Index 2 shows that names inside the bin also carry the index, as webrtcbin_2.
    const gst::ElementPtr bin = sink_bin(whip_sink(), Codec::H264, true, 2);
    const gst::ElementPtr webrtc = test::by_name(bin.get(), "webrtcbin_2");
    ASSERT_TRUE(webrtc);
    EXPECT_EQ(test::get_enum_nick(webrtc.get(), "bundle-policy"), "max-bundle");
    EXPECT_EQ(get_uint(webrtc.get(), "latency"), 20u);
    // This rtpbin is searched for inside the webrtcbin, not in the sink bin itself.
    const gst::ElementPtr rtpbin = test::find_factory(webrtc.get(), "rtpbin");
    ASSERT_TRUE(rtpbin);
    EXPECT_FALSE(get_bool(rtpbin.get(), "rtcp-sync-send-time"));
    EXPECT_FALSE(get_bool(rtpbin.get(), "autoremove"));
    // The caps filter feeds a sink pad requested from the webrtcbin.
    const gst::PadPtr out = gst::static_pad(test::by_name(bin.get(), "video_rtp_filter").get(), "src");
    // gst_pad_get_peer returns a new reference, which PadPtr::take owns; a null peer would mean
    // the filter is not linked.
    const gst::PadPtr peer = gst::PadPtr::take(gst_pad_get_peer(out.get()));
    ASSERT_TRUE(peer);
    EXPECT_EQ(test::parent_element(peer.get()).get(), webrtc.get());
}

TEST(SinkBin, LiveRtpSessionSendsRtpAndRtcpToNeighbouringPorts) {
    // Port 5000 should give RTP on 5000 and RTCP on the next port up, 5001, both from the send
    // pads of session 0.
    const gst::ElementPtr bin = sink_bin(sink::UdpRtp{"127.0.0.1", 5000}, Codec::H264, true);
    const gst::ElementPtr rtpbin = test::by_name(bin.get(), "udp_rtpbin");
    ASSERT_TRUE(rtpbin);
    EXPECT_FALSE(get_bool(rtpbin.get(), "rtcp-sync-send-time"));
    EXPECT_EQ(test::get_enum_nick(rtpbin.get(), "ntp-time-source"), "unix");
    const std::pair<const char*, int> outputs[] = {{"send_rtp_src_0", 5000}, {"send_rtcp_src_0", 5001}};
    for (const auto& [pad_name, port] : outputs) {
        const gst::PadPtr pad = gst::static_pad(rtpbin.get(), pad_name);
        ASSERT_TRUE(pad) << pad_name;
        const gst::PadPtr peer = gst::PadPtr::take(gst_pad_get_peer(pad.get()));
        ASSERT_TRUE(peer) << pad_name;
        const gst::ElementPtr udpsink = test::parent_element(peer.get());
        EXPECT_EQ(test::factory_of(udpsink.get()), "udpsink");
        EXPECT_EQ(get_string(udpsink.get(), "host"), "127.0.0.1");
        EXPECT_EQ(get_int(udpsink.get(), "port"), port);
        // Neither udpsink may wait on the clock or on preroll, so packets leave as they arrive.
        EXPECT_FALSE(get_bool(udpsink.get(), "sync"));
        EXPECT_FALSE(get_bool(udpsink.get(), "async"));
    }
}

TEST(SinkBin, MuxerAndSinkSettings) {
    {
        const gst::ElementPtr bin = sink_bin(sink::UdpMpegTs{"127.0.0.1", 5004}, Codec::H264, true);
        // mpegtsmux's alignment property sets how many 188-byte TS packets go into one output
        // buffer, so 7 gives 1316-byte buffers; the SRT test expects the same.
        EXPECT_EQ(get_int(test::find_factory(bin.get(), "mpegtsmux").get(), "alignment"), 7);
        const gst::ElementPtr udpsink = test::find_factory(bin.get(), "udpsink");
        EXPECT_EQ(get_int(udpsink.get(), "port"), 5004);
        EXPECT_FALSE(get_bool(udpsink.get(), "sync"));
    }
    {
        const gst::ElementPtr bin = sink_bin(sink::File{"/tmp/out.mp4"}, Codec::H264, false);
        EXPECT_EQ(get_string(test::find_factory(bin.get(), "filesink").get(), "location"), "/tmp/out.mp4");
    }
    {
        const gst::ElementPtr bin = sink_bin(sink::Fake{}, Codec::H264, false);
        EXPECT_FALSE(get_bool(test::find_factory(bin.get(), "fakesink").get(), "sync"));
    }
    // A file shown on screen plays at its own pace; live video is shown as it comes.
    for (const bool live : {true, false}) {
        const gst::ElementPtr bin = sink_bin(sink::Display{}, Codec::H264, live);
        // sync follows !live: a live source gives sync false, and a non-live one gives sync true.
        EXPECT_EQ(get_bool(test::find_factory(bin.get(), "autovideosink").get(), "sync"), !live);
    }
}

TEST(SinkBin, SrtSenderSettings) {
    // The test is reported as skipped rather than failed when the srtsink plugin is missing.
    if (!gst::factory_exists("srtsink")) GTEST_SKIP() << "srtsink is not installed";
    // A listener never waits for its callers; a caller waits for its answer.
    const std::pair<const char*, bool> cases[] = {
        {"srt://:5006?mode=listener&passphrase=0123456789", false},
        {"srt://127.0.0.1:5006?latency=40", true},
    };
    for (const auto& [uri, waits] : cases) {
        SCOPED_TRACE(uri);
        const gst::ElementPtr bin = sink_bin(sink::Srt{uri}, Codec::H264, true);
        EXPECT_EQ(factories(test::chain_of(bin.get())), (std::vector<std::string>{"mpegtsmux", "srtsink"}));
        EXPECT_EQ(get_int(test::find_factory(bin.get(), "mpegtsmux").get(), "alignment"), 7);
        const gst::ElementPtr srtsink = test::find_factory(bin.get(), "srtsink");
        // The listener case passes a passphrase in its URI, yet the sink's uri property must not
        // show it.
        EXPECT_EQ(get_string(srtsink.get(), "uri").find("passphrase"), std::string::npos);
        // As the cases above state, the listener case expects false and the caller case expects
        // true.
        EXPECT_EQ(get_bool(srtsink.get(), "wait-for-connection"), waits);
        EXPECT_FALSE(get_bool(srtsink.get(), "sync"));
    }
}

// The raw appsink keeps one buffer and drops older ones, so only the newest frame waits; the
// encoded appsink has max-buffers 0, which in appsink means no limit, and drop off, so no access
// unit is lost.
TEST(SinkBin, ApplicationSinksKeepNewestFrameButEveryAccessUnit) {
    const gst::ElementPtr raw = sink_bin(sink::App{"GRAY8"}, Codec::H264, true);
    const gst::ElementPtr appsink = test::by_name(raw.get(), "appsink");
    ASSERT_TRUE(appsink);
    // The format given in sink::App ends up as the only field of the appsink caps.
    EXPECT_EQ(get_caps(appsink.get(), "caps"), "video/x-raw, format=(string)GRAY8");
    EXPECT_FALSE(get_bool(appsink.get(), "sync"));
    EXPECT_EQ(get_uint(appsink.get(), "max-buffers"), 1u);
    EXPECT_TRUE(get_bool(appsink.get(), "drop"));

    const std::pair<Codec, const char*> codecs[] = {
        {Codec::H264, "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"},
        {Codec::H265, "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au"},
        // What the AV1 parser offers: byte-stream does not exist for AV1.
        {Codec::AV1, "video/x-av1, stream-format=(string)obu-stream, alignment=(string)tu"},
    };
    for (const auto& [codec, caps] : codecs) {
        const gst::ElementPtr bin = sink_bin(sink::AppEncoded{}, codec, true);
        const gst::ElementPtr encoded = test::by_name(bin.get(), "appsink_encoded");
        ASSERT_TRUE(encoded);
        EXPECT_EQ(get_caps(encoded.get(), "caps"), caps);
        EXPECT_FALSE(get_bool(encoded.get(), "sync"));
        EXPECT_EQ(get_uint(encoded.get(), "max-buffers"), 0u);
        EXPECT_FALSE(get_bool(encoded.get(), "drop"));
    }
}

TEST(FirstBufferLog, LogsStreamingOnceAtTheFirstBuffer) {
    LogCapture log;
    // A harness around a plain fakesink gives a sink with a source pad to push into.
    GstHarness* harness = gst_harness_new("fakesink");
    add_first_buffer_sink_log(harness->element, "Test");
    gst_harness_set_src_caps_str(harness, "video/x-raw");
    // Setting caps alone must not produce the log; only a buffer does.
    EXPECT_TRUE(log.entries().empty());
    // A buffer list goes first, then three single buffers: four buffers in all, yet only one log
    // line may come out.
    GstBufferList* list = gst_buffer_list_new();
    gst_buffer_list_add(list, gst_buffer_new_allocate(nullptr, 4, nullptr));
    EXPECT_EQ(gst_pad_push_list(harness->srcpad, list), GST_FLOW_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gst_harness_push(harness, gst_buffer_new_allocate(nullptr, 4, nullptr)), GST_FLOW_OK);
    gst_harness_teardown(harness);
    // The entries are read after teardown, once nothing more can be pushed.
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "[Test sink] Streaming");
    EXPECT_EQ(entries[0].level, log::Level::Info);
    EXPECT_EQ(entries[0].target, log::kPipeline);

    const gst::ElementPtr source = test::make({"videotestsrc", std::nullopt, {}});
    // videotestsrc has only a source pad, and passing it must throw InternalFault rather than log.
    EXPECT_THROW(add_first_buffer_sink_log(source.get(), "Test"), InternalFault);
}

}  // namespace
}  // namespace ov::media
