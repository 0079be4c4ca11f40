// The layout of frames pushed into an App source, and the one copy of a
// program's picture (tight rows, padded rows, a strided view) into a pooled
// buffer with GStreamer's row strides.

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/app_frame_layout.hpp"

namespace ov::engine {
namespace {

// Wraps an App source with only its size and format set as a SourceKind; auto_timestamp is turned
// off, so the cases below differ only in size and format.
SourceKind app(uint32_t width, uint32_t height, std::string format) {
    source::App source;
    source.width = width;
    source.height = height;
    source.format = std::move(format);
    source.auto_timestamp = false;
    return source;
}

// The bytes of row `y` of plane 0 as GStreamer lays them out in `buffer`.
std::vector<uint8_t> row_of(GstBuffer* buffer, const AppFrameLayout& layout, size_t y, size_t bytes) {
    // The stride comes from the layout's video info, not from the buffer, so a match also shows
    // that the buffer follows the layout. The row is copied out before unmapping because map.data
    // is only valid while the buffer is mapped.
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&layout.info, 0));
    std::vector<uint8_t> row(map.data + y * stride, map.data + y * stride + bytes);
    gst_buffer_unmap(buffer, &map);
    return row;
}

// A value that depends on row, column and channel (mod 256), so a byte that lands in the wrong
// place shows up as a mismatch.
uint8_t sample(size_t y, size_t x, size_t c) { return static_cast<uint8_t>(y * 7 + x * 3 + c * 11); }

TEST(AppFrameLayout, SizesAndArrayShapes) {
    struct Case {
        uint32_t width, height;
        const char* format;
        size_t tight, padded;
        uint32_t channels;  // 0: bytes only
    };
    // Worked sizes: RGB at 350 wide has 1050-byte rows, which GStreamer pads to 1052, so 31500
    // tight and 31560 padded. GRAY8 at 350 pads 350 to 352, giving 10500 and 10560. I420 and NV12
    // at 320x240 are 1.5 bytes per pixel, so 115200. YUY2 is 2 bytes per pixel, so 153600. A
    // channels value of 0 means the layout has no packed shape.
    const Case cases[] = {
        {350, 30, "RGB", 31500, 31560, 3},  // 1050-byte rows padded to 1052
        {320, 240, "RGB", 230400, 230400, 3},
        {320, 240, "RGBA", 307200, 307200, 4},
        {350, 30, "GRAY8", 10500, 10560, 1},
        {320, 240, "I420", 115200, 115200, 0},
        {320, 240, "NV12", 115200, 115200, 0},
        {320, 240, "YUY2", 153600, 153600, 0},  // chroma shared by two pixels: no (h, w, c) array
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        const auto layout = app_frame_layout(app(c.width, c.height, c.format));
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->tight_size, c.tight);
        EXPECT_EQ(layout->padded_size, c.padded);
        EXPECT_EQ(layout->packed ? layout->packed->channels : 0u, c.channels);
    }
    // An unknown format and a source that is not an App source both give no layout.
    EXPECT_FALSE(app_frame_layout(app(320, 240, "NOSUCHFORMAT")));
    EXPECT_FALSE(app_frame_layout(source::Test{}));
}

TEST(AppFrameLayout, TightPaddedAndStridedPicturesLandInGStreamersRows) {
    constexpr size_t kWidth = 350, kHeight = 30, kChannels = 3;
    const auto layout = app_frame_layout(app(kWidth, kHeight, "RGB"));
    ASSERT_TRUE(layout);
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&layout->info, 0));
    // Three inputs hold the same pixels: tight rows, rows at GStreamer's stride with the gap bytes
    // left zero, and every second pixel of a picture twice as wide.
    std::vector<uint8_t> tight(kWidth * kHeight * kChannels);
    std::vector<uint8_t> padded(layout->padded_size);
    // Every second pixel of a picture twice as wide.
    std::vector<uint8_t> wide(kWidth * 2 * kHeight * kChannels);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            for (size_t c = 0; c < kChannels; ++c) {
                tight[(y * kWidth + x) * kChannels + c] = sample(y, x, c);
                padded[y * stride + x * kChannels + c] = sample(y, x, c);
                wide[(y * kWidth * 2 + x * 2) * kChannels + c] = sample(y, x, c);
            }
        }
    }
    FramePool pool;
    std::vector<gst::BufferPtr> frames;
    frames.push_back(fill_frame(pool, *layout, std::span<const uint8_t>(tight)));
    frames.push_back(fill_frame(pool, *layout, std::span<const uint8_t>(padded)));
    // The view's strides are bytes per row (two pictures' worth of RGB row), bytes per pixel (2 ×
    // 3, which skips every other pixel) and bytes per channel (1). This matches the index formula
    // used to fill `wide`.
    frames.push_back(fill_frame(pool, *layout,
                                PictureView{wide.data(),
                                            {static_cast<ptrdiff_t>(kWidth * 2 * kChannels),
                                             static_cast<ptrdiff_t>(2 * kChannels), 1}}));
    for (const auto& frame : frames) {
        ASSERT_TRUE(frame);
        // Every input gives a buffer of the padded size, and each row's visible bytes must equal
        // the tight row. The padding bytes at the end of each row are not compared.
        EXPECT_EQ(gst_buffer_get_size(frame.get()), layout->padded_size);
        for (size_t y = 0; y < kHeight; ++y) {
            const auto row = row_of(frame.get(), *layout, y, kWidth * kChannels);
            EXPECT_TRUE(std::equal(row.begin(), row.end(), tight.begin() + static_cast<ptrdiff_t>(y * kWidth * kChannels)))
                << "row " << y;
        }
    }
    // Neither size: refused.
    EXPECT_FALSE(fill_frame(pool, *layout, std::span<const uint8_t>(tight).first(tight.size() - 1)));
    // One byte past the padded size is refused as well, so only the two exact sizes are taken.
    std::vector<uint8_t> longer(layout->padded_size + 1);
    EXPECT_FALSE(fill_frame(pool, *layout, std::span<const uint8_t>(longer)));
}

TEST(AppFrameLayout, TightPlanarFramesGetEveryPlanesStride) {
    // 350 wide I420: luma rows of 350 bytes padded to 352, chroma rows of 175 to 176.
    const auto layout = app_frame_layout(app(350, 30, "I420"));
    ASSERT_TRUE(layout);
    // 350 × 30 luma bytes plus two chroma planes of 175 × 15 each: 10500 + 5250 = 15750. The
    // padded size is whatever GStreamer's own video info gives.
    EXPECT_EQ(layout->tight_size, 350u * 30 + 2 * 175u * 15);
    EXPECT_EQ(layout->padded_size, GST_VIDEO_INFO_SIZE(&layout->info));
    std::vector<uint8_t> tight(layout->tight_size);
    // 251 does not divide 350 or 175, so neighbouring rows hold different bytes and a row taken
    // from the wrong offset would not match.
    for (size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<uint8_t>(i % 251);
    FramePool pool;
    const gst::BufferPtr frame = fill_frame(pool, *layout, std::span<const uint8_t>(tight));
    ASSERT_TRUE(frame);
    GstVideoFrame video;
    ASSERT_TRUE(gst_video_frame_map(&video, &layout->info, frame.get(), GST_MAP_READ));
    // `offset` walks through the tight input plane after plane, one row width at a time. The tight
    // input is therefore read as planes placed back to back, with no padding between rows.
    size_t offset = 0;
    const size_t widths[] = {350, 175, 175};
    const size_t heights[] = {30, 15, 15};
    for (guint plane = 0; plane < 3; ++plane) {
        // Plane pointers and strides come from gst_video_frame_map rather than from the test's own
        // arithmetic.
        const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, plane));
        const auto stride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&video, plane));
        for (size_t y = 0; y < heights[plane]; ++y, offset += widths[plane]) {
            EXPECT_TRUE(std::equal(data + y * stride, data + y * stride + widths[plane],
                                   tight.begin() + static_cast<ptrdiff_t>(offset)))
                << "plane " << plane << " row " << y;
        }
    }
    gst_video_frame_unmap(&video);
}

}  // namespace
}  // namespace ov::engine
