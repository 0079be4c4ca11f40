#include "engine/controller.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include "core/log.hpp"
#include "engine/bus_reader.hpp"
#include "engine/reconnection.hpp"
#include "engine/stream_decision.hpp"
#include "engine/stream_worker.hpp"
#include "gst/main_context.hpp"
#include "media/detected_tail.hpp"
#include "media/recording_split.hpp"
#include "whip/peer_silence.hpp"

namespace ov::engine {
namespace {

constexpr guint kDropSummarySeconds = 10;
constexpr guint kPeerCheckMs = 250;

// Logs what was dropped since the last summary, every 10 s while drops happen.
class DropSummary {
public:
    explicit DropSummary(const DropCounters& counters) : counters_(counters) {}

    void tick() {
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
    const DropCounters& counters_;
    uint64_t queues_ = 0;
    uint64_t app_sink_ = 0;
};

// Whether the message comes from inside the pipeline's "src_bin".
bool from_source_side(GstMessage* message) {
    for (GstObject* object = GST_MESSAGE_SRC(message); object != nullptr; object = GST_OBJECT_PARENT(object)) {
        if (GST_IS_BIN(object) && g_strcmp0(GST_OBJECT_NAME(object), "src_bin") == 0) return true;
    }
    return false;
}

// A timer on `context` that calls `fire` once, `delay` from now.
gst::AttachedSource after(const gst::MainContext& context, std::chrono::nanoseconds delay, std::function<void()> fire) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
    const auto interval = static_cast<guint>(std::min<int64_t>(ms.count(), G_MAXUINT));
    return gst::AttachedSource::timeout_ms(context, interval, [fire = std::move(fire)] {
        fire();
        return false;
    });
}

// The loop of one controller; lives on its thread only.
//
// While it watches the current pipeline's bus (Watching) it acts on its
// messages at once and hands every blocking step to the stream's worker:
//   Rebuilding: retire the failed pipeline (worker) -> retry delay (timer)
//     -> build the next (worker) -> swap it in (here) -> wait for its first
//     video (worker) -> watch it, or the next attempt, or give up;
//   Following: retire and build around the input's codec (worker) -> swap in.
// The bus of a pipeline being replaced is not watched meanwhile. Each failed
// branch is dropped (worker), then rebuilt attempt by attempt (worker), with
// its retry delay as a timer here, so attempts of several branches take
// turns. A result that comes back once the stream is closing finds the loop
// ended: a pipeline it built is set to NULL here and dropped.
class ControlLoop {
public:
    explicit ControlLoop(RunningStreamPtr stream)
        : stream_(std::move(stream)),
          context_(stream_->context),
          loop_(context_),
          drops_(*stream_->drops),
          // Per branch a drop and an attempt at a time, and one step of the
          // whole pipeline; twice that for the jobs of a pipeline just
          // replaced, which end at once.
          worker_(context_, 4 * stream_->sinks.size() + 2, [this] { take_results(); }) {}

    std::optional<StreamError> run() {
        if (stream_->stop->load()) return finish();
        // Quits the loop from close() (or a dropped stream) on whatever thread raises the signal.
        const gst::StopWaker waker(*stream_->stop, loop_);
        if (stream_->stop->load()) return finish();
        watch_current_pipeline();
        drop_timer_ = gst::AttachedSource::timeout_seconds(context_, kDropSummarySeconds, [this] {
            drops_.tick();
            return true;
        });
        // WebRTC peers: those a WHIP sink publishes to, the one a WHEP source subscribes to.
        const bool has_peer = std::holds_alternative<source::Whep>(stream_->source) ||
                              std::any_of(stream_->sinks.begin(), stream_->sinks.end(), [](const SinkKind& sink) {
                                  return std::holds_alternative<sink::Whip>(sink);
                              });
        // The loss report of a silent peer comes back through the bus.
        if (has_peer) {
            peer_timer_ = gst::AttachedSource::timeout_ms(context_, kPeerCheckMs, [this] {
                check_whip_peers();
                return true;
            });
        }
        loop_.run();
        return finish();
    }

private:
    enum class Mode { Watching, Rebuilding, Following };

    // A full rebuild in progress.
    struct Repair {
        uint32_t attempt = 1;
        uint64_t current = 0;  // the pipeline to retire before the next build
        gst::AttachedSource delay;
    };

    // The rebuild of one dropped branch.
    struct BranchRepair {
        uint64_t generation = 0;
        uint32_t attempt = 1;
        std::vector<whip::WhipSession> undelivered;
        gst::AttachedSource delay;
    };

    // Lets the worker end (its jobs see the stop signal) and takes what it
    // still hands back, on this thread, before the controller counts as ended.
    std::optional<StreamError> finish() {
        watch_.reset();
        drop_timer_.reset();
        peer_timer_.reset();
        if (repair_) repair_->delay.reset();
        for (auto& [index, branch] : branches_) branch.delay.reset();
        draining_ = true;
        worker_.finish();
        take_results();
        branches_.clear();
        repair_.reset();
        if (mode_ != Mode::Watching) {
            mode_ = Mode::Watching;
            stream_->reconnecting.end();
        }
        if (fault_) std::rethrow_exception(fault_);
        return std::move(outcome_);
    }

    // The worker's results, in the order its jobs ran.
    void take_results() {
        for (auto& reply : worker_.take_results()) {
            try {
                reply();
            } catch (...) {
                // Thrown out of run(), once the worker has ended.
                if (!fault_) fault_ = std::current_exception();
                loop_.quit();
            }
        }
    }

    void post(StreamWorker::Job job) {
        if (draining_) return;  // the stream is ending: no further step
        if (!worker_.post(std::move(job))) throw std::logic_error("the stream's worker refused a job");
    }

    const ReconnectPolicy& policy() const { return *stream_->config.reconnect; }
    bool stopping() const { return stream_->stop->load(); }

    void watch_current_pipeline() {
        gst::BusPtr bus;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            if (watched_ && watched_generation_ == stream_->cell->generation) return;
            watched_generation_ = stream_->cell->generation;
            if (stream_->cell->pipeline) bus = gst::BusPtr::take(gst_element_get_bus(stream_->cell->pipeline.get()));
        }
        watch_.reset();
        watched_ = true;
        if (!bus) return;
        watch_ = gst::AttachedSource::bus_watch(context_, bus.get(), [this](GstMessage* message) {
            on_message(message);
            return true;
        });
    }

    // While the pipeline is replaced: what its bus still brings is done with.
    void stop_watching() {
        watch_.reset();
        watched_ = false;
    }

    void check_whip_peers() {
        if (mode_ != Mode::Watching) return;
        std::vector<whip::SilentPeer> silent;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            if (stream_->cell->pipeline) silent = whip::claim_silent_peers(stream_->cell->pipeline.get());
        }
        whip::report_silent_peers(silent);
    }

    // The first end counts.
    void end(std::optional<StreamError> error) {
        if (ended_) return;
        ended_ = true;
        outcome_ = std::move(error);
        loop_.quit();
    }

    bool is_current(uint64_t generation) {
        const log::QuietLock lock(stream_->cell->mutex);
        return stream_->cell->generation == generation;
    }

    void on_message(GstMessage* message) {
        if (stopping()) return end(std::nullopt);
        BusEvent event;
        uint64_t generation = 0;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            generation = stream_->cell->generation;
            // A message of a pipeline already replaced is done with.
            if (generation != watched_generation_ || !stream_->cell->pipeline) return;
            event = classify(message, stream_->cell->pipeline.get());
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
            gst_message_has_name(message, media::kInputCodecMessage)) {
            return follow_input(message, generation);
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
            gst_message_has_name(message, media::kRecordingResizedMessage)) {
            guint index = 0;
            if (gst_structure_get_uint(gst_message_get_structure(message), "index", &index)) {
                continue_recording(*stream_, index, generation);
            }
            return;
        }
        // close() has ended the program's input: a source side that complains
        // about that end (a parser that saw no valid frame before it) fails
        // nothing; what the sinks make of the end still counts.
        const std::string* text = error_text(event);
        if (text != nullptr && stream_->input_ended.load() && from_source_side(message)) {
            OV_WARN(log::kStream, "[stream] after the input ended: {}", *text);
            return;
        }
        act(decide(event, stream_->sinks.size(), stream_->config.reconnect.has_value()), generation);
    }

    void act(const Action& action, uint64_t generation) {
        if (std::holds_alternative<act::Finish>(action)) {
            stream_->reached_eos.store(true);
            return end(std::nullopt);
        }
        if (std::holds_alternative<act::EndQuietly>(action)) return end(std::nullopt);
        if (const auto* warn = std::get_if<act::Warn>(&action)) {
            OV_WARN(log::kStream, "{}", warn->text);
        } else if (const auto* fail = std::get_if<act::Fail>(&action)) {
            return end(StreamError::pipeline_failed(fail->text));
        } else if (const auto* rebuild = std::get_if<act::Rebuild>(&action)) {
            rebuild_pipeline(rebuild->text, generation);
        } else if (const auto* drop = std::get_if<act::DropBranch>(&action)) {
            OV_WARN(log::kStream, "[stream] branch {} error, removing: {}", drop->index, drop->text);
            drop_branch_later(drop->index, generation);
        }
        if (stopping()) end(std::nullopt);
    }

    // -- The whole pipeline ------------------------------------------------

    // Enters `mode` for the pipeline of `generation`; false (and nothing
    // changed) when the cell holds another one already.
    bool begin_replacing(Mode mode, uint64_t generation) {
        stream_->reconnecting.begin();
        if (!is_current(generation)) {
            stream_->reconnecting.end();
            watch_current_pipeline();
            return false;
        }
        mode_ = mode;
        stop_watching();
        // The new pipeline comes with every branch.
        branches_.clear();
        return true;
    }

    void end_replacing() {
        mode_ = Mode::Watching;
        repair_.reset();
        stream_->reconnecting.end();
    }

    void rebuild_pipeline(const std::string& text, uint64_t generation) {
        OV_ERROR(log::kStream, "[stream] {}", StreamError::pipeline_failed(text).text());
        if (!begin_replacing(Mode::Rebuilding, generation)) return;
        repair_.emplace();
        repair_->current = generation;
        start_attempt();
    }

    void start_attempt() {
        if (policy().max_retries && *policy().max_retries == 0) return give_up();
        OV_INFO(log::kStream, "[stream] reconnecting in {:.1f}s (attempt {})", seconds(policy().retry_delay),
                repair_->attempt);
        post([this, current = repair_->current]() -> StreamWorker::Reply {
            retire_pipeline(*stream_, current);
            return [this] { retired(); };
        });
    }

    void retired() {
        if (stopping()) return end(std::nullopt);
        repair_->delay = after(context_, policy().retry_delay, [this] { build_next(); });
    }

    void build_next() {
        if (stopping()) return end(std::nullopt);
        post([this]() -> StreamWorker::Reply {
            auto built = std::make_shared<Result<BuiltPipeline, StreamError>>(build_again(*stream_, true));
            return [this, built] { rebuilt(std::move(*built)); };
        });
    }

    void rebuilt(Result<BuiltPipeline, StreamError> built) {
        if (!built) {
            OV_WARN(log::kStream, "[stream] reconnect failed: {}", built.error().text());
            return next_attempt();
        }
        BuiltPipeline next = std::move(built).value();
        const std::optional<uint64_t> generation = swap_in(*stream_, next.pipeline);
        if (!generation) {
            discard_pipeline(std::move(next.pipeline));
            return end(std::nullopt);
        }
        repair_->current = *generation;
        // Video from the program's own pushes is no proof of a peer that works.
        if (is_app_source(stream_->source)) return reconnected();
        post([this, generation = *generation, flowing = next.source_flowing]() -> StreamWorker::Reply {
            Verdict verdict = await_video(*stream_, generation, *flowing);
            return [this, verdict = std::move(verdict)] { judged(verdict); };
        });
    }

    void judged(const Verdict& verdict) {
        if (verdict.arrival == Arrival::Stopped) return end(std::nullopt);
        if (verdict.arrival == Arrival::Video) return reconnected();
        OV_WARN(log::kStream, "[stream] reconnect failed: {}", StreamError::pipeline_failed(verdict.failure).text());
        next_attempt();
    }

    void reconnected() {
        if (stream_->counters) stream_->counters->reconnections.fetch_add(1);
        OV_INFO(log::kStream, "[stream] reconnected");
        end_replacing();
        if (stopping()) return end(std::nullopt);
        watch_current_pipeline();
    }

    void next_attempt() {
        if (!attempts_left(policy(), repair_->attempt + 1)) return give_up();
        ++repair_->attempt;
        start_attempt();
    }

    void give_up() {
        post([this, current = repair_->current]() -> StreamWorker::Reply {
            retire_pipeline(*stream_, current);
            return [this] {
                OV_WARN(log::kStream, "[stream] max reconnect attempts reached, giving up");
                end_replacing();
                end(StreamError::config_error("max reconnect attempts reached"));
            };
        });
    }

    void follow_input(GstMessage* message, uint64_t generation) {
        int codec = 0;
        if (!gst_structure_get_int(gst_message_get_structure(message), "codec", &codec)) return;
        if (!begin_replacing(Mode::Following, generation)) {
            if (stopping()) end(std::nullopt);
            return;
        }
        post([this, input = static_cast<Codec>(codec), generation]() -> StreamWorker::Reply {
            auto built = std::make_shared<std::optional<Result<BuiltPipeline, StreamError>>>(
                build_for_input(*stream_, input, generation));
            return [this, built] { followed(std::move(*built)); };
        });
    }

    void followed(std::optional<Result<BuiltPipeline, StreamError>> built) {
        if (!built) {
            end_replacing();
            return end(std::nullopt);
        }
        if (!*built) {
            end_replacing();
            return end(built->take_error());
        }
        BuiltPipeline next = std::move(*built).value();
        const bool swapped = swap_in(*stream_, next.pipeline).has_value();
        if (!swapped) discard_pipeline(std::move(next.pipeline));
        end_replacing();
        if (!swapped || stopping()) return end(std::nullopt);
        watch_current_pipeline();
    }

    // -- Branches ----------------------------------------------------------

    void drop_branch_later(size_t index, uint64_t generation) {
        if (!dropping_.insert(index).second) return;  // its drop is on its way
        post([this, index, generation]() -> StreamWorker::Reply {
            auto undelivered = drop_branch(*stream_, index, generation);
            return [this, index, generation, undelivered = std::move(undelivered)]() mutable {
                dropping_.erase(index);
                if (undelivered) start_branch_rebuild(index, generation, std::move(*undelivered));
            };
        });
    }

    // At most one rebuild per branch: a second request for a branch being
    // rebuilt is ignored.
    void start_branch_rebuild(size_t index, uint64_t generation, std::vector<whip::WhipSession> undelivered) {
        if (!stream_->config.reconnect || index >= stream_->sinks.size()) return;
        if (stopping() || draining_ || mode_ != Mode::Watching || !is_current(generation)) return;
        const auto [entry, added] = branches_.try_emplace(index);
        if (!added) return;
        entry->second.generation = generation;
        entry->second.undelivered = std::move(undelivered);
        schedule_branch_attempt(index);
    }

    void schedule_branch_attempt(size_t index) {
        BranchRepair& branch = branches_.at(index);
        if (policy().max_retries && *policy().max_retries == 0) {
            OV_WARN(log::kStream, "[stream] branch {}: max reconnect attempts reached", index);
            branches_.erase(index);
            return;
        }
        OV_INFO(log::kStream, "[stream] branch {}: reconnecting in {:.1f}s (attempt {})", index,
                seconds(policy().retry_delay), branch.attempt);
        branch.delay = after(context_, policy().retry_delay, [this, index] { attempt_branch(index); });
    }

    void attempt_branch(size_t index) {
        if (stopping()) return end(std::nullopt);
        const auto found = branches_.find(index);
        if (found == branches_.end()) return;
        post([this, index, generation = found->second.generation,
              undelivered = std::exchange(found->second.undelivered, {})]() mutable -> StreamWorker::Reply {
            auto attempt = std::make_shared<BranchAttempt>(
                attempt_branch_rebuild(*stream_, index, generation, std::move(undelivered)));
            return [this, index, attempt] { branch_attempted(index, std::move(*attempt)); };
        });
    }

    void branch_attempted(size_t index, BranchAttempt attempt) {
        const auto found = branches_.find(index);
        if (found == branches_.end()) return;  // the whole pipeline was replaced meanwhile
        if (stopping() || draining_ || attempt.end == AttemptEnd::Over) {
            branches_.erase(found);
            return;
        }
        if (!attempts_left(policy(), found->second.attempt + 1)) {
            OV_WARN(log::kStream, "[stream] branch {}: max reconnect attempts reached", index);
            branches_.erase(found);
            return;
        }
        ++found->second.attempt;
        found->second.undelivered = std::move(attempt.undelivered);
        schedule_branch_attempt(index);
    }

    RunningStreamPtr stream_;
    gst::MainContext context_;
    gst::MainLoop loop_;
    DropSummary drops_;
    gst::AttachedSource watch_;
    gst::AttachedSource drop_timer_;
    gst::AttachedSource peer_timer_;
    bool watched_ = false;
    uint64_t watched_generation_ = 0;
    Mode mode_ = Mode::Watching;
    std::optional<Repair> repair_;
    std::map<size_t, BranchRepair> branches_;
    std::set<size_t> dropping_;
    bool ended_ = false;
    bool draining_ = false;
    std::exception_ptr fault_;
    std::optional<StreamError> outcome_;
    // Last: it goes first, joined, while what its results reach still lives.
    StreamWorker worker_;
};

}  // namespace

std::optional<StreamError> control(const RunningStreamPtr& stream) {
    ControlLoop loop(stream);
    return loop.run();
}

StreamController::StreamController(RunningStreamPtr stream)
    : state_(std::make_shared<State>()), stop_(stream->stop) {
    thread_ = std::thread([state = state_, stream = std::move(stream)]() mutable {
        name_this_thread("ov-control");
        try {
            state->outcome.error = control(stream);
            if (state->outcome.error) stream->failed.store(true);
        } catch (const std::exception& e) {
            OV_ERROR(log::kStream, "[stream] supervision failed: {}", e.what());
            state->outcome.panicked = true;
            stream->failed.store(true);
        }
        stream->supervision_ended.store(true);
        stream->changes->notify();  // a pull or the input drain may wait for a pipeline that will not come
        stream.reset();
        state->finished.store(true);
    });
}

StreamController::~StreamController() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    thread_.join();
}

ControllerOutcome StreamController::join() {
    if (thread_.joinable()) thread_.join();
    return state_->outcome;
}

}  // namespace ov::engine
