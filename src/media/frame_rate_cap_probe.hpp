#pragma once

// A frame-rate cap for live streams, on the "sink" pad of a rate converter set
// to drop only: frames over the rate are dropped as they arrive (see
// FrameRateCap), the rest go on at once, and the caps say the asked rate so
// that the converter passes frames straight through and encoders and muxers
// plan with it. The converter alone would hold every frame until the next one
// came, and would fill gaps with repeats.

#include <gst/gst.h>

#include <cstdint>

namespace ov::media {

void cap_frame_rate(GstElement* rate, uint32_t fps);

}  // namespace ov::media
