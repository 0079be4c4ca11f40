#pragma once

// Decoded YUV 4:2:0 frames to packed RGB or BGR with libswscale, straight into
// the memory that becomes the program's frame. videoconvert takes about four
// times as long for this step, and its output would still be copied once more.

#include <gst/video/video.h>

#include <cstdint>

struct SwsContext;

namespace ov::engine {

class RgbFromYuv {
public:
    RgbFromYuv() = default;
    ~RgbFromYuv();
    RgbFromYuv(const RgbFromYuv&) = delete;
    RgbFromYuv& operator=(const RgbFromYuv&) = delete;

    // Whether `info` describes a picture convert() takes.
    static bool takes(const GstVideoInfo& info);

    // Converts the mapped `frame` into `out` (rows `out_stride` bytes apart),
    // reading it with the matrix and range its caps signal. False when
    // libswscale refuses.
    bool convert(const GstVideoFrame& frame, bool bgr, uint8_t* out, int out_stride);

private:
    SwsContext* context_ = nullptr;
};

}  // namespace ov::engine
