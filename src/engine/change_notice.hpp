#pragma once

// Wakes the threads that wait for the state of an open stream to move on: a
// pipeline swapped in, a repair begun or ended, the controller finished, end
// of stream at a sink, a pull ended, the stop signal. A waiter reads the count
// first, then checks what it waits for, then waits for a count past the one it
// read, so a change between its check and its wait is never missed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ov::engine {

class ChangeNotice {
public:
    using Clock = std::chrono::steady_clock;

    uint64_t count() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    void notify() {
        {
            const std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // True when something changed after `seen` was read; false at `deadline`.
    bool wait_past(uint64_t seen, Clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return count_ != seen; });
    }

private:
    mutable std::mutex mutex_;  // protects count_; a leaf lock, held for no call out
    mutable std::condition_variable changed_;
    uint64_t count_ = 0;
};

}  // namespace ov::engine
