#pragma once

// The MP4 muxer counts a video track's time in hundredths of a frame, from the
// frame rate in the caps. A parser that reads a variable-rate H.264 stream
// (our own encoder's, received over RTP) takes the stream's timing units for
// its frame rate: 1000000000/1. A hundred times that does not fit the 32 bits
// the muxer keeps, and what is left (1215752192 a second) makes the track's
// 32-bit duration wrap after 3.5 s: readers then see a file of a fraction of
// a second and skip every frame past it. Such a track counts in 1/90000 s,
// the clock of RTP and MPEG video, instead.

#include <gst/gst.h>

#include <cstdint>

namespace ov::media {

// The time scale of a track whose frame rate is `numerator`/`denominator`,
// or 0 to leave the muxer's own choice (a real frame rate, or none).
uint32_t track_timescale_for(int numerator, int denominator);

// Sets the time scale of the track fed by `muxer_input` (an MP4 muxer's
// request pad) when its caps name no real frame rate.
void keep_track_timescale_in_range(GstPad* muxer_input);

}  // namespace ov::media
