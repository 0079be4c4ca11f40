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
    // Threads that a job starts take this thread's name until they name
    // themselves, and Linux keeps that name for threads that never do. The
    // ones a job starts are all named by whoever starts them: GLib names its
    // pool threads ("pool-…") and GStreamer names each streaming thread after
    // its task as soon as it runs; the WebRTC and clock threads are named at
    // creation. Those are also the only ones that outlive a job, and each
    // belongs to a pipeline that is set to NULL before close() returns, so
    // no thread under this name is left once the controller has joined it.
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
