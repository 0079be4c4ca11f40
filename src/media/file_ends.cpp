/*
 * Tracks when every filesink in a bin, including those in nested bins, has received end of stream,
 * so a caller can wait for the files to be finished. FileEnds puts an event probe on each sink's
 * pad. On EOS the probe sets that sink's atomic flag, wakes waiters through the shared Progress
 * mutex and condition variable, and posts a kFileEndedMessage from the sink. note_file_data,
 * attached to a muxer input beforehand, marks a sink on its first buffer so that FileEnds can skip
 * sinks that never got data. Destroying FileEnds removes its probes.
 */
#include "media/file_ends.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"
#include "gst/weak_ref.hpp"

namespace ov::media {
namespace {

struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    std::shared_ptr<FileEnds::Progress> progress;
};

void notify(FileEnds::Progress& progress) {
    { const std::lock_guard lock(progress.mutex); }
    progress.changed.notify_all();
}

std::vector<gst::ElementPtr> file_sinks(GstElement* bin) {
    std::vector<gst::ElementPtr> found;
    if (bin == nullptr || !GST_IS_BIN(bin)) return found;
    gst::for_each_element(
        GST_BIN(bin), true,
        [&](GstElement* element) {
            if (gst::made_by(element, "filesink")) found.push_back(gst::ElementPtr::ref(element));
            return gst::Walk::Continue;
        },
        [&] { found.clear(); });
    return found;
}

std::string location_of(GstElement* sink) {
    gchar* raw = nullptr;
    g_object_get(sink, "location", &raw, nullptr);
    const gst::StringPtr location = gst::StringPtr::take(raw);
    return location ? location.get() : "";
}

bool holds_data(const std::string& location) {
    std::error_code error;
    const auto size = std::filesystem::file_size(location, error);
    // A missing file, an unreadable size or zero bytes all count as no data.
    return !error && size > 0;
}

constexpr const char* kReceivedData = "orvane-received-data";

bool received_data(GstElement* filesink) { return g_object_get_data(G_OBJECT(filesink), kReceivedData) != nullptr; }

GstPadProbeReturn note_end(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        const auto* ended = static_cast<Ended*>(data);
        ended->flag->store(true);
        notify(*ended->progress);
        if (const gst::ElementPtr sink = gst::ElementPtr::take(gst_pad_get_parent_element(pad))) {
            gst_element_post_message(sink.get(), gst_message_new_application(GST_OBJECT_CAST(sink.get()),
                                                                             gst_structure_new_empty(kFileEndedMessage)));
        }
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void note_file_data(GstPad* muxer_input, GstElement* filesink) {
    using Target = gst::WeakRef<GstElement>;
    gst_pad_add_probe(
        muxer_input, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            if (const gst::ElementPtr sink = static_cast<Target*>(data)->get()) {
                g_object_set_data(G_OBJECT(sink.get()), kReceivedData, GINT_TO_POINTER(1));
            }
            // The probe removes itself after the first buffer or buffer list, and the weak
            // reference keeps it from holding the sink alive.
            return GST_PAD_PROBE_REMOVE;
        },
        new Target(filesink), [](gpointer data) { delete static_cast<Target*>(data); });
}

FileEnds::FileEnds(GstElement* bin, bool skip_empty_files) {
    for (const auto& sink : file_sinks(bin)) {
        // With skip_empty_files set, a sink is left out only when no buffer reached it and its
        // file is missing or empty.
        if (skip_empty_files && !received_data(sink.get()) && !holds_data(location_of(sink.get()))) continue;
        gst::PadPtr pad = gst::static_pad(sink.get(), "sink");
        if (!pad) continue;
        // A pad already at EOS starts as ended, because its EOS event passed before the probe
        // existed.
        auto ended = std::make_shared<std::atomic<bool>>(GST_PAD_IS_EOS(pad.get()));
        const gulong probe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, note_end,
                                               new Ended{ended, progress_},
                                               [](gpointer data) { delete static_cast<Ended*>(data); });
        sinks_.push_back(Watched{std::move(pad), probe, std::move(ended), location_of(sink.get())});
    }
}

FileEnds::~FileEnds() {
    for (const auto& sink : sinks_) gst_pad_remove_probe(sink.pad.get(), sink.probe);
}

bool FileEnds::all_ended() const {
    for (const auto& sink : sinks_) {
        if (!sink.ended->load()) return false;
    }
    // With no watched sinks, this is true at once.
    return true;
}

bool FileEnds::wait_all_ended(std::chrono::steady_clock::time_point deadline, const StopSignal& stop) const {
    const ScopedWaker waker(stop, [progress = progress_] { notify(*progress); });
    std::unique_lock lock(progress_->mutex);
    // The predicate is checked under the mutex, and the waker's lambda notifies the same way the
    // probes do; the result is all_ended after waking, so a timeout or a stop returns false unless
    // every sink has ended.
    progress_->changed.wait_until(lock, deadline, [&] { return all_ended() || stop.load(); });
    return all_ended();
}

std::string FileEnds::quoted_locations() const {
    std::string text;
    for (const auto& sink : sinks_) {
        if (!text.empty()) text += ", ";
        text += fmt::format("\"{}\"", sink.location);
    }
    return text;
}

std::vector<std::string> file_locations(GstElement* bin) {
    std::vector<std::string> locations;
    for (const auto& sink : file_sinks(bin)) locations.push_back(location_of(sink.get()));
    return locations;
}

}  // namespace ov::media
