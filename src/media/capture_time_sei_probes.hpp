#pragma once

// Probes that write each access unit's capture time into the video as an SEI
// message (an ITU-T T.35 metadata OBU in AV1), and read it back in sources
// (layouts: capture_time_sei.hpp, capture_time_obu.hpp).

#include <gst/gst.h>

#include "core/enums.hpp"

namespace ov::media {

// "src" of the parser behind an encoder: each access unit that has a source
// timestamp gets it in a capture-time SEI message before its first slice
// (H.264 and H.265), or in a metadata OBU before its first frame (AV1).
void write_capture_time_sei(GstElement* parser, Codec codec);
// "src" of a source's parser: an access unit without a source timestamp gets
// the one of its capture-time SEI message or metadata OBU, when it has one.
// Install before any fallback stamp on the same pad.
void read_capture_time_sei(GstElement* parser, Codec codec);

}  // namespace ov::media
