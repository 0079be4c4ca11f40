#pragma once

// The state one open period of a stream shares between the Python-facing
// methods, the supervision thread, the reconnection loops and the frame
// exchange. Shared by std::shared_ptr; the pipeline is reached only through
// the pipeline cell.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/pipeline_config.hpp"
#include "core/sink.hpp"
#include "core/source.hpp"
#include "core/stop_signal.hpp"
#include "engine/frame_pool.hpp"
#include "engine/stream_counters.hpp"
#include "gst/handle.hpp"

namespace ov::engine {

// The current pipeline of a stream. A full reconnection swaps it.
struct PipelineCell {
    std::mutex mutex;  // protects pipeline; taken after a Stream's running slot, never before
    gst::ElementPtr pipeline;
};

using ByteCounter = std::shared_ptr<std::atomic<uint64_t>>;
using StopFlag = std::shared_ptr<StopSignal>;

struct RunningStream {
    RunningStream() = default;
    RunningStream(const RunningStream&) = delete;
    RunningStream& operator=(const RunningStream&) = delete;
    // The last owner may drop a stream nobody closed: its watching threads
    // still end (they are joined with `threads`, after this).
    ~RunningStream() { stop->store(true); }

    SourceKind source;
    std::vector<SinkKind> sinks;
    PipelineConfig config;
    std::shared_ptr<PipelineCell> cell = std::make_shared<PipelineCell>();
    ByteCounter encoded_bytes = std::make_shared<std::atomic<uint64_t>>(0);
    StopFlag stop = std::make_shared<StopSignal>();
    // The watching threads of this open period's pipelines; close() joins them.
    std::shared_ptr<StreamThreads> threads = std::make_shared<StreamThreads>();
    StreamLife life() const { return StreamLife{stop, threads}; }
    // Set by the supervision thread when the pipeline reached end of stream, so
    // close() does not wait for an end of stream that already passed.
    std::atomic<bool> reached_eos{false};
    // Pulls from an application sink in progress, and when the last one ended
    // (steady clock ticks), so that close() gives a program that is still
    // pulling the frames its input drain brings out.
    std::atomic<int> pulls_in_progress{0};
    std::atomic<int64_t> last_pull_end{0};
    // Set while a full reconnection runs, so a second one does not start beside it.
    std::atomic<bool> reconnecting{false};
    // Set by the supervision thread when the stream ended with an error.
    std::atomic<bool> failed{false};
    // What the stream has moved, across the pipelines of this open period.
    std::shared_ptr<StreamCounters> counters;
    // Set by the first push refused for a full application source queue, so
    // the program hears about it once per open period.
    std::atomic<bool> push_backlog_warned{false};
    // Memory for pushed raw frames; used under the Stream's running slot.
    FramePool frame_pool;
    // Branches being rebuilt, so repeated errors of one branch start one rebuild.
    std::shared_ptr<std::mutex> rebuilding_mutex = std::make_shared<std::mutex>();  // protects rebuilding
    std::shared_ptr<std::set<size_t>> rebuilding = std::make_shared<std::set<size_t>>();
};

using RunningStreamPtr = std::shared_ptr<RunningStream>;

// True unless the source is a file or an image sequence.
bool is_live(const SourceKind& source);

}  // namespace ov::engine
