/*
 * Helpers for a stream's sinks: printing an SRT sink with its passphrase hidden, normalising a
 * list into a SinkSet, flattening a set back into a list, and checking the rules several sinks
 * must meet together. check_sink_set looks only at the list form, so make_sink_set's collapsing
 * decides what is checked.
 */
#include "core/sink.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/srt_uri.hpp"
#include "core/utf8.hpp"

namespace ov {

std::string describe(const sink::Srt& sink) {
    return fmt::format("Srt {{ uri: {} }}", quote_text(masked_srt_uri(sink.uri)));
}

SinkSet make_sink_set(std::vector<SinkKind> sinks) {
    // An empty list stays a list, so check_sink_set then reports it as empty.
    if (sinks.size() == 1) return SinkSet(std::in_place_index<0>, std::move(sinks.front()));
    return SinkSet(std::in_place_index<1>, std::move(sinks));
}

std::vector<SinkKind> sink_list(const SinkSet& set) {
    if (const auto* single = std::get_if<SinkKind>(&set)) return {*single};
    return std::get<std::vector<SinkKind>>(set);
}

std::optional<std::string> check_sink_set(const SinkSet& set) {
    const auto* list = std::get_if<std::vector<SinkKind>>(&set);
    if (list == nullptr) return std::nullopt;
    if (list->empty()) return "sink list is empty";
    // Counts the list entries holding the alternative whose type the tag has; the tag's value is
    // never read.
    const auto count = [&](auto tag) {
        using Kind = decltype(tag);
        return std::count_if(list->begin(), list->end(),
                             [](const SinkKind& s) { return std::holds_alternative<Kind>(s); });
    };
    const auto apps = count(sink::App{});
    const auto encoded_apps = count(sink::AppEncoded{});
    // Checked before the total, so mixing the two kinds gets its own message rather than the
    // general limit.
    if (apps > 0 && encoded_apps > 0) return "cannot use both Sink::App and Sink::AppEncoded in multi-sink";
    if (apps + encoded_apps > 1) return "at most one Sink::App or Sink::AppEncoded allowed in multi-sink";
    if (count(sink::Display{}) > 1) return "at most one Sink::Display allowed in multi-sink";
    return std::nullopt;
}

}  // namespace ov
