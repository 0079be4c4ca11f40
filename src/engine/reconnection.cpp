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

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

bool attempts_left(const ReconnectPolicy& policy, uint32_t next_attempt) {
    return !policy.max_retries || next_attempt <= *policy.max_retries;
}

// Everything one branch rebuild needs; the thread never touches the Stream.
struct BranchRebuild {
    SinkKind sink;
    size_t index;
    bool live;
    bool pushed_source;
    ReconnectPolicy policy;
    PipelineConfig config;
    StopFlag stop;
    std::shared_ptr<StreamThreads> threads;
    std::shared_ptr<PipelineCell> cell;
    ByteCounter encoded_bytes;
    std::shared_ptr<StreamCounters> counters;
    std::shared_ptr<std::mutex> rebuilding_mutex;
    std::shared_ptr<std::set<size_t>> rebuilding;
    std::shared_ptr<RecordingSegments> segments;
    DropCountersPtr drops;
    uint64_t generation;  // the pipeline this rebuild repairs; a newer one has every branch already
    // The old session's DELETE when no server took it (a restarting server
    // not listening yet): a server that takes one publisher per stream would
    // refuse the new offer while the old session lives.
    std::vector<whip::WhipSession> undelivered;
};

// A rebuild whose pipeline was replaced by a full reconnection has nothing left to do.
struct PipelineReplaced {};

bool is_app_source(const SourceKind& source) {
    return std::holds_alternative<source::App>(source) || std::holds_alternative<source::AppEncoded>(source) ||
           std::holds_alternative<source::AppImage>(source);
}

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

void run_branch_rebuild(const BranchRebuild& job) {
    std::vector<whip::WhipSession> undelivered = job.undelivered;
    for (uint32_t attempt = 1; !job.policy.max_retries || *job.policy.max_retries > 0; ++attempt) {
        OV_INFO(log::kStream, "[stream] branch {}: reconnecting in {:.1f}s (attempt {})", job.index,
                seconds(job.policy.retry_delay), attempt);
        if (!wait_retry_delay(job.policy.retry_delay, *job.stop)) return;
        if (!undelivered.empty()) undelivered = whip::delete_whip_sessions(undelivered, job.stop.get());
        log_new_segment(job.segments->advance(job.index));
        const auto error = rebuild_branch_once(job, job.segments->current(job.sink, job.index));
        if (!error) {
            OV_INFO(log::kStream, "[stream] branch {}: reconnected", job.index);
            return;
        }
        OV_WARN(log::kStream, "[stream] branch {}: reconnect failed: {}", job.index, error->text());
        std::vector<whip::WhipSession> sessions;
        {
            const log::QuietLock lock(job.cell->mutex);
            if (job.cell->generation != job.generation) return;
            sessions = remove_branch_keeping_sessions(job.cell->pipeline.get(), job.index);
        }
        whip::delete_whip_sessions(sessions, job.stop.get());
        if (!attempts_left(job.policy, attempt + 1)) break;
    }
    OV_WARN(log::kStream, "[stream] branch {}: max reconnect attempts reached", job.index);
}

// Lets the files of the pipeline of `generation` finish, then stops it and
// deletes its WHIP sessions. A stop request leaves a pipeline whose files are
// not finished running, so that close() finishes them.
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

// A pipeline built for a stream that is closing meanwhile: nobody else will
// ever see it.
void discard_pipeline(gst::ElementPtr pipeline) {
    const std::vector<whip::WhipSession> sessions = whip::collect_whip_sessions(pipeline.get());
    stop_pipeline(pipeline.get());
    whip::delete_whip_sessions(sessions);
}

enum class Arrival { Video, Failed, Stopped };

struct Verdict {
    Arrival arrival;
    std::string failure;
};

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

// Waits until the rebuilt pipeline of `generation` delivers video past its
// source, fails, or the stream is stopped. Reads its bus, where the first
// video also posts a message (see watch_source_flow) and the stop signal
// posts one, so the wait wakes for each of the three.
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

}  // namespace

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

bool wait_retry_delay(std::chrono::nanoseconds delay, const StopSignal& stop) {
    return delay <= 0ns ? !stop.load() : !stop.wait_for(delay);
}

std::optional<StreamError> reconnect_pipeline(RunningStream& stream, const ReconnectPolicy& policy,
                                              uint64_t failed_generation) {
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != failed_generation) return std::nullopt;
    }
    uint64_t current = failed_generation;
    for (uint32_t attempt = 1; !policy.max_retries || *policy.max_retries > 0; ++attempt) {
        OV_INFO(log::kStream, "[stream] reconnecting in {:.1f}s (attempt {})", seconds(policy.retry_delay), attempt);
        retire_pipeline(stream, current);
        if (!wait_retry_delay(policy.retry_delay, *stream.stop)) return std::nullopt;
        for (size_t index = 0; index < stream.sinks.size(); ++index) log_new_segment(stream.segments->advance(index));
        auto built = build_pipeline(stream.source, stream.segments->current(stream.sinks), stream.config,
                                    stream.life(), stream.encoded_bytes);
        if (built) {
            count_drops(built.value().pipeline.get(), stream.drops);
            count_pipeline(built.value().pipeline.get(), stream.counters);
            gst::ElementPtr old;
            bool stopping = false;
            {
                // Checked under the cell: close() raises the stop signal before
                // it takes the cell to shut the pipeline down, so a pipeline
                // swapped in here is always the one close() stops.
                const log::QuietLock lock(stream.cell->mutex);
                stopping = stream.stop->load();
                if (!stopping) {
                    old = stream.cell->hold(std::move(built.value().pipeline));
                    current = ++stream.cell->generation;
                }
            }
            if (stopping) {
                discard_pipeline(std::move(built.value().pipeline));
                return std::nullopt;
            }
            old.reset();
            hand_back_freed_memory();  // what the failed pipeline held, as close() does
            // Video from the program's own pushes is no proof of a peer that works.
            const Verdict verdict = is_app_source(stream.source)
                                        ? Verdict{Arrival::Video, {}}
                                        : await_video(stream, current, *built.value().source_flowing);
            if (verdict.arrival == Arrival::Stopped) return std::nullopt;
            if (verdict.arrival == Arrival::Video) {
                if (stream.counters) stream.counters->reconnections.fetch_add(1);
                OV_INFO(log::kStream, "[stream] reconnected");
                return std::nullopt;
            }
            OV_WARN(log::kStream, "[stream] reconnect failed: {}", StreamError::pipeline_failed(verdict.failure).text());
        } else {
            OV_WARN(log::kStream, "[stream] reconnect failed: {}", built.error().text());
        }
        if (!attempts_left(policy, attempt + 1)) break;
    }
    retire_pipeline(stream, current);
    OV_WARN(log::kStream, "[stream] max reconnect attempts reached, giving up");
    return StreamError::config_error("max reconnect attempts reached");
}

std::optional<StreamError> follow_input_codec(RunningStream& stream, Codec input, uint64_t generation) {
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.cell->generation != generation) return std::nullopt;
    }
    OV_INFO(log::kPipeline, "[codec] the input is {}: the stream is built again to send it as it comes",
            plain_name(input));
    retire_pipeline(stream, generation);
    if (stream.stop->load()) return std::nullopt;
    // Reconnections build with it; codec_set stays false, so a sender that
    // comes back in another codec is followed again. Only this thread reads
    // the codec of the running config.
    stream.config.codec = input;
    auto built = build_pipeline(stream.source, stream.segments->current(stream.sinks), stream.config, stream.life(),
                                stream.encoded_bytes);
    if (!built) return built.take_error();
    count_drops(built.value().pipeline.get(), stream.drops);
    count_pipeline(built.value().pipeline.get(), stream.counters);
    gst::ElementPtr old;
    {
        const log::QuietLock lock(stream.cell->mutex);
        if (stream.stop->load()) {
            old = std::move(built.value().pipeline);
        } else {
            old = stream.cell->hold(std::move(built.value().pipeline));
            ++stream.cell->generation;
        }
    }
    if (stream.stop->load() && old) {
        discard_pipeline(std::move(old));
        return std::nullopt;
    }
    old.reset();
    hand_back_freed_memory();
    return std::nullopt;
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

void drop_failed_branch(const RunningStreamPtr& stream, size_t index, uint64_t generation) {
    gst::ElementPtr branch;
    {
        const log::QuietLock lock(stream->cell->mutex);
        if (stream->cell->generation != generation || !stream->cell->pipeline) return;
        // Already cut off when its error was posted; a loss reported any other
        // way is cut off here, before the tee pad is released.
        if (const gst::ElementPtr failed = find(stream->cell->pipeline.get(), fmt::format("branch_{}", index))) {
            isolate_branch(failed.get());
        }
        branch = media::detach_branch(stream->cell->pipeline.get(), index);
    }
    if (!branch) return;
    if (std::holds_alternative<sink::File>(stream->sinks[index])) {
        if (auto failure = finish_branch_file(branch.get(), *stream->stop)) {
            OV_WARN(log::kStream, "[stream] {}", failure.value());
        }
    }
    std::vector<whip::WhipSession> sessions;
    {
        const log::QuietLock lock(stream->cell->mutex);
        sessions = whip::collect_whip_sessions(branch.get());
        media::discard_branch(branch.get());
    }
    // Before the rebuilt branch posts its offer; close() cuts it short.
    start_branch_rebuild(stream, index, generation, whip::delete_whip_sessions(sessions, stream->stop.get()));
}

void start_branch_rebuild(const RunningStreamPtr& stream, size_t index, uint64_t generation,
                          std::vector<whip::WhipSession> undelivered) {
    if (!stream->config.reconnect || index >= stream->sinks.size()) return;
    {
        const std::lock_guard lock(*stream->rebuilding_mutex);
        if (!stream->rebuilding->insert(index).second) return;
    }
    BranchRebuild job{stream->sinks[index], index, is_live(stream->source), is_app_source(stream->source),
                      *stream->config.reconnect, stream->config, stream->stop, stream->threads, stream->cell, stream->encoded_bytes,
                      stream->counters, stream->rebuilding_mutex, stream->rebuilding, stream->segments,
                      stream->drops, generation, std::move(undelivered)};
    // One of the stream's threads: close() raises the stop signal, which ends
    // the retry delay and any WHIP negotiation at once, and joins it.
    stream->threads->start("ov-rebuild", [job = std::move(job)] {
        try {
            run_branch_rebuild(job);
        } catch (const PipelineReplaced&) {
        } catch (const std::exception& e) {
            OV_ERROR(log::kStream, "[stream] branch {}: rebuild failed: {}", job.index, e.what());
        }
        const std::lock_guard lock(*job.rebuilding_mutex);
        job.rebuilding->erase(job.index);
    });
}

}  // namespace ov::engine
