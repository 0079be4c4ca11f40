#include "engine/reconnection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "engine/branch_isolation.hpp"
#include "engine/bus_reader.hpp"
#include "engine/file_finish.hpp"
#include "engine/freed_memory.hpp"
#include "engine/pipeline_builder.hpp"
#include "engine/pipeline_tail.hpp"
#include "gst/element.hpp"
#include "media/recording_split.hpp"
#include "media/sink_bins.hpp"
#include "whip/session.hpp"
#include "whip/session_teardown.hpp"

namespace ov::engine {
namespace {

using namespace std::chrono_literals;

// Everything one branch rebuild attempt needs, taken from the stream.
struct BranchRebuild {
    SinkKind sink;
    size_t index;
    bool live;
    bool pushed_source;
    PipelineConfig config;
    StopFlag stop;
    std::shared_ptr<StreamThreads> threads;
    std::shared_ptr<PipelineCell> cell;
    ByteCounter encoded_bytes;
    std::shared_ptr<StreamCounters> counters;
    std::shared_ptr<RecordingSegments> segments;
    DropCountersPtr drops;
    uint64_t generation;  // the pipeline this rebuild repairs; a newer one has every branch already
};

// A rebuild whose pipeline was replaced by a full reconnection has nothing left to do.
struct PipelineReplaced {};

bool wants_raw_tee(const SinkKind& sink) {
    return std::holds_alternative<sink::Fake>(sink) || std::holds_alternative<sink::Display>(sink) ||
           std::holds_alternative<sink::App>(sink);
}

gst::ElementPtr find(GstElement* pipeline, const std::string& name) {
    return gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), name.c_str()));
}

// One attempt; on failure the error, with the cell unlocked.
std::optional<StreamError> rebuild_branch_once(const BranchRebuild& job, const SinkKind& sink) {
    log::QuietLock lock(job.cell->mutex);
    // close() may have stopped the pipeline while this thread waited for it.
    if (job.stop->load()) return StreamError::config_error("stream closed");
    if (job.cell->generation != job.generation) throw PipelineReplaced{};
    GstElement* pipeline = job.cell->pipeline.get();
    const bool has_raw = static_cast<bool>(find(pipeline, "tee_raw"));
    const bool has_enc = static_cast<bool>(find(pipeline, "tee_enc"));
    const char* tee_name = wants_raw_tee(sink) ? (has_raw ? "tee_raw" : "tee_enc") : (has_enc ? "tee_enc" : "tee_raw");
    const gst::ElementPtr tee = find(pipeline, tee_name);
    if (!tee) return StreamError::config_error(fmt::format("tee '{}' not found in pipeline", tee_name));
    auto branch = media::build_branch(sink, job.index, std::string_view(tee_name) != "tee_raw",
                                      output_codec(pipeline, job.config.codec), job.live, job.pushed_source);
    if (!branch) return StreamError::config_error(fmt::format("failed to build branch: {}", branch.error().message));
    count_drops(branch.value().get(), job.drops);
    if (auto error = gst::add_element(pipeline, branch.value().get())) {
        return StreamError::config_error(fmt::format("failed to add branch to pipeline: {}", error->message));
    }
    // Playing before it joins the tee: a branch still in NULL answers the
    // tee's next push with "flushing", which the tee hands back to the
    // source, whose thread then stops without a word, for every branch.
    if (!gst_element_sync_state_with_parent(branch.value().get())) {
        return StreamError::config_error("failed to sync branch state");
    }
    if (auto error = media::link_tee_branch(tee.get(), branch.value().get())) {
        return StreamError::config_error(fmt::format("failed to link branch to tee: {}", error->message));
    }
    count_sink(pipeline, job.index, job.counters);
    const auto* whip_sink = std::get_if<sink::Whip>(&sink);
    if (whip_sink == nullptr) return std::nullopt;

    const gst::ElementPtr pipeline_ref = gst::ElementPtr::ref(pipeline);
    lock.unlock();  // the negotiation takes seconds; pushes and supervision go on meanwhile
    if (auto error = negotiate_whip_sink(pipeline_ref.get(), *whip_sink, job.index, job.config,
                                         "webrtcbin '{}' not found after rebuild", job.stop)) {
        return error;
    }
    if (job.config.congestion_control) {
        const log::QuietLock relock(job.cell->mutex);
        if (job.cell->generation != job.generation) throw PipelineReplaced{};
        const gst::ElementPtr webrtcbin = find(job.cell->pipeline.get(), fmt::format("webrtcbin_{}", job.index));
        if (webrtcbin) {
            whip::start_stats_loop(job.cell->pipeline.get(), webrtcbin.get(), job.encoded_bytes,
                                   output_codec(job.cell->pipeline.get(), job.config.codec),
                                   job.config.bitrate, StreamLife{job.stop, job.threads, nullptr});
        }
    }
    return std::nullopt;
}

void log_new_segment(const std::optional<std::string>& location) {
    if (location) OV_INFO(log::kStream, "[stream] recording continues in {}", *location);
}

// Lets the files of the pipeline of `generation` finish, then stops it and
// deletes its WHIP sessions. A stop request leaves a pipeline whose files are
// not finished running, so that close() finishes them.
}  // namespace

void retire_pipeline(RunningStream& stream, uint64_t generation) {
    gst::ElementPtr pipeline;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != generation || !stream.cell->pipeline) return;
        pipeline = stream.cell->pipeline;
    }
    const auto sinks = stream.segments->current(stream.sinks);
    if (auto failure = finish_failed_files(pipeline.get(), sinks, *stream.stop)) {
        OV_WARN(log::kStream, "[stream] {}", failure.value());
        if (stream.stop->load()) return;
    }
    std::vector<whip::WhipSession> sessions;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != generation) return;
        sessions = whip::collect_whip_sessions(pipeline.get());
        stop_pipeline(pipeline.get());
    }
    // Before the new pipeline publishes: servers that take one publisher per
    // stream would refuse it while the old session lives.
    whip::delete_whip_sessions(sessions, stream.stop.get());
}

void discard_pipeline(gst::ElementPtr pipeline) {
    const std::vector<whip::WhipSession> sessions = whip::collect_whip_sessions(pipeline.get());
    stop_pipeline(pipeline.get());
    whip::delete_whip_sessions(sessions);
}

namespace {

// What an event means to a rebuilt pipeline that has not delivered video yet.
std::optional<std::string> failure_before_video(const BusEvent& event) {
    if (const std::string* text = error_text(event)) return *text;
    if (std::holds_alternative<bus::EndOfStream>(event)) return std::string("end of stream before any video");
    if (std::holds_alternative<bus::SourceTimeout>(event)) return std::string("source timed out before any video");
    if (const auto* warning = std::get_if<bus::Warning>(&event)) OV_WARN(log::kStream, "{}", warning->text);
    return std::nullopt;
}

// As long as the source watchdog grants a silent source: some failures (a
// file without a playable stream) post nothing at all.
constexpr std::chrono::seconds kFirstVideoWait{10};

}  // namespace

Verdict await_video(RunningStream& stream, uint64_t generation, const std::atomic<bool>& flowing) {
    gst::ElementPtr pipeline;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation == generation && stream.cell->pipeline) {
            pipeline = gst::ElementPtr::ref(stream.cell->pipeline.get());
        }
    }
    if (!pipeline) return {Arrival::Stopped, {}};  // only close() replaces it while we wait
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline.get()));
    if (!bus) return {Arrival::Stopped, {}};
    const ScopedWaker waker(*stream.stop, [raw = bus.get()] {
        gst_bus_post(raw, gst_message_new_application(nullptr, gst_structure_new_empty("orvane-stop")));
    });
    const auto deadline = std::chrono::steady_clock::now() + kFirstVideoWait;
    for (;;) {
        if (stream.stop->load()) return {Arrival::Stopped, {}};
        if (flowing.load()) return {Arrival::Video, {}};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {Arrival::Failed, fmt::format("no video within {} s", kFirstVideoWait.count())};
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const gst::MessagePtr message = gst::MessagePtr::take(gst_bus_timed_pop(bus.get(), left.count()));
        if (!message) continue;
        if (auto failure = failure_before_video(classify(message.get(), pipeline.get()))) {
            // Video that passed just before the failure still counts.
            if (flowing.load()) return {Arrival::Video, {}};
            return {Arrival::Failed, std::move(*failure)};
        }
    }
}

std::vector<whip::WhipSession> remove_branch_keeping_sessions(GstElement* pipeline, size_t index) {
    std::vector<whip::WhipSession> sessions;
    if (pipeline == nullptr) return sessions;
    if (const gst::ElementPtr branch = find(pipeline, fmt::format("branch_{}", index))) {
        isolate_branch(branch.get());
        sessions = whip::collect_whip_sessions(branch.get());
    }
    media::remove_branch(pipeline, index);
    return sessions;
}

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

bool attempts_left(const ReconnectPolicy& policy, uint32_t next_attempt) {
    return !policy.max_retries || next_attempt <= *policy.max_retries;
}

bool is_app_source(const SourceKind& source) {
    return std::holds_alternative<source::App>(source) || std::holds_alternative<source::AppEncoded>(source) ||
           std::holds_alternative<source::AppImage>(source);
}

Result<BuiltPipeline, StreamError> build_again(RunningStream& stream, bool next_segment) {
    if (next_segment) {
        for (size_t index = 0; index < stream.sinks.size(); ++index) log_new_segment(stream.segments->advance(index));
    }
    auto built = build_pipeline(stream.source, stream.segments->current(stream.sinks), stream.config, stream.life(),
                                stream.encoded_bytes);
    if (built) {
        count_drops(built.value().pipeline.get(), stream.drops);
        count_pipeline(built.value().pipeline.get(), stream.counters);
    }
    return built;
}

std::optional<Result<BuiltPipeline, StreamError>> build_for_input(RunningStream& stream, Codec input,
                                                                  uint64_t generation) {
    OV_INFO(log::kPipeline, "[codec] the input is {}: the stream is built again to send it as it comes",
            plain_name(input));
    retire_pipeline(stream, generation);
    if (stream.stop->load()) return std::nullopt;
    // Reconnections build with it; codec_set stays false, so a sender that
    // comes back in another codec is followed again. Only the worker reads
    // the codec of the running config.
    stream.config.codec = input;
    return build_again(stream, false);
}

std::optional<uint64_t> swap_in(RunningStream& stream, gst::ElementPtr& built) {
    gst::ElementPtr old;
    uint64_t generation = 0;
    {
        // Checked under the cell: close() raises the stop signal before it
        // takes the cell to shut the pipeline down, so a pipeline swapped in
        // here is always the one close() stops.
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.stop->load()) return std::nullopt;
        old = stream.cell->hold(std::move(built));
        generation = ++stream.cell->generation;
    }
    old.reset();
    hand_back_freed_memory();  // what the failed pipeline held, as close() does
    return generation;
}

void continue_recording(RunningStream& stream, size_t index, uint64_t generation) {
    gst::ElementPtr bin;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != generation || !stream.cell->pipeline) return;
        bin = find(stream.cell->pipeline.get(), fmt::format("sink_bin_{}", index));
    }
    if (!bin || index >= stream.sinks.size()) return;
    const std::optional<std::string> next = stream.segments->advance(index);
    log_new_segment(next);
    const auto* file = std::get_if<sink::File>(&stream.sinks[index]);
    if (file == nullptr) return;
    const std::string location =
        next ? *next : std::get<sink::File>(stream.segments->current(stream.sinks[index], index)).location;
    if (auto failure = media::continue_in_next_file(bin.get(), location, *stream.stop)) {
        OV_WARN(log::kStream, "[stream] {}", *failure);
    }
}

std::optional<std::vector<whip::WhipSession>> drop_branch(RunningStream& stream, size_t index,
                                                          uint64_t generation) {
    gst::ElementPtr branch;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != generation || !stream.cell->pipeline) return std::nullopt;
        // Already cut off when its error was posted; a loss reported any other
        // way is cut off here, before the tee pad is released.
        if (const gst::ElementPtr failed = find(stream.cell->pipeline.get(), fmt::format("branch_{}", index))) {
            isolate_branch(failed.get());
        }
        branch = media::detach_branch(stream.cell->pipeline.get(), index);
    }
    if (!branch) return std::nullopt;
    if (std::holds_alternative<sink::File>(stream.sinks[index])) {
        if (auto failure = finish_branch_file(branch.get(), *stream.stop)) {
            OV_WARN(log::kStream, "[stream] {}", failure.value());
        }
    }
    std::vector<whip::WhipSession> sessions;
    {
        const log::QuietLock lock(stream.cell->mutex);
        sessions = whip::collect_whip_sessions(branch.get());
        media::discard_branch(branch.get());
    }
    // Before the rebuilt branch posts its offer; close() cuts it short.
    return whip::delete_whip_sessions(sessions, stream.stop.get());
}

BranchAttempt attempt_branch_rebuild(RunningStream& stream, size_t index, uint64_t generation,
                                     std::vector<whip::WhipSession> undelivered) {
    const BranchRebuild job{stream.sinks[index], index, is_live(stream.source), is_app_source(stream.source),
                            stream.config, stream.stop, stream.threads, stream.cell, stream.encoded_bytes,
                            stream.counters, stream.segments, stream.drops, generation};
    try {
        if (!undelivered.empty()) undelivered = whip::delete_whip_sessions(undelivered, job.stop.get());
        log_new_segment(job.segments->advance(job.index));
        const auto error = rebuild_branch_once(job, job.segments->current(job.sink, job.index));
        if (!error) {
            OV_INFO(log::kStream, "[stream] branch {}: reconnected", job.index);
            return {AttemptEnd::Over, {}};
        }
        OV_WARN(log::kStream, "[stream] branch {}: reconnect failed: {}", job.index, error->text());
        std::vector<whip::WhipSession> sessions;
        {
            const log::QuietLock lock(job.cell->mutex);
            if (job.cell->generation != job.generation) return {AttemptEnd::Over, {}};
            sessions = remove_branch_keeping_sessions(job.cell->pipeline.get(), job.index);
        }
        whip::delete_whip_sessions(sessions, job.stop.get());
        return {AttemptEnd::Failed, std::move(undelivered)};
    } catch (const PipelineReplaced&) {
    } catch (const std::exception& e) {
        OV_ERROR(log::kStream, "[stream] branch {}: rebuild failed: {}", job.index, e.what());
    }
    return {AttemptEnd::Over, {}};
}

}  // namespace ov::engine
