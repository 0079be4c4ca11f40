#pragma once

// A frame-rate cap for live streams, on the "sink" pad of a rate converter:
// each frame over the rate is dropped as it arrives (see FrameRateCap), and
// each other frame goes straight to the converter's "src" pad with its own
// times. The converter only negotiates: upstream may send any rate, and
// encoders and muxers are told the asked one. Left to itself it would hold
// every frame until the next one came, and fill gaps with repeats.

#include <gst/gst.h>

#include <cstdint>

namespace ov::media {

void cap_frame_rate(GstElement* rate, uint32_t fps);

}  // namespace ov::media
