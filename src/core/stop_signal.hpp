#pragma once

// How the threads of one open stream learn that it closes. Waiting is waiting
// on the signal, never sleeping, so every wait of ours ends as soon as close()
// (or Ctrl+C in run()) raises it; and the threads that outlive a call are kept
// here so that close() can join them before it returns.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace ov {

// Names the calling thread (at most 15 characters are kept).
inline void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

class StopSignal {
public:
    bool load() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Raising it wakes every waiter; lowering it is only for a stream that is
    // made again.
    void store(bool stopped) {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = stopped;
        }
        if (!stopped) return;
        changed_.notify_all();
        const std::lock_guard lock(wakers_mutex_);
        for (const auto& [id, wake] : wakers_) wake();
    }
    // Calls `wake` each time the signal is raised, until remove_waker(id),
    // for waits that are not on this signal's condition (a main loop). `wake`
    // runs on the raising thread and takes at most a leaf lock that its waiter
    // never holds while adding or removing a waker.
    uint64_t add_waker(std::function<void()> wake) const {
        const std::lock_guard lock(wakers_mutex_);
        wakers_.emplace_back(++last_waker_, std::move(wake));
        return last_waker_;
    }
    // After it returns, the waker is not running and will not run again.
    void remove_waker(uint64_t id) const {
        const std::lock_guard lock(wakers_mutex_);
        std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
    }
    // Waits up to `duration`; true when the signal was raised (before or during the wait).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> duration) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, duration, [this] { return stopped_; });
    }

private:
    mutable std::mutex mutex_;  // protects stopped_; a leaf lock, held for no call out
    mutable std::condition_variable changed_;
    bool stopped_ = false;
    // Protects wakers_ and last_waker_, and is held while they run, so that
    // removing one waits for a call in progress; taken after mutex_ is released.
    mutable std::mutex wakers_mutex_;
    mutable std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
    mutable uint64_t last_waker_ = 0;
};

// A waker for the length of one wait.
class ScopedWaker {
public:
    ScopedWaker(const StopSignal& stop, std::function<void()> wake) : stop_(stop), id_(stop.add_waker(std::move(wake))) {}
    ScopedWaker(const ScopedWaker&) = delete;
    ScopedWaker& operator=(const ScopedWaker&) = delete;
    ~ScopedWaker() { stop_.remove_waker(id_); }

private:
    const StopSignal& stop_;
    uint64_t id_;
};

// Threads that watch one open stream. Each must end soon after the stop
// signal is raised: join_all() waits for them.
class StreamThreads {
public:
    StreamThreads() = default;
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    ~StreamThreads() { join_all(); }

    // `name` is the thread's name for ps and debuggers: "ov-" and what it
    // does, at most 15 characters.
    void start(const char* name, std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([name, body = std::move(body), done] {
            name_this_thread(name);
            body();
            done->store(true);
        });
        std::vector<Entry> finished;
        {
            const std::lock_guard lock(mutex_);
            // Threads of pipelines replaced by a reconnection end on their own; collect them here.
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->done->load()) {
                    finished.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
            entries_.push_back(Entry{std::move(thread), std::move(done)});
        }
        for (auto& entry : finished) join(entry);
    }

    // Call without any lock that a stream thread may take, and without the
    // interpreter lock (they log).
    void join_all() {
        joining_->store(true);
        std::vector<Entry> entries;
        {
            const std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& entry : entries) join(entry);
    }

    // Raised when join_all() begins: the stream's pipeline has been brought
    // down by then, for threads that finish their work only after that.
    std::shared_ptr<const StopSignal> joining() const { return joining_; }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    static void join(Entry& entry) {
        if (!entry.thread.joinable()) return;
        // A thread never joins itself (a rebuild that replaced its own pipeline).
        if (entry.thread.get_id() == std::this_thread::get_id()) {
            entry.thread.detach();
        } else {
            entry.thread.join();
        }
    }

    std::mutex mutex_;  // protects entries_; never held while joining
    std::vector<Entry> entries_;
    std::shared_ptr<StopSignal> joining_ = std::make_shared<StopSignal>();
};

// Periodic checks of an open stream, run by its controller's loop instead of
// a thread each.
class StreamTimers {
public:
    virtual ~StreamTimers() = default;
    // Calls `tick` every `period` from the controller's thread until it
    // returns false or the stream's controller has ended.
    virtual void every(std::chrono::milliseconds period, std::function<bool()> tick) = 0;
};

// What every thread of an open stream shares.
struct StreamLife {
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::shared_ptr<StreamThreads> threads = std::make_shared<StreamThreads>();
    std::shared_ptr<StreamTimers> timers;  // none: nothing periodic is watched
};

}  // namespace ov
