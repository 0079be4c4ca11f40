/*
 * Starts a new MP4 file when the recorded video changes picture size. A blocking probe on the sink
 * bin's ghost input watches downstream caps events. It records the first size and lets matching
 * sizes through. At a caps event of another size it blocks the pad and posts an element message
 * with the sink index. The controller then calls continue_in_next_file. That call ends the old
 * writer with end of stream and builds a new muxer and file sink. It adds a fresh probe and
 * removes the blocking one. Probe and controller share one SplitState through shared_ptr copies,
 * one of them stored on the bin.
 */
#include "media/recording_split.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "gst/element.hpp"
#include "media/file_ends.hpp"
#include "media/sink_bins.hpp"

namespace ov::media {
namespace {

using namespace std::chrono_literals;

// The 5 s written in finish_file's timeout message must match this value.
constexpr auto kFinishWait = 5s;
constexpr const char* kStateKey = "ov-recording-split";

struct SplitState {
    explicit SplitState(size_t index) : index(index) {}
    const size_t index;
    // Protects the fields below. A leaf lock: held by the probe on the
    // streaming thread and by the controller around plain reads and writes.
    std::mutex mutex;
    // The next two fields are the size of the held caps, which becomes the next file's size once
    // they are released.
    int width = 0;  // the size the current file records; 0: none seen yet
    int height = 0;
    int held_width = 0;
    int held_height = 0;
    bool held = false;
    // Id of the probe now installed, which the controller removes after adding its successor.
    gulong probe = 0;
    Mp4Writer writer;
};
using SharedState = std::shared_ptr<SplitState>;

// Each probe and the bin's data own a heap copy of the shared_ptr, so the state lives until the
// last of them is released.
void release_state(gpointer data) { delete static_cast<SharedState*>(data); }

GstPadProbeReturn on_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& state = **static_cast<SharedState*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_PASS;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    int width = 0;
    int height = 0;
    const GstStructure* fields = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(fields, "width", &width) || !gst_structure_get_int(fields, "height", &height)) {
        return GST_PAD_PROBE_PASS;
    }
    {
        const std::lock_guard lock(state.mutex);
        // For example, 1280x720 followed by 1280x720 passes, and a later 1920x1080 is held.
        if (state.width == 0 || (state.width == width && state.height == height)) {
            state.width = width;
            state.height = height;
            return GST_PAD_PROBE_PASS;
        }
        // OK keeps the pad blocked. Further differing caps while one is held stay blocked, and no
        // second message goes out.
        if (state.held) return GST_PAD_PROBE_OK;
        state.held = true;
        state.held_width = width;
        state.held_height = height;
    }
    // Posted after the lock is released, since the controller takes the same mutex.
    const gst::ElementPtr bin = gst::ElementPtr::take(gst_pad_get_parent_element(pad));
    if (bin) {
        GstStructure* message = gst_structure_new(kRecordingResizedMessage, "index", G_TYPE_UINT,
                                                  static_cast<guint>(state.index), nullptr);
        gst_element_post_message(bin.get(), gst_message_new_element(GST_OBJECT_CAST(bin.get()), message));
    }
    return GST_PAD_PROBE_OK;  // held until the next file is ready
}

// Only downstream events reach on_event. PASS lets one through, and OK blocks the pad on it and on
// everything behind it.
constexpr auto kProbeType = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

gulong add_probe(GstPad* input, const SharedState& state) {
    return gst_pad_add_probe(input, kProbeType, on_event, new SharedState(state), release_state);
}

SharedState state_of(GstElement* bin) {
    auto* stored = static_cast<SharedState*>(g_object_get_data(G_OBJECT(bin), kStateKey));
    return stored ? *stored : nullptr;
}

// Sends end of stream straight to the muxer's request pad, bypassing the blocked ghost pad. Polls
// every 10 ms until every file has ended, stop rises, or the deadline passes.
std::optional<std::string> finish_file(GstElement* bin, const Mp4Writer& writer, const StopSignal& stop) {
    const FileEnds files(bin);
    gst_pad_send_event(writer.input.get(), gst_event_new_eos());
    const auto deadline = std::chrono::steady_clock::now() + kFinishWait;
    while (!files.all_ended()) {
        if (stop.load()) return fmt::format("could not finish file {}: the stream was closed", files.quoted_locations());
        if (std::chrono::steady_clock::now() >= deadline) {
            return fmt::format("could not finish file {}: end of stream did not reach the muxer within 5 s",
                               files.quoted_locations());
        }
        stop.wait_for(10ms);  // wakes at once when the stream closes
    }
    return std::nullopt;
}

}  // namespace

void hold_size_changes(GstElement* sink_bin, size_t index) {
    const gst::PadPtr input = gst::required_pad(sink_bin, "sink");
    auto state = std::make_shared<SplitState>(index);
    // The writer build_file made: the only muxer and file sink in the bin.
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(input.get()));
    state->writer.input = gst::PadPtr::take(target);
    state->writer.mux = gst::ElementPtr::take(gst_pad_get_parent_element(target));
    const gst::PadPtr mux_out = gst::required_pad(state->writer.mux.get(), "src");
    const gst::PadPtr sink_in = gst::PadPtr::take(gst_pad_get_peer(mux_out.get()));
    state->writer.filesink = gst::ElementPtr::take(gst_pad_get_parent_element(sink_in.get()));
    state->probe = add_probe(input.get(), state);
    // Lets continue_in_next_file find the state by key; a bin without it yields an error there.
    g_object_set_data_full(G_OBJECT(sink_bin), kStateKey, new SharedState(state), release_state);
}

std::optional<std::string> continue_in_next_file(GstElement* sink_bin, const std::string& location,
                                                 const StopSignal& stop) {
    const SharedState state = state_of(sink_bin);
    if (!state) return std::string("the recording is gone");
    Mp4Writer old;
    {
        const std::lock_guard lock(state->mutex);
        old = state->writer;
    }
    // The old elements are torn down even when finishing failed.
    std::optional<std::string> failure = finish_file(sink_bin, old, stop);
    gst_element_set_state(old.filesink.get(), GST_STATE_NULL);
    gst_element_set_state(old.mux.get(), GST_STATE_NULL);
    gst_element_release_request_pad(old.mux.get(), old.input.get());
    gst_bin_remove(GST_BIN(sink_bin), old.mux.get());
    gst_bin_remove(GST_BIN(sink_bin), old.filesink.get());

    const gst::PadPtr input = gst::required_pad(sink_bin, "sink");
    auto writer = add_mp4_writer(sink_bin, location);
    if (writer) {
        gst_ghost_pad_set_target(GST_GHOST_PAD(input.get()), writer.value().input.get());
        gst_element_sync_state_with_parent(writer.value().filesink.get());
        gst_element_sync_state_with_parent(writer.value().mux.get());
    } else if (!failure) {
        failure = writer.error().message;
    }
    // The new probe is in place before the old one lets the held caps go, so
    // they pass it as the size of the new file.
    gulong held_probe = 0;
    {
        const std::lock_guard lock(state->mutex);
        if (writer) state->writer = writer.value();
        // Set even when no writer was built, so the held caps still pass.
        state->width = state->held_width;
        state->height = state->held_height;
        state->held = false;
        held_probe = state->probe;
    }
    const gulong probe = add_probe(input.get(), state);
    {
        const std::lock_guard lock(state->mutex);
        state->probe = probe;
    }
    // Unblocks the pad: the held caps reach the new probe, match the stored size, and pass.
    gst_pad_remove_probe(input.get(), held_probe);
    return failure;
}

}  // namespace ov::media
