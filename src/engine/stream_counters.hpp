#pragma once

// What a stream has moved so far, for Stream.stats(): counted by pad probes
// on every pipeline of one open period, so the numbers go on across
// reconnections. Only atomics: probes on streaming threads write, any thread
// reads, nobody waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gst/gst.h>

namespace ov::engine {

struct StreamCounters {
    explicit StreamCounters(size_t sinks);

    const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    std::atomic<uint64_t> reconnections{0};
    std::atomic<uint64_t> source_frames{0};   // buffers that left the source bin
    std::atomic<uint64_t> encoded_frames{0};  // access units that left the shared encoder
    std::vector<std::atomic<uint64_t>> sink_frames;  // buffers that entered each sink, by sink index
};

// Counts the buffers of `pipeline` into `counters`: those that leave
// "src_bin" and "encoder", and those that enter every "sink_bin_{i}".
void count_pipeline(GstElement* pipeline, const std::shared_ptr<StreamCounters>& counters);

// The same for the one sink bin of a rebuilt branch.
void count_sink(GstElement* pipeline, size_t index, const std::shared_ptr<StreamCounters>& counters);

}  // namespace ov::engine
