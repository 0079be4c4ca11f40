/*
 * Maps one bus event to the controller's action by testing its alternatives in turn; warnings only
 * warn, and an event matching no case does nothing.
 */
#include "engine/stream_decision.hpp"

#include "engine/bus_reader.hpp"

namespace ov::engine {

Action decide(const BusEvent& event, size_t sink_count, bool reconnects) {
    if (std::holds_alternative<bus::EndOfStream>(event)) return act::Finish{};
    if (std::holds_alternative<bus::SourceTimeout>(event)) return act::EndQuietly{};
    if (const auto* warning = std::get_if<bus::Warning>(&event)) return act::Warn{warning->text};
    // Checked before the branch case, so a branch error that is_pipeline_error counts as the whole
    // pipeline's never becomes DropBranch; error_text is then read without a check.
    if (is_pipeline_error(event, sink_count)) {
        const std::string& text = *error_text(event);
        if (reconnects) return act::Rebuild{text};
        return act::Fail{text};
    }
    if (const auto* branch = std::get_if<bus::BranchError>(&event)) return act::DropBranch{branch->index, branch->text};
    return act::Nothing{};
}

}  // namespace ov::engine
