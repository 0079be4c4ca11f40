#pragma once

// The source that a plain text names: an RTSP URL, "udp://@:PORT" for RTP
// arriving on a port, a directory of images or a media file. How frames()
// reads a path or URL given instead of a Src.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/source.hpp"

namespace ov {

// Image folders are read at this nominal rate: it sets the frames' times only.
inline constexpr uint32_t kImageFolderFps = 30;

// `is_directory`: whether the text names an existing directory. The error is
// the message for the user.
Result<SourceKind, std::string> source_from_location(std::string_view text, bool is_directory);

}  // namespace ov
