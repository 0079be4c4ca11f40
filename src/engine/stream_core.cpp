#include "engine/stream_core.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>

#include <chrono>

#include "core/log.hpp"
#include "engine/bus_event.hpp"
#include "engine/file_finish.hpp"
#include "engine/freed_memory.hpp"
#include "engine/input_drain.hpp"
#include "engine/pipeline_builder.hpp"
#include "gst/init.hpp"
#include "media/file_ends.hpp"
#include "whip/session_teardown.hpp"

namespace ov::engine {
namespace {

bool has_file_sink(const std::vector<SinkKind>& sinks) {
    for (const auto& sink : sinks) {
        if (std::holds_alternative<sink::File>(sink)) return true;
    }
    return false;
}

// An application sink holds end of stream back until the program has pulled
// every frame; at close nobody will, so let it go and drop what is queued.
void release_app_sinks(GstElement* pipeline) {
    for (const char* name : {"appsink", "appsink_encoded"}) {
        const gst::ElementPtr sink = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), name));
        if (!sink || !GST_IS_APP_SINK(sink.get())) continue;
        g_object_set(sink.get(), "wait-on-eos", FALSE, nullptr);
        while (gst::SamplePtr::take(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 0))) {
        }
    }
}

constexpr auto kFinishWait = std::chrono::seconds(5);

StreamError unfinished(const media::FileEnds& files, const std::string& cause) {
    return StreamError::pipeline_failed(fmt::format("could not finish file {}: {}", files.quoted_locations(), cause));
}

// The first error waiting on the bus, if any; the rest is left behind.
gst::MessagePtr pop_error(GstBus* bus) {
    return gst::MessagePtr::take(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR));
}

// Sends end-of-stream and waits until it has reached every file sink, so
// muxers write their indexes. A file whose end of stream does not arrive
// (no message for 5 s) or that meets an error on the way may be unreadable:
// that is a failure, never a quiet success.
std::optional<StreamError> finish_files(GstElement* pipeline, bool input_drained) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &state, nullptr, 0);
    if (state == GST_STATE_NULL) return std::nullopt;
    const media::FileEnds files(pipeline);
    // Every file branch may have failed and gone already: nothing is left to
    // finish, and errors of the now unlinked elements are no file's.
    if (files.empty()) return std::nullopt;
    release_app_sinks(pipeline);
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline));
    if (!bus) return std::nullopt;
    // The end of the program's input has passed every sink already (the pads
    // may not show it yet): a second end of stream would never arrive.
    if (!input_drained) {
        // A live source takes the event only between two buffers; a stuck
        // streaming thread would hold this thread too, so GStreamer's own pool
        // delivers it while we watch the clock.
        gst_element_call_async(
            pipeline, [](GstElement* element, gpointer) { gst_element_send_event(element, gst_event_new_eos()); },
            nullptr, nullptr);
    }
    // Each file sink's end posts a message too, so this wait on the bus wakes
    // for it as for any other message.
    while (!input_drained && !files.all_ended()) {
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kFinishWait);
        const gst::MessagePtr message = gst::MessagePtr::take(gst_bus_timed_pop(bus.get(), wait.count()));
        if (!message) {
            if (files.all_ended()) break;
            return unfinished(files, "end of stream did not reach the muxer within 5 s");
        }
        // The pipeline's own end-of-stream message is no proof: a bin that has
        // not prerolled posts it before anything reached its sinks.
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) return unfinished(files, gst_error_text(message.get()));
    }
    // The sinks write what they still hold while they handle the end of
    // stream; stopping their threads (READY) waits for that, and the bus
    // keeps its messages until NULL.
    gst_element_set_state(pipeline, GST_STATE_READY);
    if (const gst::MessagePtr error = pop_error(bus.get())) return unfinished(files, gst_error_text(error.get()));
    return std::nullopt;
}

}  // namespace

StreamCore::StreamCore(SourceKind source, SinkSet sinks, StreamOptions options)
    : source_(std::move(source)), sinks_(std::move(sinks)), options_(std::move(options)) {}

bool StreamCore::is_open() {
    const log::QuietLock lock(running_mutex_);
    return static_cast<bool>(running_);
}

Result<StreamCore::Started, StreamError> StreamCore::start(const PipelineConfig& config) {
    if (auto rule = check_sink_set(sinks_)) return StreamError::config_error(*rule);
    if (auto error = gst::init()) return StreamError::gst_init_failed(*error);
    std::vector<SinkKind> sinks = sink_list(sinks_);
    auto stream = std::make_shared<RunningStream>();
    auto built = build_pipeline(source_, sinks, config, stream->life());
    if (!built) {
        stream->stop->store(true);
        stream->threads->join_all();
        return built.take_error();
    }

    stream->source = source_;
    stream->sinks = std::move(sinks);
    stream->config = config;
    stream->segments = std::make_shared<RecordingSegments>(stream->sinks);
    stream->cell->hold(std::move(built.value().pipeline));
    stream->encoded_bytes = std::move(built.value().encoded_bytes);
    stream->counters = std::make_shared<StreamCounters>(stream->sinks.size());
    count_pipeline(stream->cell->pipeline.get(), stream->counters);
    count_drops(stream->cell->pipeline.get(), stream->drops);
    auto thread = std::make_unique<StreamController>(stream);
    return Started{std::move(stream), std::move(thread)};
}

std::optional<StreamCore::Started> StreamCore::install(Started started) {
    // The controller of an earlier open period that nobody joined: its stream
    // is closed, and it is joined as this function returns, outside the slots.
    std::unique_ptr<StreamController> earlier;
    const log::QuietLock running_lock(running_mutex_);
    if (running_) return started;
    running_ = started.stream;
    const std::lock_guard thread_lock(thread_mutex_);
    earlier = std::exchange(thread_, std::move(started.thread));
    return std::nullopt;
}

void StreamCore::discard(Started started) {
    started.stream->stop->store(true);
    started.thread->join();
    stop(*started.stream);
}

RunningStreamPtr StreamCore::running() {
    const log::QuietLock lock(running_mutex_);
    return running_;
}

RunningStreamPtr StreamCore::take_running() {
    const log::QuietLock lock(running_mutex_);
    if (running_ && running_->counters) {
        closed_ = ClosedCounters{running_->counters, running_->drops, running_->encoded_bytes, running_->config.bitrate,
                                 std::chrono::steady_clock::now()};
    }
    return std::exchange(running_, nullptr);
}

std::optional<StreamCore::ClosedCounters> StreamCore::closed_counters() {
    const log::QuietLock lock(running_mutex_);
    return closed_;
}

std::unique_ptr<StreamController> StreamCore::take_thread(const RunningStream* owner) {
    const std::lock_guard lock(thread_mutex_);
    if (owner != nullptr && thread_ && !thread_->controls(*owner)) return nullptr;
    return std::exchange(thread_, nullptr);
}

bool StreamCore::thread_finished() {
    const std::lock_guard lock(thread_mutex_);
    return !thread_ || thread_->finished();
}

void StreamCore::drain_input(RunningStream& stream) {
    drain_app_input(stream, [this] { return thread_finished(); });
}

std::optional<StreamError> StreamCore::shut_down(RunningStream& stream) {
    std::vector<whip::WhipSession> sessions;
    std::optional<StreamError> error;
    {
        const log::QuietLock lock(stream.cell->mutex);
        GstElement* pipeline = stream.cell->pipeline.get();
        if (pipeline != nullptr) {
            if (has_file_sink(stream.sinks) && !stream.reached_eos.load()) error = finish_files(pipeline, stream.input_drained.load());
            sessions = whip::collect_whip_sessions(pipeline);
            if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
                error = StreamError::state_change_failed();
            }
        }
    }
    whip::delete_whip_sessions(sessions);  // the media has stopped; now the server may let go
    end_threads(stream);
    hand_back_freed_memory();
    return error;
}

void StreamCore::stop(RunningStream& stream) {
    gst::ElementPtr pipeline;
    {
        const log::QuietLock lock(stream.cell->mutex);
        pipeline = stream.cell->pipeline;
    }
    if (pipeline) {
        // A failed source sends no end of stream of its own; the files still get one.
        const StopSignal never;
        if (auto failure = finish_failed_files(pipeline.get(), stream.segments->current(stream.sinks), never)) {
            OV_WARN(log::kStream, "[stream] {}", *failure);
        }
        std::vector<whip::WhipSession> sessions;
        {
            const log::QuietLock lock(stream.cell->mutex);
            if (stream.cell->pipeline) {
                sessions = whip::collect_whip_sessions(stream.cell->pipeline.get());
                stop_pipeline(stream.cell->pipeline.get());
            }
        }
        whip::delete_whip_sessions(sessions);
    }
    end_threads(stream);
    hand_back_freed_memory();
}

void StreamCore::end_threads(RunningStream& stream) {
    // Outside the pipeline cell: the watching threads take it, and log.
    stream.stop->store(true);
    stream.threads->join_all();
}

}  // namespace ov::engine
