/*
 * Works out, for an App source's declared format and size, the padded layout GStreamer uses plus
 * the tight and array-shaped forms a program may push, then copies such input into a pooled
 * buffer. app_frame_layout computes the sizes and packed shape once. Each fill_frame call checks
 * its input against them: bytes of the padded size are copied whole; anything else goes through
 * MappedFrame, which maps a pool buffer so rows, pixels or samples land at GStreamer's strides.
 * The helpers derive per-plane row widths and row counts from GstVideoInfo.
 */
#include "engine/app_frame_layout.hpp"

#include <cstring>

namespace ov::engine {
namespace {

// Bytes of one row of `plane` without padding; 0 when rows are not whole
// bytes of whole pixels (tiled and bit-packed formats).
size_t tight_row_bytes(const GstVideoInfo& info, guint plane) {
    const GstVideoFormatInfo* format = info.finfo;
    // Tiled and palette formats get no tight form, so their frames are accepted only at the padded
    // size.
    if (GST_VIDEO_FORMAT_INFO_IS_TILED(format) || GST_VIDEO_FORMAT_INFO_HAS_PALETTE(format)) return 0;
    for (guint component = 0; component < GST_VIDEO_INFO_N_COMPONENTS(&info); ++component) {
        // The first component in the plane sets its width; for NV12 at 640×480, plane 1's U is 320
        // wide with pixel stride 2, giving 640 bytes that already span the interleaved V.
        if (static_cast<guint>(GST_VIDEO_INFO_COMP_PLANE(&info, component)) != plane) continue;
        const int pixel_stride = GST_VIDEO_INFO_COMP_PSTRIDE(&info, component);
        // A non-positive pixel stride gives no whole-byte row width, so the plane has no tight
        // form.
        if (pixel_stride <= 0) return 0;
        return static_cast<size_t>(GST_VIDEO_INFO_COMP_WIDTH(&info, component)) * static_cast<size_t>(pixel_stride);
    }
    return 0;
}

size_t plane_rows(const GstVideoInfo& info, guint plane) {
    for (guint component = 0; component < GST_VIDEO_INFO_N_COMPONENTS(&info); ++component) {
        if (static_cast<guint>(GST_VIDEO_INFO_COMP_PLANE(&info, component)) == plane) {
            // Plane rows follow the component's subsampled height; for I420 at 640×480 the chroma
            // planes have 240.
            return static_cast<size_t>(GST_VIDEO_INFO_COMP_HEIGHT(&info, component));
        }
    }
    return 0;
}

// 0 when some plane has no tight form: only the padded size is taken then.
size_t tight_size(const GstVideoInfo& info) {
    // For RGB at 640×480: one plane of 1920-byte rows times 480 gives 921600, the same as the
    // padded size because 1920 is already a multiple of 4.
    size_t total = 0;
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&info); ++plane) {
        const size_t row = tight_row_bytes(info, plane);
        // The tight bytes are planes back to back, so one plane without a tight form removes it
        // for the whole frame.
        if (row == 0) return 0;
        total += row * plane_rows(info, plane);
    }
    return total;
}

std::optional<PackedSamples> packed_samples(const GstVideoInfo& info) {
    const GstVideoFormatInfo* format = info.finfo;
    // Only one plane of a simple, untiled, unpaletted format can be read as a (height, width,
    // channels) array.
    if (GST_VIDEO_INFO_N_PLANES(&info) != 1 || GST_VIDEO_FORMAT_INFO_IS_COMPLEX(format) ||
        GST_VIDEO_FORMAT_INFO_IS_TILED(format) || GST_VIDEO_FORMAT_INFO_HAS_PALETTE(format)) {
        return std::nullopt;
    }
    const guint depth = GST_VIDEO_FORMAT_INFO_DEPTH(format, 0);
    // Samples must be 8 or 16 bits so that each maps to uint8 or uint16.
    if (depth != 8 && depth != 16) return std::nullopt;
    for (guint component = 0; component < GST_VIDEO_INFO_N_COMPONENTS(&info); ++component) {
        // Every component must share that depth, start at bit 0 and be unsubsampled, so each pixel
        // holds one whole sample of each.
        if (GST_VIDEO_FORMAT_INFO_DEPTH(format, component) != depth ||
            GST_VIDEO_FORMAT_INFO_SHIFT(format, component) != 0 || GST_VIDEO_FORMAT_INFO_W_SUB(format, component) != 0 ||
            GST_VIDEO_FORMAT_INFO_H_SUB(format, component) != 0) {
            return std::nullopt;
        }
    }
    const uint32_t sample_bytes = depth / 8;
    const int pixel_stride = GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
    // The pixel stride must be whole samples, and channels counts them, padding included: RGBx has
    // a pixel stride of 4 with 1-byte samples, so it gets 4 channels.
    if (pixel_stride <= 0 || pixel_stride % static_cast<int>(sample_bytes) != 0) return std::nullopt;
    // big_endian is the inverse of the format's little-endian flag and only matters for 16-bit
    // samples.
    return PackedSamples{static_cast<uint32_t>(pixel_stride) / sample_bytes, sample_bytes,
                         !GST_VIDEO_FORMAT_INFO_IS_LE(format)};
}

// Maps a fresh buffer of the layout's size with GStreamer's plane offsets and
// strides; the pool's buffers carry no video meta, so those are the info's.
class MappedFrame {
public:
    // The buffer has the padded size the info describes; a failed acquire leaves the frame
    // unmapped, so ok() is false.
    MappedFrame(FramePool& pool, const AppFrameLayout& layout) : buffer_(pool.acquire(layout.padded_size)) {
        if (buffer_) mapped_ = gst_video_frame_map(&frame_, &layout.info, buffer_.get(), GST_MAP_WRITE);
    }
    ~MappedFrame() {
        // Unmaps only if finish() has not, so an early return still releases the mapping.
        if (mapped_) gst_video_frame_unmap(&frame_);
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool ok() const { return mapped_; }
    uint8_t* plane(guint index) { return static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, index)); }
    size_t stride(guint index) const { return static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, index)); }
    // Unmaps first: the buffer is handed on only once the copy is complete.
    gst::BufferPtr finish() {
        if (mapped_) gst_video_frame_unmap(&frame_);
        mapped_ = false;
        // Moving out leaves buffer_ empty, so the MappedFrame owns nothing afterwards.
        return std::move(buffer_);
    }

private:
    gst::BufferPtr buffer_;
    GstVideoFrame frame_{};
    bool mapped_ = false;
};

}  // namespace

std::optional<AppFrameLayout> app_frame_layout(const SourceKind& source) {
    const auto* app = std::get_if<source::App>(&source);
    // Only App sources have a layout.
    if (app == nullptr) return std::nullopt;
    const GstVideoFormat format = gst_video_format_from_string(app->format.c_str());
    AppFrameLayout layout{};
    // An unknown format name, or a size GStreamer rejects, yields no layout.
    if (format == GST_VIDEO_FORMAT_UNKNOWN ||
        !gst_video_info_set_format(&layout.info, format, app->width, app->height)) {
        return std::nullopt;
    }
    // GST_VIDEO_INFO_SIZE includes GStreamer's row padding and plane offsets.
    layout.padded_size = GST_VIDEO_INFO_SIZE(&layout.info);
    layout.tight_size = tight_size(layout.info);
    layout.packed = packed_samples(layout.info);
    return layout;
}

gst::BufferPtr fill_frame(FramePool& pool, const AppFrameLayout& layout, std::span<const uint8_t> bytes) {
    // Padded is tested first, so when the tight and padded sizes are equal (rows already 4-byte
    // aligned) the bytes are copied whole.
    const bool padded = bytes.size() == layout.padded_size;
    // A size that matches neither form, or a tight match when tight_size is 0, gives an empty
    // buffer.
    if (!padded && (layout.tight_size == 0 || bytes.size() != layout.tight_size)) return {};
    if (padded) return pool.copy(bytes);
    MappedFrame frame(pool, layout);
    if (!frame.ok()) return {};
    const uint8_t* from = bytes.data();
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&layout.info); ++plane) {
        const size_t row = tight_row_bytes(layout.info, plane);
        const size_t rows = plane_rows(layout.info, plane);
        uint8_t* to = frame.plane(plane);
        // The source advances by the tight row while each destination row starts at the stride;
        // RGB at width 641 copies 1923 bytes into rows 1924 apart.
        for (size_t index = 0; index < rows; ++index, from += row) std::memcpy(to + index * frame.stride(plane), from, row);
    }
    return frame.finish();
}

gst::BufferPtr fill_frame(FramePool& pool, const AppFrameLayout& layout, const PictureView& picture) {
    // Only packed formats can be taken as an array view.
    if (!layout.packed) return {};
    MappedFrame frame(pool, layout);
    if (!frame.ok()) return {};
    const size_t sample = layout.packed->sample_bytes;
    const size_t channels = layout.packed->channels;
    const size_t width = layout.width();
    const auto [row_step, pixel_step, channel_step] = picture.strides;
    // tight_pixels means a pixel's channels are adjacent samples; tight_row adds that pixels are
    // adjacent, so a whole row is one memcpy.
    const bool tight_pixels = channel_step == static_cast<ptrdiff_t>(sample);
    const bool tight_row = tight_pixels && pixel_step == static_cast<ptrdiff_t>(sample * channels);
    uint8_t* to_plane = frame.plane(0);
    for (size_t y = 0; y < layout.height(); ++y) {
        // Strides are signed, so a view with a negative row step walks its rows backwards from
        // data.
        const uint8_t* from = picture.data + static_cast<ptrdiff_t>(y) * row_step;
        uint8_t* to = to_plane + y * frame.stride(0);
        if (tight_row) {
            std::memcpy(to, from, width * channels * sample);
            continue;
        }
        // When the row is not tight, each pixel is copied whole if its channels are contiguous,
        // and sample by sample at channel_step otherwise.
        for (size_t x = 0; x < width; ++x, from += pixel_step) {
            if (tight_pixels) {
                std::memcpy(to, from, channels * sample);
                to += channels * sample;
                continue;
            }
            for (size_t c = 0; c < channels; ++c, to += sample) std::memcpy(to, from + static_cast<ptrdiff_t>(c) * channel_step, sample);
        }
    }
    // finish unmaps before the buffer leaves, so the copy is complete when it is pushed.
    return frame.finish();
}

}  // namespace ov::engine
