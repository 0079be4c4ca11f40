#pragma once

// A media file whose index promises more video than its data holds (a copy
// or a recording cut off) ends like a whole file as far as the demuxer is
// concerned: it stops at the first sample past the end of the data. This
// watch tells the two apart and says so with a warning.

#include <gst/gst.h>

#include <string>

namespace ov::media {

// `file_source`: the element that reads `location` (pulled from by the
// demuxer); `demuxed_video`: the sink pad that takes the file's video out of
// the demuxer. At the end of the video, warns when the demuxer asked for
// bytes past the end of the file after the video began and the video ended
// well before the duration the file states.
void warn_when_cut_short(GstElement* file_source, GstPad* demuxed_video, const std::string& location);

}  // namespace ov::media
