/*
 * Keeps the per-stream pipeline cell and the file names of recordings. PipelineCell::hold swaps in
 * a new pipeline, looks up its named app elements, and hooks the application source so each
 * outgoing buffer wakes anything waiting on the shared change notice. RecordingSegments starts
 * each file sink at its given location, and advance moves a sink that already wrote data to the
 * first unused numbered name beside it.
 */
#include "engine/running_stream.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "gst/element.hpp"

namespace ov::engine {
namespace {

bool holds_data(const std::string& location) {
    std::error_code error;
    // A missing or unreadable file gives an error and so counts as holding no data.
    const auto size = std::filesystem::file_size(location, error);
    return !error && size > 0;
}

// "rec.mp4" -> "rec.<n>.mp4", the first n from 1 that names no file.
std::string next_free_location(const std::string& location) {
    const std::filesystem::path path(location);
    // For "dir/rec.mp4" the stem is "dir/rec" and the extension ".mp4", so the first candidate is
    // "dir/rec.1.mp4"; a name without an extension gives "rec.1".
    const std::filesystem::path stem = path.parent_path() / path.stem();
    const std::string extension = path.extension().string();
    for (uint64_t n = 1;; ++n) {
        std::string candidate = fmt::format("{}.{}{}", stem.string(), n, extension);
        // A dangling link counts as taken: following it could overwrite another file.
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored))) return candidate;
    }
}

}  // namespace

namespace {

// Tells `changes` of every buffer that leaves the application source: a push
// waiting for room in its queue then looks again.
void notify_on_room(GstElement* app_source, const std::shared_ptr<ChangeNotice>& changes) {
    // Without an application source pad no probe is added, and pushes are not woken by outgoing
    // buffers.
    const gst::PadPtr pad = gst::static_pad(app_source, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            static_cast<std::shared_ptr<ChangeNotice>*>(data)->get()->notify();
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<ChangeNotice>(changes),
        [](gpointer data) { delete static_cast<std::shared_ptr<ChangeNotice>*>(data); });
}

}  // namespace

gst::ElementPtr PipelineCell::hold(gst::ElementPtr next) {
    const auto part = [&next](const char* name) {
        // A pipeline lacking one of these names leaves that part empty; an empty `next` empties
        // all three.
        return next ? gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(next.get()), name)) : gst::ElementPtr();
    };
    parts = PipelineParts{part("appsrc"), part("appsink"), part("appsink_encoded")};
    if (changes && parts.app_source) notify_on_room(parts.app_source.get(), changes);
    gst::ElementPtr previous = std::exchange(pipeline, std::move(next));
    // Waiters are woken only after the swap, so they see the new pipeline and its parts.
    if (changes) changes->notify();
    return previous;
}

bool is_live(const SourceKind& source) {
    return !std::holds_alternative<source::File>(source) && !std::holds_alternative<source::Images>(source);
}

RecordingSegments::RecordingSegments(const std::vector<SinkKind>& sinks) {
    for (const auto& sink : sinks) {
        const auto* file = std::get_if<sink::File>(&sink);
        bases_.push_back(file != nullptr ? file->location : std::string());
    }
    locations_ = bases_;
}

std::vector<SinkKind> RecordingSegments::current(const std::vector<SinkKind>& sinks) {
    std::vector<SinkKind> result;
    for (size_t index = 0; index < sinks.size(); ++index) result.push_back(current(sinks[index], index));
    return result;
}

SinkKind RecordingSegments::current(const SinkKind& sink, size_t index) {
    SinkKind result = sink;
    if (auto* file = std::get_if<sink::File>(&result)) {
        const std::lock_guard lock(mutex_);
        if (index < locations_.size()) file->location = locations_[index];
    }
    return result;
}

std::optional<std::string> RecordingSegments::advance(size_t index) {
    const std::lock_guard lock(mutex_);
    if (index >= locations_.size() || locations_[index].empty()) return std::nullopt;
    // A file that never received data is ours and empty: the next segment
    // may take its name again.
    if (!holds_data(locations_[index])) return std::nullopt;
    // The search starts again from the base each time, so "rec.1.mp4" being taken leads to
    // "rec.2.mp4".
    locations_[index] = next_free_location(bases_[index]);
    return locations_[index];
}

}  // namespace ov::engine
