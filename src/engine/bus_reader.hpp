#pragma once

// What a classified bus event means for the stream's errors.

#include "engine/running_stream.hpp"

namespace ov::engine {

// An Error, or a BranchError that counts as one (a single sink, or an index
// that names no sink of `sink_count`).
bool is_pipeline_error(const BusEvent& event, size_t sink_count);

// The text of an Error or BranchError.
const std::string* error_text(const BusEvent& event);

}  // namespace ov::engine
