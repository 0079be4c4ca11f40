#pragma once

// H.264 and H.265 streams that do not say which YUV matrix they use: read them
// with BT.601, as libavcodec/libswscale based readers do (ffmpeg, PyAV,
// OpenCV), instead of GStreamer's guess by picture size (BT.709 for HD).
// Files made by ffmpeg from RGB pictures without colour tags were converted
// with BT.601; read with BT.709 their colours shift (a mean error of about 9
// levels per channel on a 720p test pattern, against 0.4 with BT.601).
// Streams that carry their colorimetry keep it.

#include <gst/gst.h>

namespace ov::media {

// On every H.264/H.265 video decoder inside `bin`, however deep: decoded caps
// without a colorimetry get "bt601".
void read_untagged_video_as_bt601(GstElement* bin);

}  // namespace ov::media
