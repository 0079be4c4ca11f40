#pragma once

// Frames that the stream drops by design: the leaky queues of live branches
// (and of the shared encoder) drop the oldest buffer when a sink falls behind,
// the raw application sink keeps only the newest frame, and an image folder
// skips files that are not whole images. Counted per stage
// so the program can learn what it lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gst/gst.h>

namespace ov::engine {

// Totals since the stream opened, over every pipeline it had. Read without
// waiting on the stream.
struct DropCounters {
    std::atomic<uint64_t> live_queues{0};  // buffers the leaky queues dropped
    std::atomic<uint64_t> bad_images{0};   // files of an image folder skipped as damaged

    // `count` frames reached "appsink", `newest` the last of them.
    void note_app_sink_arrivals(const GstBuffer* newest, uint64_t count);
    // The program pulled `buffer` from "appsink".
    void note_app_sink_pulled(const GstBuffer* buffer);

    // Frames "appsink" replaced by a newer one before the program pulled them.
    // The sink keeps only the newest frame, so all it can still hold is the
    // newest arrival, and only while that has not been pulled; at the end of
    // a stream read to its end nothing is held back.
    uint64_t app_sink_dropped() const;

private:
    // Guards the four fields below; a leaf lock, taken for a few instructions
    // by the streaming thread, the puller and stats().
    mutable std::mutex app_sink_mutex_;
    uint64_t arrived_ = 0;
    uint64_t pulled_ = 0;
    // Compared, never dereferenced: a frame the sink still holds is alive, so
    // no other frame can have its address.
    const GstBuffer* newest_ = nullptr;
    bool newest_pulled_ = false;
};

using DropCountersPtr = std::shared_ptr<DropCounters>;

// Counts the drops of every leaky queue, of "appsink" and of the image
// folder source in `pipeline`.
void count_drops(GstElement* pipeline, const DropCountersPtr& counters);

}  // namespace ov::engine
