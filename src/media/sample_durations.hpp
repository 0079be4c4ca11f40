#pragma once

// Frames of a variable rate (an application source that gives every frame its
// own time) come without a duration. A muxer works out each sample's duration
// from the time of the next one, which the last sample has not: MP4 stores it
// with no duration and readers skip it. A frame without a duration (or with a
// token one under a millisecond) is given the gap since the frame before it,
// so the last one lasts as long as the one before it did.
//
// GStreamer 1.26's MPEG-TS input now and then hands on a frame with a
// decoding time but no presentation time, which the MP4 muxer refuses with
// "Buffer has no PTS", failing the recording. Such a frame is presented at
// its decoding time, as frames without reordering are.

#include <gst/gst.h>

namespace ov::media {

// Fills in missing durations, and presentation times missing beside a
// decoding time, of the buffers that pass `pad`.
void fill_missing_durations(GstPad* pad);

}  // namespace ov::media
