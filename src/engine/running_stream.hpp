#pragma once

// The state one open period of a stream shares between the Python-facing
// methods, the supervision thread, the reconnection loops and the frame
// exchange. Shared by std::shared_ptr; the pipeline is reached only through
// the pipeline cell.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/pipeline_config.hpp"
#include "core/sink.hpp"
#include "core/source.hpp"
#include "core/stop_signal.hpp"
#include "core/stream_error.hpp"
#include "engine/bus_event.hpp"
#include "engine/change_notice.hpp"
#include "engine/drop_counters.hpp"
#include "engine/frame_pool.hpp"
#include "engine/stream_counters.hpp"
#include "gst/handle.hpp"
#include "gst/main_context.hpp"

namespace ov::engine {

// The elements of a pipeline that pushes and pulls reach, found once per
// pipeline ("appsrc", "appsink", "appsink_encoded"); empty where there is none.
struct PipelineParts {
    gst::ElementPtr app_source;
    gst::ElementPtr app_sink;
    gst::ElementPtr app_sink_encoded;
};

// The current pipeline of a stream. A full reconnection swaps it.
struct PipelineCell {
    PipelineCell() = default;
    explicit PipelineCell(std::shared_ptr<ChangeNotice> changes) : changes(std::move(changes)) {}

    std::mutex mutex;  // protects pipeline, parts and generation; taken after a Stream's running slot, never before
    gst::ElementPtr pipeline;
    PipelineParts parts;  // of `pipeline`
    // Counts the pipelines the cell has held, so a repair started for one
    // pipeline never acts on its successor.
    uint64_t generation = 0;
    // Told of every pipeline the cell takes; may be empty.
    std::shared_ptr<ChangeNotice> changes;
    // Holds `next` and its parts; hands back the pipeline held before. Call
    // with the mutex held.
    gst::ElementPtr hold(gst::ElementPtr next);
};

// Where each file sink writes now: a reconnection continues a recording in a
// new file beside the last one instead of overwriting it.
class RecordingSegments {
public:
    explicit RecordingSegments(const std::vector<SinkKind>& sinks);
    // The sinks with every file sink's current location.
    std::vector<SinkKind> current(const std::vector<SinkKind>& sinks);
    SinkKind current(const SinkKind& sink, size_t index);
    // Moves the sink at `index` to the next free name when its current file
    // holds data; returns the new location when it moved.
    std::optional<std::string> advance(size_t index);

private:
    std::mutex mutex_;  // protects locations_; a leaf lock
    std::vector<std::string> bases_;      // the locations the program gave; empty for sinks that are not files
    std::vector<std::string> locations_;  // where each file sink writes now
};

// Set while the controller runs a full reconnection; a push that meets the
// failed pipeline waits for its end.
class RepairFlag {
public:
    explicit RepairFlag(std::shared_ptr<ChangeNotice> changes) : changes_(std::move(changes)) {}

    bool load() const { return running_.load(); }
    void begin() {
        running_.store(true);
        changes_->notify();
    }
    void end() {
        {
            const std::lock_guard lock(mutex_);
            running_.store(false);
        }
        ended_.notify_all();
        changes_->notify();
    }
    // Call without locks a reconnection takes, and without the interpreter lock.
    void wait_ended() const {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return !running_.load(); });
    }
    // True when it ended within `duration` (or was not running).
    template <class Rep, class Period>
    bool wait_ended_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, duration, [this] { return !running_.load(); });
    }

private:
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;  // orders end() with wait_ended(); a leaf lock
    mutable std::condition_variable ended_;
    std::shared_ptr<ChangeNotice> changes_;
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
    // Wakes the waits of pulls and of the input drain whenever what they wait
    // for may have changed (the stop signal included, through a waker).
    std::shared_ptr<ChangeNotice> changes = std::make_shared<ChangeNotice>();
    std::shared_ptr<PipelineCell> cell = std::make_shared<PipelineCell>(changes);
    ByteCounter encoded_bytes = std::make_shared<std::atomic<uint64_t>>(0);
    StopFlag stop = std::make_shared<StopSignal>();
    // The watching threads of this open period's pipelines; close() joins them.
    std::shared_ptr<StreamThreads> threads = std::make_shared<StreamThreads>();
    // The controller's context: its bus watch and the stream's timers.
    gst::MainContext context = gst::MainContext::make();
    std::shared_ptr<StreamTimers> timers = std::make_shared<gst::ContextTimers>(context);
    StreamLife life() const { return StreamLife{stop, threads, timers}; }
    // Set by the supervision thread when the pipeline reached end of stream, so
    // close() does not wait for an end of stream that already passed.
    std::atomic<bool> reached_eos{false};
    // Pulls from an application sink in progress, and when the last one ended
    // (steady clock ticks), so that close() gives a program that is still
    // pulling the frames its input drain brings out.
    std::atomic<int> pulls_in_progress{0};
    std::atomic<int64_t> last_pull_end{0};
    // Up while the controller rebuilds the pipeline.
    RepairFlag reconnecting{changes};
    // Set by the supervision thread when the stream ended with an error.
    std::atomic<bool> failed{false};
    // Set by the supervision thread as it ends, whatever ended it: from then on
    // no reconnection will bring a new pipeline.
    std::atomic<bool> supervision_ended{false};
    // What the stream has moved, across the pipelines of this open period.
    std::shared_ptr<StreamCounters> counters;
    // Set by the first push refused for a full application source queue, so
    // the program hears about it once per open period.
    std::atomic<bool> push_backlog_warned{false};
    // Set by the first raw frame send_frame refuses for its size.
    std::atomic<bool> wrong_size_warned{false};
    // Raised by close() before it ends the application source's stream: a
    // push waiting for room gives up instead of waiting for a queue that
    // drains only into the end of stream.
    std::atomic<bool> input_ended{false};
    // Set by close() once the end of the program's input has reached every
    // sink: the files have their end of stream, and no second one would pass.
    std::atomic<bool> input_drained{false};
    DropCountersPtr drops = std::make_shared<DropCounters>();
    std::shared_ptr<RecordingSegments> segments;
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
