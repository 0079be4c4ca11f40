/*
 * Runs one stream's supervision on its own thread: a GLib main loop watches the current pipeline's
 * bus, turns each message into an action through classify and decide, and ends with the stream's
 * error or none. Reconnection and input-codec following swap pipelines; the cell's generation,
 * read under its mutex, lets the loop ignore messages from a replaced pipeline and reattach the
 * bus watch after each swap. Timers log frame drops and check WebRTC peers for silence.
 * StreamController owns the thread, publishes the outcome in shared state, and raises the stop
 * flag before joining on destruction.
 */
#include "engine/controller.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "engine/bus_reader.hpp"
#include "engine/reconnection.hpp"
#include "engine/stream_decision.hpp"
#include "gst/main_context.hpp"
#include "media/detected_tail.hpp"
#include "media/recording_split.hpp"
#include "whip/peer_silence.hpp"

namespace ov::engine {
namespace {

constexpr guint kDropSummarySeconds = 10;
// Interval in milliseconds between checks for silent WebRTC peers.
constexpr guint kPeerCheckMs = 250;

// Logs what was dropped since the last summary, every 10 s while drops happen.
class DropSummary {
public:
    explicit DropSummary(const DropCounters& counters) : counters_(counters) {}

    void tick() {
        // Relaxed loads are enough because the counts only feed a log line.
        const uint64_t queues = counters_.live_queues.load(std::memory_order_relaxed);
        const uint64_t app_sink = counters_.app_sink_dropped();
        // The app sink's count may step back by the one frame it holds.
        const uint64_t new_in_queues = queues - queues_;
        // New app-sink drops count only above the highest count seen; seen 12, now 11 gives 0
        // rather than a wrapped difference.
        const uint64_t new_at_app_sink = app_sink > app_sink_ ? app_sink - app_sink_ : 0;
        // With nothing new, no line is logged and the marks stay put.
        if (new_in_queues == 0 && new_at_app_sink == 0) return;
        OV_INFO(log::kStream, "[stream] dropped in the last 10 s: {} frames in live queues, {} at the app sink",
                new_in_queues, new_at_app_sink);
        queues_ = queues;
        // Keeping the highest count means a rise from 11 back to 12 is not counted again.
        app_sink_ = std::max(app_sink_, app_sink);
    }

private:
    const DropCounters& counters_;
    uint64_t queues_ = 0;
    uint64_t app_sink_ = 0;
};

// Whether the message comes from inside the pipeline's "src_bin".
bool from_source_side(GstMessage* message) {
    // Walks parents to the top, so an element at any depth inside src_bin counts.
    for (GstObject* object = GST_MESSAGE_SRC(message); object != nullptr; object = GST_OBJECT_PARENT(object)) {
        if (GST_IS_BIN(object) && g_strcmp0(GST_OBJECT_NAME(object), "src_bin") == 0) return true;
    }
    return false;
}

// The loop of one controller; lives on its thread only.
class ControlLoop {
public:
    explicit ControlLoop(RunningStreamPtr stream)
        : stream_(std::move(stream)), context_(stream_->context), loop_(context_), drops_(*stream_->drops) {}

    std::optional<StreamError> run() {
        if (stream_->stop->load()) return std::nullopt;
        // Quits the loop from close() (or a dropped stream) on whatever thread raises the signal.
        const gst::StopWaker waker(*stream_->stop, loop_);
        // Read again once the waker is in place, for a stop raised while it was being set up.
        if (stream_->stop->load()) return std::nullopt;
        // The first pipeline's bus is watched before the loop starts.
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
        // Blocks until end() or the waker quits the loop; the sources are dropped after it, when
        // nothing dispatches them.
        loop_.run();
        watch_.reset();
        drop_timer_.reset();
        peer_timer_.reset();
        // outcome_ stays empty unless end() stored an error.
        return std::move(outcome_);
    }

private:
    void watch_current_pipeline() {
        gst::BusPtr bus;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            // Nothing to do while the watched pipeline is still current; watched_ makes the first
            // call attach even at generation 0.
            if (watched_ && watched_generation_ == stream_->cell->generation) return;
            watched_generation_ = stream_->cell->generation;
            // Only the bus reference is taken under the cell's lock; the watch is attached after
            // the lock is released.
            if (stream_->cell->pipeline) bus = gst::BusPtr::take(gst_element_get_bus(stream_->cell->pipeline.get()));
        }
        // The old watch is removed before the new one is attached, and a missing pipeline leaves
        // no watch at all.
        watch_.reset();
        watched_ = true;
        if (!bus) return;
        watch_ = gst::AttachedSource::bus_watch(context_, bus.get(), [this](GstMessage* message) {
            on_message(message);
            return true;
        });
    }

    void check_whip_peers() {
        std::vector<whip::SilentPeer> silent;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            // Claiming happens under the lock so the pipeline cannot be swapped meanwhile;
            // reporting happens outside it.
            if (stream_->cell->pipeline) silent = whip::claim_silent_peers(stream_->cell->pipeline.get());
        }
        whip::report_silent_peers(silent);
    }

    void end(std::optional<StreamError> error) {
        outcome_ = std::move(error);
        // quit only asks the loop to stop, and run() returns outcome_ once it has.
        loop_.quit();
    }

    void on_message(GstMessage* message) {
        // Any message after stop ends the loop with no error.
        if (stream_->stop->load()) return end(std::nullopt);
        BusEvent event;
        uint64_t generation = 0;
        {
            const log::QuietLock lock(stream_->cell->mutex);
            generation = stream_->cell->generation;
            // A message of a pipeline already replaced is done with.
            if (generation != watched_generation_ || !stream_->cell->pipeline) return;
            // Classified under the lock because state-change sources are compared with this
            // pipeline pointer.
            event = classify(message, stream_->cell->pipeline.get());
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
            gst_message_has_name(message, media::kInputCodecMessage)) {
            // An input-codec message goes to follow_input, not to decide.
            return follow_input(message, generation);
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
            gst_message_has_name(message, media::kRecordingResizedMessage)) {
            guint index = 0;
            // A resized-recording message without an index is ignored.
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
        // decide weighs the event against the sink count and whether reconnection is configured.
        act(decide(event, stream_->sinks.size(), stream_->config.reconnect.has_value()), generation);
    }

    void act(const Action& action, uint64_t generation) {
        if (std::holds_alternative<act::Finish>(action)) {
            // Only Finish marks reached_eos before ending without an error.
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
            drop_failed_branch(stream_, drop->index, generation);
        }
        // A stop raised while a rebuild or branch drop ran ends the loop here rather than at the
        // next message.
        if (stream_->stop->load()) end(std::nullopt);
    }

    void rebuild_pipeline(const std::string& text, uint64_t generation) {
        // The failure is logged rather than returned, since reconnection may still recover the
        // stream.
        OV_ERROR(log::kStream, "[stream] {}", StreamError::pipeline_failed(text).text());
        // begin and end bracket the rebuild so waiters on the stream see a repair in progress.
        stream_->reconnecting.begin();
        auto error = reconnect_pipeline(*stream_, *stream_->config.reconnect, generation);
        stream_->reconnecting.end();
        // A failed reconnection ends the loop with its error; otherwise the new pipeline's bus is
        // watched.
        if (error) return end(std::move(error));
        watch_current_pipeline();
    }

    void follow_input(GstMessage* message, uint64_t generation) {
        int codec = 0;
        // A message without an integer codec field is ignored.
        if (!gst_structure_get_int(gst_message_get_structure(message), "codec", &codec)) return;
        stream_->reconnecting.begin();
        auto error = follow_input_codec(*stream_, static_cast<Codec>(codec), generation);
        stream_->reconnecting.end();
        if (error) return end(std::move(error));
        // A stop raised during the switch ends the loop before a new watch is attached.
        if (stream_->stop->load()) return end(std::nullopt);
        watch_current_pipeline();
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
    std::optional<StreamError> outcome_;
};

}  // namespace

// Runs one loop to its end on the calling thread.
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
            // An error marks the stream failed; an exception marks it failed and panicked, with no
            // error value.
            if (state->outcome.error) stream->failed.store(true);
        } catch (const std::exception& e) {
            OV_ERROR(log::kStream, "[stream] supervision failed: {}", e.what());
            state->outcome.panicked = true;
            stream->failed.store(true);
        }
        // supervision_ended is set before the notice, so a woken waiter sees it.
        stream->supervision_ended.store(true);
        stream->changes->notify();  // a pull or the input drain may wait for a pipeline that will not come
        // The stream reference is released before finished is set, so finished means the thread no
        // longer holds it.
        stream.reset();
        state->finished.store(true);
    });
}

StreamController::~StreamController() {
    // Once joined, there is nothing to stop.
    if (!thread_.joinable()) return;
    // Raising stop quits the loop through its waker, so join does not wait for the stream to end
    // on its own.
    stop_->store(true);
    thread_.join();
}

ControllerOutcome StreamController::join() {
    // After the join the outcome is fully written, and a second call returns the same outcome.
    if (thread_.joinable()) thread_.join();
    return state_->outcome;
}

}  // namespace ov::engine
