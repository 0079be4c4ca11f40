// The controller of an open stream: what it does with each bus event, and
// how a stream's controller ends for each way a stream ends.

#include <gtest/gtest.h>

#include "engine/controller.hpp"
#include "engine/stream_decision.hpp"
#include "gst/element.hpp"
#include "media_test_support.hpp"

namespace ov::engine {
namespace {

// One row per call to decide: the bus event, how many sinks the stream has, whether it reconnects
// (the "policy" in the case names), and the action expected.
struct DecisionCase {
    const char* name;
    BusEvent event;
    size_t sinks;
    bool reconnects;
    Action expected;
};

// Flattens an Action, with its payload, into text so that two actions can be compared with
// EXPECT_EQ and both are printed readably when they differ.
std::string describe(const Action& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, act::Nothing>) return "nothing";
            if constexpr (std::is_same_v<T, act::Warn>) return "warn " + a.text;
            if constexpr (std::is_same_v<T, act::Finish>) return "finish";
            if constexpr (std::is_same_v<T, act::EndQuietly>) return "end quietly";
            if constexpr (std::is_same_v<T, act::Fail>) return "fail " + a.text;
            if constexpr (std::is_same_v<T, act::Rebuild>) return "rebuild " + a.text;
            if constexpr (std::is_same_v<T, act::DropBranch>) return "drop branch " + std::to_string(a.index) + " " + a.text;
        },
        action);
}

// The rows set these rules. End of stream finishes with or without a policy, and a source timeout
// ends quietly. An Error fails the stream, or rebuilds it under a policy. A BranchError on the
// only sink fails or rebuilds in the same way. With more sinks it drops just that branch even
// under a policy, but an index of 7 among 2 sinks fails.
TEST(StreamDecision, EachEventLeadsToItsAction) {
    const std::vector<DecisionCase> cases = {
        {"end of stream", bus::EndOfStream{}, 1, false, act::Finish{}},
        {"end of stream, with a policy", bus::EndOfStream{}, 2, true, act::Finish{}},
        {"udp source timeout", bus::SourceTimeout{}, 1, true, act::EndQuietly{}},
        {"warning", bus::Warning{"w"}, 1, false, act::Warn{"w"}},
        {"source error", bus::Error{"e"}, 2, false, act::Fail{"e"}},
        {"source error, with a policy", bus::Error{"e"}, 2, true, act::Rebuild{"e"}},
        {"the only sink's branch", bus::BranchError{0, "b"}, 1, false, act::Fail{"b"}},
        {"the only sink's branch, with a policy", bus::BranchError{0, "b"}, 1, true, act::Rebuild{"b"}},
        {"one of two branches", bus::BranchError{1, "b"}, 2, false, act::DropBranch{1, "b"}},
        {"one of two branches, with a policy", bus::BranchError{1, "b"}, 2, true, act::DropBranch{1, "b"}},
        {"a WHIP peer lost, beside a file", bus::BranchError{0, "WHIP connection lost"}, 2, true,
         act::DropBranch{0, "WHIP connection lost"}},
        {"a branch index that names no sink", bus::BranchError{7, "b"}, 2, false, act::Fail{"b"}},
        {"state change", bus::Playing{}, 1, false, act::Nothing{}},
        {"nothing", bus::Nothing{}, 1, true, act::Nothing{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(decide(c.event, c.sinks, c.reconnects)), describe(c.expected)) << c.name;
    }
}

// A stream around a running test-pattern pipeline, as open() leaves it.
RunningStreamPtr running_stream(size_t sinks) {
    auto stream = std::make_shared<RunningStream>();
    // One Fake sink per count, so that decide sees this many sinks when a branch error arrives.
    stream->sinks.assign(sinks, sink::Fake{});
    stream->cell->pipeline = test::make_pipeline();
    const gst::ElementPtr source = test::make({"videotestsrc", "source", {}});
    const gst::ElementPtr sink = test::make({"fakesink", "sink", {}});
    // add_element reports a problem through a truthy result, so EXPECT_FALSE means the element
    // went in.
    EXPECT_FALSE(gst::add_element(stream->cell->pipeline.get(), source.get()));
    EXPECT_FALSE(gst::add_element(stream->cell->pipeline.get(), sink.get()));
    EXPECT_TRUE(gst_element_link(source.get(), sink.get()));
    // The pipeline must be playing for posted messages to reach the controller. Every test that
    // uses this helper ends with bring_down to set it back.
    gst_element_set_state(stream->cell->pipeline.get(), GST_STATE_PLAYING);
    return stream;
}

// Posts a core error from `from`, so the controller sees it as coming from that element. The test
// below expects that element's name in brackets before the text.
void post_error(GstElement* from, const char* text) {
    const gst::ErrorPtr error = gst::ErrorPtr::take(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text));
    gst_element_post_message(from, gst_message_new_error(GST_OBJECT(from), error.get(), nullptr));
}

// Sets back the state that running_stream set to playing. Each test calls it last, after the
// controller has finished.
void bring_down(RunningStream& stream) { gst_element_set_state(stream.cell->pipeline.get(), GST_STATE_NULL); }

// An end-of-stream message posted on the pipeline lets join return with no error and no panic, and
// leaves both reached_eos and supervision_ended set.
TEST(StreamController, EndOfStreamEndsItWell) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    GstElement* pipeline = stream->cell->pipeline.get();
    gst_element_post_message(pipeline, gst_message_new_eos(GST_OBJECT(pipeline)));
    // join waits for the controller to end and returns its outcome, so the flags are only read
    // after it.
    const ControllerOutcome outcome = controller.join();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.panicked);
    EXPECT_TRUE(stream->reached_eos.load());
    EXPECT_TRUE(stream->supervision_ended.load());
    bring_down(*stream);
}

// With one sink and no policy, decide turns a source Error into Fail. The outcome then carries the
// error and the stream is marked failed.
TEST(StreamController, AnErrorWithoutAPolicyFailsTheStream) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    const gst::ElementPtr source = test::by_name(stream->cell->pipeline.get(), "source");
    post_error(source.get(), "broken");
    const ControllerOutcome outcome = controller.join();
    ASSERT_TRUE(outcome.error);
    // The error text names the element that posted it, in brackets before the message.
    EXPECT_NE(outcome.error->text().find("[source] broken"), std::string::npos) << outcome.error->text();
    EXPECT_TRUE(stream->failed.load());
    bring_down(*stream);
}

// A warning and an application message must not end the controller; only setting stop does.
TEST(StreamController, WarningsAndOtherMessagesKeepItRunningUntilStopped) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    GstElement* pipeline = stream->cell->pipeline.get();
    const gst::ErrorPtr warning = gst::ErrorPtr::take(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "w"));
    gst_element_post_message(pipeline, gst_message_new_warning(GST_OBJECT(pipeline), warning.get(), nullptr));
    gst_element_post_message(pipeline, gst_message_new_application(GST_OBJECT(pipeline), gst_structure_new_empty("x")));
    // wait_for returns false when stop was not set within 200 ms. This also gives the controller
    // time to handle both messages before finished() is checked.
    EXPECT_FALSE(stream->stop->wait_for(std::chrono::milliseconds(200)));
    EXPECT_FALSE(controller.finished());
    // Only this stop lets join return here, and reached_eos stays false because no end of stream
    // was posted.
    stream->stop->store(true);
    const ControllerOutcome outcome = controller.join();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(stream->reached_eos.load());
    bring_down(*stream);
}

// stop is already set when the controller is built, so join must return without error even though
// no message is ever posted.
TEST(StreamController, StoppedBeforeItStartsItEndsAtOnce) {
    const auto stream = running_stream(1);
    stream->stop->store(true);
    StreamController controller(stream);
    EXPECT_FALSE(controller.join().error);
    bring_down(*stream);
}

// Destroying a controller that was never joined must set stop and wait for it to end. Both flags
// are checked right after the block closes.
TEST(StreamController, DroppedUnjoinedItStopsAndJoins) {
    const auto stream = running_stream(1);
    { StreamController controller(stream); }
    EXPECT_TRUE(stream->stop->load());
    EXPECT_TRUE(stream->supervision_ended.load());
    bring_down(*stream);
}

}  // namespace
}  // namespace ov::engine
