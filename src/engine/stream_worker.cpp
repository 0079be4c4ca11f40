#include "engine/stream_worker.hpp"

#include <exception>
#include <utility>

#include "core/stop_signal.hpp"

namespace ov::engine {

StreamWorker::StreamWorker(const gst::MainContext& controller, size_t capacity, std::function<void()> on_results)
    : capacity_(capacity),
      context_(controller),
      arrival_(gst::AttachedSource::on_wake(context_, [on_results = std::move(on_results)] {
          on_results();
          return true;
      })) {
    // Linux gives a new thread its creator's name until it names itself,
    // and keeps that name for a thread that never does, so threads that a
    // job starts could show up as "ov-worker". Those a job starts are named
    // by whoever starts them, first thing they run: GLib's pool threads
    // ("pool-…"), which GStreamer's streaming threads are, and which then
    // take their task's name; the clock and WebRTC threads, named at their
    // creation. Threads that an element starts itself (an encoder's) are
    // started from streaming threads and take their names. All of them
    // belong to a pipeline, and close() sets every pipeline to NULL, which
    // waits for each streaming task to end, so none is still unnamed, nor
    // left, when close() returns. The one thread under this name is this one,
    // and the controller joins it before it ends.
    thread_ = std::thread([this] {
        name_this_thread("ov-worker");
        run();
    });
}

StreamWorker::~StreamWorker() { finish(); }

bool StreamWorker::post(Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (finishing_ || jobs_.size() >= capacity_) return false;
        jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
    return true;
}

void StreamWorker::finish() {
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Detached only after the join: the thread wakes it to the last.
    arrival_.reset();
}

std::deque<StreamWorker::Reply> StreamWorker::take_results() {
    const std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
}

void StreamWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
            // What was queued still runs when finishing: a job may hold a
            // branch taken off the pipeline that only it sets to NULL.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Reply result;
        try {
            result = job();
        } catch (...) {
            // The controller meets the fault as if it had run the job itself.
            result = [fault = std::current_exception()] { std::rethrow_exception(fault); };
        }
        job = nullptr;  // what it held goes before its result is read
        if (!result) continue;
        {
            const std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
        }
        arrival_.wake();
    }
}

}  // namespace ov::engine
