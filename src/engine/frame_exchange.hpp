#pragma once

// Frames pushed into "appsrc" and pulled from "appsink"/"appsink_encoded" of a
// stream's current pipeline, as its pipeline cell publishes them, so they
// follow a rebuilt pipeline.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/running_stream.hpp"

namespace ov::engine {

enum class PushKind { Frame, Encoded };
enum class PushOutcome { Accepted, Refused };

// Copies `data` into a buffer with the timestamps of its kind and pushes it.
// The bus is the controller's: a failure reaches the caller as a refusal,
// and the reconnection it starts as the stream's `reconnecting` flag. Call
// with the stream's running slot held.
PushOutcome push(RunningStream& stream, std::span<const uint8_t> data, std::optional<uint64_t> timestamp_ns,
                 PushKind kind);

enum class OfferOutcome { Accepted, Full, Refused, NoAppSource, NotRunning };

// One attempt of a push that waits for room: pushes `buffer` (taking it) with
// the timestamps of its kind unless the application source's queue is full
// or not running, in which case `buffer` stays with the caller for the next
// attempt; a refused buffer is gone (GStreamer takes it either way). Call
// with the stream's running slot held.
OfferOutcome offer(RunningStream& stream, gst::BufferPtr& buffer, std::optional<uint64_t> timestamp_ns,
                   PushKind kind);

// Waits up to `timeout_ns` for a sample of the named application sink; empty
// on time-out, end of stream, a stop request or when there is no such sink.
// While a reconnection replaces the pipeline it waits for the new sink.
gst::SamplePtr pull_sample(RunningStream& stream, const char* sink_name, uint64_t timeout_ns);

// Where one plane of a raw frame lies in the buffer's bytes: its first byte,
// the bytes from one row to the next, and its size in samples of its first
// component (chroma planes are smaller than the picture).
struct PlaneLayout {
    uint64_t offset;
    int32_t stride;
    uint32_t width;
    uint32_t height;
};

struct RawFrameInfo {
    GstBuffer* buffer;  // owned by the sample
    uint32_t width;
    uint32_t height;
    std::string format;
    std::optional<uint64_t> timestamp_ns;
    std::vector<PlaneLayout> planes;
};
// Raw video description of a sample; empty when the caps are not raw video.
std::optional<RawFrameInfo> raw_frame_info(GstSample* sample);

}  // namespace ov::engine
