#include "engine/bus_reader.hpp"

#include "core/log.hpp"

namespace ov::engine {

PipelineEvent pop_bus_event(PipelineCell& cell) {
    const log::QuietLock lock(cell.mutex);
    PipelineEvent result{cell.generation, bus::Nothing{}};
    if (!cell.pipeline) return result;
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(cell.pipeline.get()));
    if (!bus) return result;
    const gst::MessagePtr message = gst::MessagePtr::take(gst_bus_pop(bus.get()));
    if (message) result.event = classify(message.get(), cell.pipeline.get());
    return result;
}

bool is_pipeline_error(const BusEvent& event, size_t sink_count) {
    if (std::holds_alternative<bus::Error>(event)) return true;
    const auto* branch = std::get_if<bus::BranchError>(&event);
    return branch != nullptr && (sink_count <= 1 || branch->index >= sink_count);
}

const std::string* error_text(const BusEvent& event) {
    if (const auto* error = std::get_if<bus::Error>(&event)) return &error->text;
    if (const auto* branch = std::get_if<bus::BranchError>(&event)) return &branch->text;
    return nullptr;
}

}  // namespace ov::engine
