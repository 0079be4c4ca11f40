#pragma once

// Frames that the stream drops by design: the leaky queues of live branches
// (and of the shared encoder) drop the oldest buffer when a sink falls behind,
// and the raw application sink keeps only the newest frame. Counted per stage
// so the program can learn what it lost.

#include <atomic>
#include <cstdint>
#include <memory>

#include <gst/gst.h>

namespace ov::engine {

// Totals since the stream opened, over every pipeline it had. Atomics, read
// without locks.
struct DropCounters {
    std::atomic<uint64_t> live_queues{0};       // buffers the leaky queues dropped
    std::atomic<uint64_t> app_sink_arrived{0};  // frames that reached "appsink"
    std::atomic<uint64_t> app_sink_pulled{0};   // frames the program pulled from it

    // Frames "appsink" replaced by a newer one before the program pulled them
    // (the one it may still hold is not counted).
    uint64_t app_sink_dropped() const;
};

using DropCountersPtr = std::shared_ptr<DropCounters>;

// Counts the drops of every leaky queue and of "appsink" in `pipeline`.
void count_drops(GstElement* pipeline, const DropCountersPtr& counters);

}  // namespace ov::engine
