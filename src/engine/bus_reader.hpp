#pragma once

// The bus of a stream's current pipeline has several readers (the supervision
// thread, a reconnection waiting for video, the push methods); each message
// reaches exactly one of them, popped under the pipeline cell lock and tagged
// with the pipeline it came from.

#include "engine/running_stream.hpp"

namespace ov::engine {

// One message popped without waiting and classified; Nothing when there was none.
PipelineEvent pop_bus_event(PipelineCell& cell);

// An Error, or a BranchError that counts as one (a single sink, or an index
// that names no sink of `sink_count`).
bool is_pipeline_error(const BusEvent& event, size_t sink_count);

// The text of an Error or BranchError.
const std::string* error_text(const BusEvent& event);

}  // namespace ov::engine
