#pragma once

// Encoders that cannot take a variable frame rate. An application source says
// "framerate=0/1" (each frame has its own time); x265enc refuses to start on
// it. Such an encoder is told a nominal rate instead: timestamps still pass
// through unchanged, and only its rate control plans with the nominal rate.

#include <gst/gst.h>

namespace ov::media {

inline constexpr int kNominalFramesPerSecond = 30;

// Rewrites every caps event reaching `encoder` whose frame rate is variable
// (0/1) or missing to kNominalFramesPerSecond. Fixed rates pass unchanged.
void give_nominal_frame_rate(GstElement* encoder);

}  // namespace ov::media
