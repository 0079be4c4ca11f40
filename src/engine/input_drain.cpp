#include "engine/input_drain.hpp"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLimit = 5s;
constexpr auto kPullQuiet = 250ms;

using Flag = std::shared_ptr<std::atomic<bool>>;

// What the end-of-stream probe of one sink raises, and whom it tells.
struct EosWatch {
    Flag flag;
    std::shared_ptr<ChangeNotice> changes;
};

// Raises `flag` when end of stream reaches `pad`; the probe then removes itself.
void watch_for_eos(GstPad* pad, const Flag& flag, const std::shared_ptr<ChangeNotice>& changes) {
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
            const auto* watch = static_cast<EosWatch*>(data);
            watch->flag->store(true);
            watch->changes->notify();
            return GST_PAD_PROBE_REMOVE;
        },
        new EosWatch{flag, changes}, [](gpointer data) { delete static_cast<EosWatch*>(data); });
}

// RTCP leaves through a sink of its own, which takes end of stream only after
// the goodbye packet, seconds later; no frame goes that way.
bool carries_rtcp(GstPad* sink_pad) {
    const gst::PadPtr peer = gst::PadPtr::take(gst_pad_get_peer(sink_pad));
    if (!peer) return false;
    const gst::StringPtr name = gst::StringPtr::take(gst_pad_get_name(peer.get()));
    return name && g_str_has_prefix(name.get(), "send_rtcp_src");
}

bool is_webrtcbin(GstElement* element) { return gst::made_by(element, "webrtcbin"); }

// A WebRTC transport mixes RTCP into its sink, which then takes end of
// stream late as well: for a webrtcbin, frames count as delivered once end of
// stream has reached it.
bool inside_webrtc(GstElement* element) {
    auto parent = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(GST_OBJECT(element)));
    while (parent) {
        if (GST_IS_ELEMENT(parent.get()) && is_webrtcbin(GST_ELEMENT(parent.get()))) return true;
        parent = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(parent.get()));
    }
    return false;
}

// Every sink element the frames reach, however deep in bins.
std::vector<gst::PadPtr> frame_sink_pads(GstElement* pipeline) {
    std::vector<gst::PadPtr> pads;
    const auto visit = [&](GstElement* element) {
        if (is_webrtcbin(element)) {
            GST_OBJECT_LOCK(element);  // guards the pad list; nothing else is taken under it
            for (GList* pad = element->sinkpads; pad != nullptr; pad = pad->next) {
                pads.push_back(gst::PadPtr::ref(GST_PAD(pad->data)));
            }
            GST_OBJECT_UNLOCK(element);
        } else if (!GST_IS_BIN(element) && GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) &&
            !inside_webrtc(element)) {
            gst::PadPtr pad = gst::static_pad(element, "sink");
            if (pad && !carries_rtcp(pad.get())) pads.push_back(std::move(pad));
        }
        return gst::Walk::Continue;
    };
    gst::for_each_element(GST_BIN(pipeline), true, visit, [&] { pads.clear(); });
    return pads;
}

// Under the pipeline cell: ends the application source and returns one flag
// per sink, raised when end of stream reaches it. Empty optional: nothing to
// drain.
std::optional<std::vector<Flag>> end_input(PipelineCell& cell, const std::shared_ptr<ChangeNotice>& changes) {
    const log::QuietLock lock(cell.mutex);
    GstElement* pipeline = cell.pipeline.get();
    if (pipeline == nullptr) return std::nullopt;
    // A pipeline stopped for a rebuild (or not yet started) has nothing to let
    // out. A live pipeline stays on its way to PLAYING until every sink has
    // had a first buffer: an encoder whose look-ahead holds all the frames
    // pushed so far keeps it there, and those frames must come out too.
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &state, &pending, 0);
    const bool on_its_way = state >= GST_STATE_READY && pending == GST_STATE_PLAYING;
    if (state != GST_STATE_PLAYING && !on_its_way) return std::nullopt;
    const gst::ElementPtr appsrc = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), "appsrc"));
    if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) return std::nullopt;

    std::vector<Flag> flags;
    for (const gst::PadPtr& pad : frame_sink_pads(pipeline)) {
        flags.push_back(std::make_shared<std::atomic<bool>>(false));
        watch_for_eos(pad.get(), flags.back(), changes);
    }
    // Queued behind every frame already pushed, unlike an end-of-stream event
    // sent to the pipeline, which the source would act on at once.
    if (gst_app_src_end_of_stream(GST_APP_SRC(appsrc.get())) != GST_FLOW_OK) return std::nullopt;
    return flags;
}

// When a program that pulls counts as done pulling: no pull in progress and
// none for kPullQuiet. Empty while a pull is in progress (its end is a change).
std::optional<Clock::time_point> pulls_quiet_from(const RunningStream& stream) {
    if (stream.pulls_in_progress.load() > 0) return std::nullopt;
    return Clock::time_point(Clock::duration(stream.last_pull_end.load())) + kPullQuiet;
}

}  // namespace

void drain_app_input(RunningStream& stream, const std::function<bool()>& supervision_ended) {
    stream.input_ended.store(true);
    stream.changes->notify();  // a push waiting for room gives up
    const auto over = [&] {
        return stream.reached_eos.load() || stream.reconnecting.load() || stream.supervision_ended.load() ||
               supervision_ended() || stream.stop->load();
    };
    if (over()) return;
    const auto flags = end_input(*stream.cell, stream.changes);
    if (!flags) return;
    const ScopedWaker waker(*stream.stop, [changes = stream.changes] { changes->notify(); });
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
        const uint64_t seen = stream.changes->count();
        if (over()) return;
        auto wake_at = deadline;
        const bool all_reached = std::all_of(flags->begin(), flags->end(), [](const Flag& flag) { return flag->load(); });
        if (all_reached) {
            const auto quiet = pulls_quiet_from(stream);
            if (quiet && Clock::now() >= *quiet) {
                stream.input_drained.store(true);
                return;
            }
            if (quiet) wake_at = std::min(wake_at, *quiet);
        }
        if (!stream.changes->wait_past(seen, wake_at) && wake_at == deadline) return;
    }
}

}  // namespace ov::engine
