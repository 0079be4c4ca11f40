#pragma once

// A recording whose picture changes size mid-stream cannot go on in the same
// MP4 track. The file sink bin holds the video at the first caps of the new
// size and says so on the bus; the controller then finishes the file and the
// recording goes on in its next segment, starting with the held caps and the
// key frame that follows them.

#include <gst/gst.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/stop_signal.hpp"

namespace ov::media {

// Posted by a file sink bin held at a new picture size; field "index" (guint)
// is the sink's index.
inline constexpr const char* kRecordingResizedMessage = "ov-recording-resized";

// Watches the input of the file sink bin `sink_bin` (built by build_sink_bin).
void hold_size_changes(GstElement* sink_bin, size_t index);

// Finishes the file of `sink_bin`, held at a new size, and goes on in
// `location`; the held video goes on in every case. Waits for the old file
// at most 5 s, less when `stop` rises. The text of a failure.
std::optional<std::string> continue_in_next_file(GstElement* sink_bin, const std::string& location,
                                                 const StopSignal& stop);

}  // namespace ov::media
