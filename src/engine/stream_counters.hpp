#pragma once

// What a stream has moved so far, for Stream.stats(): counted by pad probes
// on every pipeline of one open period, so the numbers go on across
// reconnections. Atomics, and for the rate buckets one leaf lock held for a
// few instructions: probes on streaming threads write, any thread reads,
// nobody waits for long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <array>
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
    // The same split by what the buffers are: frames (for an RTP sink, the
    // packets that end an access unit, marked so by the payloader) and RTP
    // packets (none for sinks that take frames).
    std::vector<std::atomic<uint64_t>> sink_units;
    std::vector<std::atomic<uint64_t>> sink_rtp_packets;

    // The encoder's output in one-second buckets, so the bitrate can be
    // measured over the last seconds rather than since the stream opened.
    static constexpr int64_t kRateSeconds = 5;
    void add_encoded(uint64_t bytes);
    // Kilobits per second over the last kRateSeconds (fewer just after open),
    // as seen at `now`.
    double encoded_kbps(std::chrono::steady_clock::time_point now) const;

private:
    mutable std::mutex rate_mutex_;  // a leaf lock, held for a few instructions
    std::array<uint64_t, kRateSeconds> rate_bytes_{};
    std::array<int64_t, kRateSeconds> rate_second_{};  // -1: not used yet (set by the constructor)
};

// Counts the buffers of `pipeline` into `counters`: those that leave
// "src_bin" and "encoder", and those that enter every "sink_bin_{i}".
void count_pipeline(GstElement* pipeline, const std::shared_ptr<StreamCounters>& counters);

// The same for the one sink bin of a rebuilt branch.
void count_sink(GstElement* pipeline, size_t index, const std::shared_ptr<StreamCounters>& counters);

}  // namespace ov::engine
