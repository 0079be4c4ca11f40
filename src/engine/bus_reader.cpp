/*
 * Reads classified bus events for the stream's error handling: whether one fails the whole
 * pipeline, and its text.
 */
#include "engine/bus_reader.hpp"

#include "core/log.hpp"

namespace ov::engine {

bool is_pipeline_error(const BusEvent& event, size_t sink_count) {
    if (std::holds_alternative<bus::Error>(event)) return true;
    const auto* branch = std::get_if<bus::BranchError>(&event);
    // A branch error counts when there is at most one sink or its index names none; index 3 with 3
    // sinks counts.
    return branch != nullptr && (sink_count <= 1 || branch->index >= sink_count);
}

const std::string* error_text(const BusEvent& event) {
    if (const auto* error = std::get_if<bus::Error>(&event)) return &error->text;
    if (const auto* branch = std::get_if<bus::BranchError>(&event)) return &branch->text;
    return nullptr;
}

}  // namespace ov::engine
