#pragma once

// The open/close state of one stream, without Python: the running slot, the
// thread slot, starting and stopping a pipeline with its supervision thread.
// The Python layer calls these with the interpreter lock released wherever a
// call may wait.

#include <chrono>
#include <optional>
#include <memory>
#include <mutex>

#include "core/options.hpp"
#include "core/result.hpp"
#include "core/sink.hpp"
#include "core/source.hpp"
#include "core/stream_error.hpp"
#include "engine/running_stream.hpp"
#include "engine/controller.hpp"

namespace ov::engine {

class StreamCore {
public:
    StreamCore(SourceKind source, SinkSet sinks, StreamOptions options);

    const SourceKind& source() const { return source_; }
    const SinkSet& sinks() const { return sinks_; }
    const StreamOptions& options() const { return options_; }

    // A stream that was started but not yet installed in the slots.
    struct Started {
        RunningStreamPtr stream;
        std::unique_ptr<StreamController> thread;
    };

    bool is_open();
    // Checks the sinks, initialises GStreamer, builds and plays the pipeline
    // and starts its supervision. May take seconds.
    Result<Started, StreamError> start(const PipelineConfig& config);
    // Stores a started stream. When another open() won the race, the started
    // one is handed back: the caller stops it with discard(), outside the
    // interpreter lock.
    std::optional<Started> install(Started started);
    static void discard(Started started);

    // The current open period, or null when closed.
    RunningStreamPtr running();
    // Empties the running slot (the stream counts as closed from here on).
    RunningStreamPtr take_running();
    // The counters of the last open period, kept when it closed so a closed
    // stream still tells what it moved; none before the first close.
    struct ClosedCounters {
        std::shared_ptr<StreamCounters> counters;
        DropCountersPtr drops;
        ByteCounter encoded_bytes;
        uint32_t bitrate = 0;
        std::chrono::steady_clock::time_point closed;
    };
    std::optional<ClosedCounters> closed_counters();
    // Takes the controller out of its slot; null when there is none, or,
    // with `owner`, when the slot holds another open period's controller (an
    // open() on another thread has installed its own since `owner` was taken
    // out of the running slot).
    std::unique_ptr<StreamController> take_thread(const RunningStream* owner = nullptr);
    // No thread, or its thread has ended.
    bool thread_finished();

    // Ends the input of a stream the program feeds and lets what encoders and
    // decoders hold back reach the sinks (see drain_app_input). May take seconds.
    void drain_input(RunningStream& stream);
    // Lets file sinks finish (end-of-stream, waiting while messages come at
    // least every 5 s), then sets the pipeline to NULL and joins the stream's
    // watching threads. A file that could not be finished, or an error while
    // finishing, is reported, naming the files. Call without the interpreter lock.
    static std::optional<StreamError> shut_down(RunningStream& stream);
    // After a failure: gives the files an end of stream of their own (bounded
    // wait), then sets the pipeline to NULL and joins the watching threads.
    // Call without the interpreter lock.
    static void stop(RunningStream& stream);

    // Raises the stop signal and joins the stream's watching threads.
    static void end_threads(RunningStream& stream);

    // The running slot, held by the push methods for a whole push.
    //
    // Lock order of a stream, the interpreter lock included:
    //
    //   interpreter lock -> (released) -> running slot -> thread slot
    //   running slot -> pipeline cell -> (GStreamer's own locks)
    //
    // The Python layer takes these only with the interpreter lock released
    // (py::without_gil, py::GilRelease). The running slot and the pipeline
    // cell are taken as log::QuietLock: what a thread logs while holding
    // them is written to Python only once it has let them go, so no thread
    // waits for the interpreter lock while it holds an engine lock. Threads
    // that hold neither (GStreamer's streaming threads) log directly.
    std::mutex& running_mutex() { return running_mutex_; }
    RunningStreamPtr& running_locked() { return running_; }

private:
    SourceKind source_;
    SinkSet sinks_;
    StreamOptions options_;
    std::mutex running_mutex_;  // protects running_; order: before thread_mutex_ and any pipeline cell
    RunningStreamPtr running_;
    std::optional<ClosedCounters> closed_;  // protected by running_mutex_
    std::mutex thread_mutex_;  // protects thread_
    std::unique_ptr<StreamController> thread_;
};

}  // namespace ov::engine
