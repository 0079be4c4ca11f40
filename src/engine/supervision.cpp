#include "engine/supervision.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "engine/bus_event.hpp"
#include "engine/bus_reader.hpp"
#include "engine/reconnection.hpp"
#include "whip/peer_silence.hpp"

namespace ov::engine {
namespace {

// WHIP peers that fell silent get their loss report posted, to come back
// through the bus like any other loss.
void check_whip_peers(PipelineCell& cell) {
    std::vector<whip::SilentPeer> silent;
    {
        const std::lock_guard lock(cell.mutex);
        if (cell.pipeline) silent = whip::claim_silent_peers(cell.pipeline.get());
    }
    whip::report_silent_peers(silent);
}

// A whole-pipeline failure: without a policy it ends the stream.
std::optional<StreamError> handle_failure(RunningStream& stream, std::string text, uint64_t generation) {
    StreamError failure = StreamError::pipeline_failed(std::move(text));
    if (!stream.config.reconnect) return failure;
    OV_ERROR(log::kStream, "[stream] {}", failure.text());
    if (!stream.reconnecting.try_begin()) {
        // A push is rebuilding the pipeline; its wait for video judges this error.
        stream.handed_over.post({generation, bus::Error{failure.detail}});
        return std::nullopt;
    }
    auto error = reconnect_pipeline(stream, *stream.config.reconnect, generation);
    stream.reconnecting.end();
    return error;
}

// Logs what was dropped since the last summary, every 10 s while drops happen.
class DropSummary {
public:
    explicit DropSummary(const DropCounters& counters) : counters_(counters) {}

    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kPeriod) return;
        last_ = now;
        const uint64_t queues = counters_.live_queues.load(std::memory_order_relaxed);
        const uint64_t app_sink = counters_.app_sink_dropped();
        // The app sink's count may step back by the one frame it holds.
        const uint64_t new_in_queues = queues - queues_;
        const uint64_t new_at_app_sink = app_sink > app_sink_ ? app_sink - app_sink_ : 0;
        if (new_in_queues == 0 && new_at_app_sink == 0) return;
        OV_INFO(log::kStream, "[stream] dropped in the last 10 s: {} frames in live queues, {} at the app sink",
                new_in_queues, new_at_app_sink);
        queues_ = queues;
        app_sink_ = std::max(app_sink_, app_sink);
    }

private:
    static constexpr std::chrono::seconds kPeriod{10};
    const DropCounters& counters_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    uint64_t queues_ = 0;
    uint64_t app_sink_ = 0;
};

// The next event to act on: one a push handed over, else one from the bus.
HandedOverEvent next_event(RunningStream& stream) {
    while (auto handed = stream.handed_over.take_event()) {
        uint64_t current = 0;
        {
            const std::lock_guard lock(stream.cell->mutex);
            current = stream.cell->generation;
        }
        // An event of a pipeline that a reconnection has replaced is done with.
        if (handed->generation == current) return std::move(*handed);
    }
    return pop_bus_event(*stream.cell);
}

}  // namespace

std::optional<StreamError> supervise(const RunningStreamPtr& stream) {
    using namespace std::chrono_literals;
    if (stream->stop->load()) return std::nullopt;
    DropSummary drops(*stream->drops);
    const bool publishes = std::any_of(stream->sinks.begin(), stream->sinks.end(),
                                       [](const SinkKind& sink) { return std::holds_alternative<sink::Whip>(sink); });
    for (unsigned polls = 0;; ++polls) {
        // close() raises the signal: the loop sees it at once instead of after a
        // sleep, and a failure a push handed over is still reported.
        if (stream->stop->wait_for(10ms)) return stream->handed_over.take_failure();
        drops.tick();
        if (auto failure = stream->handed_over.take_failure()) return failure;
        if (stream->reconnecting.load()) {
            // A push runs the reconnection and reads the bus meanwhile.
            if (stream->stop->load()) return std::nullopt;
            continue;
        }
        // Every quarter second; the loss report comes back through the bus.
        if (publishes && polls % 25 == 0) check_whip_peers(*stream->cell);
        const auto [generation, event] = next_event(*stream);
        if (std::holds_alternative<bus::EndOfStream>(event)) {
            stream->reached_eos.store(true);
            return std::nullopt;
        }
        if (std::holds_alternative<bus::SourceTimeout>(event)) return std::nullopt;
        if (const auto* warning = std::get_if<bus::Warning>(&event)) {
            OV_WARN(log::kStream, "{}", warning->text);
        } else if (is_pipeline_error(event, stream->sinks.size())) {
            // One sink, or a branch index that names no sink (an element of a
            // custom source named like a branch): the whole pipeline failed.
            if (auto error = handle_failure(*stream, *error_text(event), generation)) return error;
        } else if (const auto* branch = std::get_if<bus::BranchError>(&event)) {
            OV_WARN(log::kStream, "[stream] branch {} error, removing: {}", branch->index, branch->text);
            drop_failed_branch(stream, branch->index, generation);
        }
        if (stream->stop->load()) return std::nullopt;
    }
}

SupervisionThread::SupervisionThread(RunningStreamPtr stream) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, stream = std::move(stream)]() mutable {
        name_this_thread("ov-supervise");
        try {
            state->outcome.error = supervise(stream);
            if (state->outcome.error) stream->failed.store(true);
        } catch (const std::exception& e) {
            OV_ERROR(log::kStream, "[stream] supervision failed: {}", e.what());
            state->outcome.panicked = true;
            stream->failed.store(true);
        }
        stream->supervision_ended.store(true);
        stream.reset();
        state->finished.store(true);
    });
}

SupervisionThread::~SupervisionThread() {
    if (thread_.joinable()) thread_.detach();
}

SupervisionOutcome SupervisionThread::join() {
    if (thread_.joinable()) thread_.join();
    return state_->outcome;
}

void SupervisionThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

}  // namespace ov::engine
