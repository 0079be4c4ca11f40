/*
 * Gets an end of stream into the file branches of a failed pipeline, or into one detached branch,
 * and then waits on their muxers. Both entry points return at once for a null element, one already
 * in NULL, or one with no file to finish. The event is sent through GStreamer's asynchronous call
 * pool, and wait_for_files then blocks until every file has ended, the deadline passes or the stop
 * signal is raised.
 */
#include "engine/file_finish.hpp"

#include <fmt/format.h>

#include <thread>

#include "media/file_ends.hpp"

namespace ov::engine {
namespace {

using namespace std::chrono_literals;

gst::ElementPtr find(GstElement* bin, const std::string& name) {
    return gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(bin), name.c_str()));
}

// An element upstream may be stuck in its streaming thread and hold the
// input's stream lock; GStreamer's own pool delivers the event so that this
// thread only watches the clock.
void send_end_of_stream(GstElement* entry) {
    gst_element_call_async(
        entry,
        [](GstElement* element, gpointer) {
            const gst::PadPtr input = gst::PadPtr::take(gst_element_get_static_pad(element, "sink"));
            // A branch with no static "sink" pad gets no event, and its file then shows up as
            // unfinished when the wait ends.
            if (input) gst_pad_send_event(input.get(), gst_event_new_eos());
        },
        nullptr, nullptr);
}

std::optional<std::string> wait_for_files(const media::FileEnds& files, const StopSignal& stop) {
    if (files.wait_all_ended(std::chrono::steady_clock::now() + kFileFinishWait, stop)) return std::nullopt;
    // Once the wait has failed, the stop signal decides which message is returned: closed or timed
    // out.
    if (stop.load()) return fmt::format("could not finish file {}: the stream was closed", files.quoted_locations());
    return fmt::format("could not finish file {}: end of stream did not reach the muxer within 5 s",
                       files.quoted_locations());
}

bool is_stopped(GstElement* element) {
    GstState state = GST_STATE_VOID_PENDING;
    // A zero timeout reads the current state without waiting for a pending change.
    gst_element_get_state(element, &state, nullptr, 0);
    return state == GST_STATE_NULL;
}

}  // namespace

std::optional<std::string> finish_failed_files(GstElement* pipeline, const std::vector<SinkKind>& sinks,
                                               const StopSignal& stop) {
    if (pipeline == nullptr || is_stopped(pipeline)) return std::nullopt;
    const media::FileEnds files(pipeline, true);
    if (files.empty()) return std::nullopt;
    for (size_t index = 0; index < sinks.size(); ++index) {
        if (!std::holds_alternative<sink::File>(sinks[index])) continue;
        // The index of a sink in `sinks` names its bin: "branch_N" is tried first, then
        // "sink_bin_N"; a file sink with neither name gets no event.
        gst::ElementPtr entry = find(pipeline, fmt::format("branch_{}", index));
        if (!entry) entry = find(pipeline, fmt::format("sink_bin_{}", index));
        if (entry) send_end_of_stream(entry.get());
    }
    return wait_for_files(files, stop);
}

std::optional<std::string> finish_branch_file(GstElement* branch, const StopSignal& stop) {
    if (branch == nullptr || is_stopped(branch)) return std::nullopt;
    const media::FileEnds files(branch, true);
    if (files.empty()) return std::nullopt;
    send_end_of_stream(branch);
    return wait_for_files(files, stop);
}

}  // namespace ov::engine
