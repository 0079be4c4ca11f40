#pragma once

// Building and starting a stream's pipeline on a thread of its own, so that
// the caller can wait for it in steps and give up on Ctrl+C. A source that
// blocks in the kernel while it starts (a file that is a FIFO without a
// writer) is released on interrupt.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/stream_core.hpp"

namespace ov::engine {

class StartJob {
public:
    using Outcome = Result<StreamCore::Started, StreamError>;

    // `core` must outlive the job; the job reads only its descriptors.
    StartJob(StreamCore& core, PipelineConfig config);
    ~StartJob();  // joins the thread
    StartJob(const StartJob&) = delete;
    StartJob& operator=(const StartJob&) = delete;

    // Waits up to `duration`; true once the start has finished.
    bool wait_for(std::chrono::milliseconds duration);
    // Frees a start that blocks in the kernel, so that it finishes soon (with
    // an error or a pipeline to discard).
    void interrupt();
    // Waits for the start and hands over its outcome (once).
    Outcome take();

private:
    StreamCore& core_;
    std::mutex mutex_;  // protects outcome_; a leaf lock
    std::condition_variable finished_;
    std::optional<Outcome> outcome_;
    std::thread thread_;
};

}  // namespace ov::engine
