// The controller of an open stream: what it does with each bus event, and
// how a stream's controller ends for each way a stream ends.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine/controller.hpp"
#include "engine/pipeline_builder.hpp"
#include "engine/stream_core.hpp"
#include "engine/stream_decision.hpp"
#include "gst/element.hpp"
#include "media_test_support.hpp"

namespace ov::engine {
namespace {

struct DecisionCase {
    const char* name;
    BusEvent event;
    size_t sinks;
    bool reconnects;
    Action expected;
};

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
    stream->sinks.assign(sinks, sink::Fake{});
    stream->cell->pipeline = test::make_pipeline();
    const gst::ElementPtr source = test::make({"videotestsrc", "source", {}});
    const gst::ElementPtr sink = test::make({"fakesink", "sink", {}});
    EXPECT_FALSE(gst::add_element(stream->cell->pipeline.get(), source.get()));
    EXPECT_FALSE(gst::add_element(stream->cell->pipeline.get(), sink.get()));
    EXPECT_TRUE(gst_element_link(source.get(), sink.get()));
    gst_element_set_state(stream->cell->pipeline.get(), GST_STATE_PLAYING);
    return stream;
}

void post_error(GstElement* from, const char* text) {
    const gst::ErrorPtr error = gst::ErrorPtr::take(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text));
    gst_element_post_message(from, gst_message_new_error(GST_OBJECT(from), error.get(), nullptr));
}

void bring_down(RunningStream& stream) { gst_element_set_state(stream.cell->pipeline.get(), GST_STATE_NULL); }

TEST(StreamController, EndOfStreamEndsItWell) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    GstElement* pipeline = stream->cell->pipeline.get();
    gst_element_post_message(pipeline, gst_message_new_eos(GST_OBJECT(pipeline)));
    const ControllerOutcome outcome = controller.join();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.panicked);
    EXPECT_TRUE(stream->reached_eos.load());
    EXPECT_TRUE(stream->supervision_ended.load());
    bring_down(*stream);
}

TEST(StreamController, AnErrorWithoutAPolicyFailsTheStream) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    const gst::ElementPtr source = test::by_name(stream->cell->pipeline.get(), "source");
    post_error(source.get(), "broken");
    const ControllerOutcome outcome = controller.join();
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->text().find("[source] broken"), std::string::npos) << outcome.error->text();
    EXPECT_TRUE(stream->failed.load());
    bring_down(*stream);
}

TEST(StreamController, WarningsAndOtherMessagesKeepItRunningUntilStopped) {
    const auto stream = running_stream(1);
    StreamController controller(stream);
    GstElement* pipeline = stream->cell->pipeline.get();
    const gst::ErrorPtr warning = gst::ErrorPtr::take(g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "w"));
    gst_element_post_message(pipeline, gst_message_new_warning(GST_OBJECT(pipeline), warning.get(), nullptr));
    gst_element_post_message(pipeline, gst_message_new_application(GST_OBJECT(pipeline), gst_structure_new_empty("x")));
    EXPECT_FALSE(stream->stop->wait_for(std::chrono::milliseconds(200)));
    EXPECT_FALSE(controller.finished());
    stream->stop->store(true);
    const ControllerOutcome outcome = controller.join();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(stream->reached_eos.load());
    bring_down(*stream);
}

TEST(StreamController, StoppedBeforeItStartsItEndsAtOnce) {
    const auto stream = running_stream(1);
    stream->stop->store(true);
    StreamController controller(stream);
    EXPECT_FALSE(controller.join().error);
    bring_down(*stream);
}

TEST(StreamController, DroppedUnjoinedItStopsAndJoins) {
    const auto stream = running_stream(1);
    { StreamController controller(stream); }
    EXPECT_TRUE(stream->stop->load());
    EXPECT_TRUE(stream->supervision_ended.load());
    bring_down(*stream);
}

// -- Repairs, with pipelines the engine builds -------------------------------

using namespace std::chrono_literals;

// A stream as open() leaves it, under `policy`. `sinks` are what the pipeline
// is built with; `later`, when given, are the sinks its repairs build (a
// branch that comes back as another kind of sink).
RunningStreamPtr built_stream(const std::vector<SinkKind>& sinks, ReconnectPolicy policy,
                              std::optional<std::vector<SinkKind>> later = std::nullopt) {
    auto stream = std::make_shared<RunningStream>();
    PipelineConfig config;
    config.reconnect = policy;
    auto built = build_pipeline(source::Test{}, sinks, config, stream->life());
    if (!built) throw std::runtime_error(built.error().text());
    stream->source = source::Test{};
    stream->sinks = later.value_or(sinks);
    stream->config = config;
    stream->segments = std::make_shared<RecordingSegments>(stream->sinks);
    stream->cell->hold(std::move(built.value().pipeline));
    stream->encoded_bytes = std::move(built.value().encoded_bytes);
    stream->counters = std::make_shared<StreamCounters>(stream->sinks.size());
    count_pipeline(stream->cell->pipeline.get(), stream->counters);
    count_drops(stream->cell->pipeline.get(), stream->drops);
    return stream;
}

// What close() does once the program's side is done: stop, join the
// controller (which joins its worker), shut the pipeline down.
void close_stream(StreamController& controller, RunningStream& stream) {
    stream.stop->store(true);
    controller.join();
    StreamCore::shut_down(stream);
}

// The threads of this process whose name says they are ours.
std::vector<std::string> our_threads() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("ov-", 0) == 0) names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// Posts an error from inside "branch_<index>", as a sink that fails does.
void fail_branch(RunningStream& stream, size_t index) {
    const gst::ElementPtr branch = test::by_name(stream.cell->pipeline.get(), ("branch_" + std::to_string(index)).c_str());
    ASSERT_TRUE(branch);
    post_error(branch.get(), "write failed");
}

// A loopback TCP port. Listening: connections are taken and never answered.
// Not listening: bound only, so a connection is refused at once.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        if (listening) {
            EXPECT_EQ(listen(fd_, 4), 0);
        }
    }
    ~LoopbackPort() {
        for (int peer : peers_) close(peer);
        close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    std::string whip_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip"; }
    // Waits up to `timeout` for a client; true when one came.
    bool accept_one(std::chrono::milliseconds timeout) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) return false;
        peers_.push_back(peer);
        return true;
    }

private:
    int fd_;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

// Waits up to `timeout` for a record that holds `text`.
bool wait_for_record(const test::LogCapture& logs, const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    StopSignal never;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : logs.entries()) {
            if (entry.message.find(text) != std::string::npos) return true;
        }
        never.wait_for(20ms);
    }
    return false;
}

// The position of the `nth` (from 1) record that holds `text`, or none.
std::optional<size_t> position(const std::vector<test::LogCapture::Entry>& entries, const std::string& text,
                               size_t nth = 1) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].message.find(text) != std::string::npos && --nth == 0) return i;
    }
    return std::nullopt;
}

// Two branches whose WHIP server refuses them: while branch 1 waits out its
// retry delay, branch 2, which failed during that delay, gets its attempt
// before branch 1's next one. A delay that held the worker would let branch
// 1's second attempt go first.
TEST(StreamController, BranchRebuildAttemptsOfTwoBranchesTakeTurns) {
    test::LogCapture logs;
    LoopbackPort refusing(false);
    const std::vector<SinkKind> sinks = {sink::Fake{}, sink::UdpRtp{"127.0.0.1", 9}, sink::UdpRtp{"127.0.0.1", 9}};
    const std::vector<SinkKind> later = {sink::Fake{}, sink::Whip{refusing.whip_url(), {}, {}},
                                         sink::Whip{refusing.whip_url(), {}, {}}};
    const auto stream = built_stream(sinks, ReconnectPolicy{2, 2s, 0s}, later);
    StreamController controller(stream);

    fail_branch(*stream, 1);
    ASSERT_TRUE(wait_for_record(logs, "branch 1: reconnecting in 2.0s (attempt 1)"));
    fail_branch(*stream, 2);
    ASSERT_TRUE(wait_for_record(logs, "branch 1: max reconnect attempts reached"));
    ASSERT_TRUE(wait_for_record(logs, "branch 2: max reconnect attempts reached"));

    const auto entries = logs.entries();
    const auto second_of_1 = position(entries, "branch 1: reconnect failed", 2);
    const auto first_of_2 = position(entries, "branch 2: reconnect failed", 1);
    ASSERT_TRUE(second_of_1 && first_of_2);
    EXPECT_LT(*first_of_2, *second_of_1);
    EXPECT_TRUE(position(entries, "branch 2: reconnecting in 2.0s (attempt 2)"));
    EXPECT_FALSE(controller.finished());  // the branches are given up, the stream goes on
    close_stream(controller, *stream);
    EXPECT_TRUE(our_threads().empty());
}

// A WHIP server that takes the connection and never answers holds the
// attempt in its negotiation; close() ends it, and nothing of ours is left.
TEST(StreamController, CloseDuringABranchAttemptLeavesNothingRunning) {
    test::LogCapture logs;
    LoopbackPort silent(true);
    const std::vector<SinkKind> sinks = {sink::Fake{}, sink::UdpRtp{"127.0.0.1", 9}};
    const std::vector<SinkKind> later = {sink::Fake{}, sink::Whip{silent.whip_url(), {}, {}}};
    const auto stream = built_stream(sinks, ReconnectPolicy{std::nullopt, 0s, 0s}, later);
    StreamController controller(stream);

    fail_branch(*stream, 1);
    ASSERT_TRUE(silent.accept_one(30s));  // the attempt's offer is on its way
    EXPECT_FALSE(controller.finished());
    close_stream(controller, *stream);
    EXPECT_TRUE(controller.finished());
    EXPECT_TRUE(our_threads().empty());
    EXPECT_EQ(logs.count(log::Level::Info, "[stream] branch 1: reconnected"), 0u);
}

// Catches the first pipeline other than `known` that gets an element, on
// whatever thread builds it, and raises `stop` right then.
struct BuildWatch {
    GstElement* known;
    StopSignal* stop;
    std::mutex mutex;  // guards built
    gst::ElementPtr built;
};

gboolean on_element_added(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* watch = static_cast<BuildWatch*>(data);
    auto* bin = static_cast<GstElement*>(g_value_get_object(&values[0]));
    if (!GST_IS_PIPELINE(bin) || bin == watch->known) return TRUE;
    {
        const std::lock_guard lock(watch->mutex);
        if (watch->built) return TRUE;
        watch->built = gst::ElementPtr::ref(bin);
    }
    watch->stop->store(true);  // close() comes while the rebuild builds
    return TRUE;
}

TEST(StreamController, CloseDuringAWholeRebuildSwapsNothingIn) {
    const auto stream = built_stream({sink::Fake{}}, ReconnectPolicy{std::nullopt, 0s, 0s});
    GstElement* first = stream->cell->pipeline.get();
    BuildWatch watch{first, stream->stop.get(), {}, {}};
    const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
    const gulong hook = g_signal_add_emission_hook(signal, 0, on_element_added, &watch, nullptr);
    StreamController controller(stream);

    const gst::ElementPtr source = test::by_name(first, "src_bin");
    ASSERT_TRUE(source);
    post_error(source.get(), "connection lost");
    const ControllerOutcome outcome = controller.join();
    g_signal_remove_emission_hook(signal, hook);

    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(stream->cell->pipeline.get(), first);
    EXPECT_EQ(stream->cell->generation, 0u);
    ASSERT_TRUE(watch.built);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(watch.built.get(), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
    EXPECT_FALSE(stream->reconnecting.load());
    StreamCore::shut_down(*stream);
    EXPECT_TRUE(our_threads().empty());
}

}  // namespace
}  // namespace ov::engine
