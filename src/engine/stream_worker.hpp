#pragma once

// The worker of an open stream: one thread ("ov-worker") that runs the
// stream's blocking jobs (retiring and building a pipeline, waiting for its
// first video, finishing a dropped branch's file, a branch rebuild attempt
// with its WHIP negotiation) one at a time, in the order they were given.
// Each job hands back what the controller does with its result; those come
// back on the controller's context, so the controller goes on reading bus
// messages and running its timers while a job runs. The controller owns the
// worker and joins it before it ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "gst/main_context.hpp"

namespace ov::engine {

class StreamWorker {
public:
    // What the controller does with a job's result, on its own thread.
    using Reply = std::function<void()>;
    using Job = std::function<Reply()>;

    // `capacity`: the most jobs waiting at once; the controller gives at
    // most one per branch and one for the whole pipeline. `on_results` is
    // called on the controller's context whenever results wait.
    StreamWorker(const gst::MainContext& controller, size_t capacity, std::function<void()> on_results);
    ~StreamWorker();  // finish()es
    StreamWorker(const StreamWorker&) = delete;
    StreamWorker& operator=(const StreamWorker&) = delete;

    // False when the queue is full or the worker has finished.
    bool post(Job job);
    // Runs what is queued (jobs look at the stop signal themselves and end
    // soon once it is raised), then joins the thread. The results that the
    // controller has not taken yet stay for take_results().
    void finish();
    // The results handed back since the last call; on the controller's thread.
    std::deque<Reply> take_results();

private:
    void run();

    std::mutex mutex_;  // protects jobs_, results_, finishing_; a leaf lock
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::deque<Reply> results_;
    size_t capacity_;
    bool finishing_ = false;
    gst::MainContext context_;
    gst::AttachedSource arrival_;  // woken for each result; lives on the controller's context
    std::thread thread_;
};

}  // namespace ov::engine
