#pragma once

// A buffer mapped for reading for the lifetime of the object.

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <span>

namespace ov::gst {

class MappedBuffer {
public:
    explicit MappedBuffer(GstBuffer* buffer) : buffer_(buffer) { mapped_ = gst_buffer_map(buffer, &info_, GST_MAP_READ); }
    ~MappedBuffer() {
        if (mapped_) gst_buffer_unmap(buffer_, &info_);
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    bool ok() const { return mapped_; }
    std::span<const uint8_t> bytes() const { return {info_.data, info_.size}; }

private:
    GstBuffer* buffer_;
    GstMapInfo info_{};
    bool mapped_ = false;
};

// A video frame mapped for reading for the lifetime of the object.
class MappedVideoFrame {
public:
    MappedVideoFrame(GstVideoInfo info, GstBuffer* buffer) : info_(info) {
        mapped_ = gst_video_frame_map(&frame_, &info_, buffer, GST_MAP_READ);
    }
    ~MappedVideoFrame() {
        if (mapped_) gst_video_frame_unmap(&frame_);
    }
    MappedVideoFrame(const MappedVideoFrame&) = delete;
    MappedVideoFrame& operator=(const MappedVideoFrame&) = delete;

    bool ok() const { return mapped_; }
    const GstVideoFrame& frame() const { return frame_; }

private:
    GstVideoInfo info_;
    GstVideoFrame frame_{};
    bool mapped_ = false;
};

}  // namespace ov::gst
