#pragma once

// The raw video formats a program can exchange frames in (Sink.app,
// Src.app): those a frame can be described in and the converters reach.
// Anything else is refused when the stream opens, with the list, instead of
// failing to link deep inside the pipeline.

#include <optional>
#include <string>

namespace ov {

// Null when `format` is accepted; else the message for the user, which names
// `who` (for example "Sink.app") and lists the accepted formats.
std::optional<std::string> raw_format_problem(const char* who, const std::string& format);

}  // namespace ov
