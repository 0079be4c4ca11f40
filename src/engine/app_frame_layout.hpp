#pragma once

// What a raw frame pushed into an App source must look like, and the one copy
// of the program's picture into a pooled buffer with GStreamer's own row
// strides. Programs hold pictures with tight rows (numpy, OpenCV), GStreamer
// pads every row to 4 bytes: both are taken, and array views with any strides.

#include <gst/video/video.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/source.hpp"
#include "engine/frame_pool.hpp"
#include "gst/handle.hpp"

namespace ov::engine {

// Formats whose picture is one plane of whole samples, every pixel with all
// its components: these can be given as an array (height, width, channels).
struct PackedSamples {
    uint32_t channels;
    uint32_t sample_bytes;  // 1 (uint8) or 2 (uint16)
    bool big_endian;        // of 16-bit samples
};

struct AppFrameLayout {
    GstVideoInfo info;   // GStreamer's layout: padded rows, planes at their offsets
    size_t tight_size;   // every plane's rows without padding, back to back
    size_t padded_size;  // GStreamer's own size of the frame
    std::optional<PackedSamples> packed;

    uint32_t width() const { return static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info)); }
    uint32_t height() const { return static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)); }
};

// The layout of the frames of an App source; empty for other sources and for
// formats GStreamer does not know.
std::optional<AppFrameLayout> app_frame_layout(const SourceKind& source);

// A picture in the program's memory with the layout's packed shape (height,
// width, channels), each step given in bytes as an array view states it.
struct PictureView {
    const uint8_t* data;
    std::array<ptrdiff_t, 3> strides;  // from one row, pixel, channel to the next
};

// A frame copied from bytes of the tight or the padded size; empty for any
// other size.
gst::BufferPtr fill_frame(FramePool& pool, const AppFrameLayout& layout, std::span<const uint8_t> bytes);
// A frame copied from an array view of a packed format.
gst::BufferPtr fill_frame(FramePool& pool, const AppFrameLayout& layout, const PictureView& picture);

}  // namespace ov::engine
