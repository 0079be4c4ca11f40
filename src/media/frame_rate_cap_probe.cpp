#include "media/frame_rate_cap_probe.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "media/buffer_probe.hpp"
#include "media/frame_rate_cap.hpp"

namespace ov::media {
namespace {

struct CapState {
    explicit CapState(uint32_t fps) : fps(fps), cap(fps) {}

    const uint32_t fps;
    std::mutex mutex;  // protects cap; held for one decision, never across a push
    FrameRateCap cap;

    bool admit(GstBuffer* buffer) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const std::lock_guard lock(mutex);
        return cap.admit(GST_CLOCK_TIME_IS_VALID(pts) ? std::optional<uint64_t>{pts} : std::nullopt);
    }
};

gst::CapsPtr with_rate(GstCaps* caps, uint32_t fps) {
    gst::CapsPtr capped = gst::CapsPtr::take(gst_caps_copy(caps));
    gst_caps_set_simple(capped.get(), "framerate", GST_TYPE_FRACTION,
                        static_cast<gint>(std::min<uint32_t>(fps, std::numeric_limits<gint>::max())), 1, nullptr);
    return capped;
}

// Every caps event says the asked rate: whatever the source announces (its own
// rate, or 0/1 for one that stamps each frame), what leaves is at most that.
void announce_rate(GstPadProbeInfo* info, const CapState& state) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
    const gst::CapsPtr capped = with_rate(caps, state.fps);
    const gst::EventPtr replaced = gst::EventPtr::take(event);  // the probe hands on the new event instead
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(capped.get());
}

// The converter, set to drop only, would ask upstream for at least the asked
// rate; the cap takes any rate, and a slower source sends every frame.
// Queries are answered for the converter's sink pad as if it took any rate.
GstPadProbeReturn answer_query(GstPad* pad, GstQuery* query, const CapState& state) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
        GstCaps* filter = nullptr;
        gst_query_parse_caps(query, &filter);
        const gst::ElementPtr rate = gst::ElementPtr::take(gst_pad_get_parent_element(pad));
        if (!rate) return GST_PAD_PROBE_OK;
        const gst::PadPtr src = gst::PadPtr::take(gst_element_get_static_pad(rate.get(), "src"));
        if (!src) return GST_PAD_PROBE_OK;
        gst::CapsPtr allowed = gst::CapsPtr::take(gst_pad_peer_query_caps(src.get(), nullptr));
        allowed = gst::CapsPtr::take(gst_caps_make_writable(allowed.release()));
        for (guint i = 0; i < gst_caps_get_size(allowed.get()); ++i) {
            gst_structure_remove_field(gst_caps_get_structure(allowed.get(), i), "framerate");
        }
        if (filter != nullptr) {
            allowed = gst::CapsPtr::take(gst_caps_intersect_full(filter, allowed.get(), GST_CAPS_INTERSECT_FIRST));
        }
        gst_query_set_caps_result(query, allowed.get());
        return GST_PAD_PROBE_HANDLED;
    }
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps* caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
        const gst::CapsPtr capped = with_rate(caps, state.fps);
        // The same caps with the asked rate are what the converter gets: it answers those itself.
        if (gst_caps_is_equal(capped.get(), caps)) return GST_PAD_PROBE_OK;
        gst_query_set_accept_caps_result(query, gst_pad_query_accept_caps(pad, capped.get()));
        return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_data(GstPad* pad, GstPadProbeInfo* info, gpointer data) noexcept {
    auto& state = *static_cast<CapState*>(data);
    try {
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            return state.admit(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        }
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            gst_buffer_list_foreach(
                list,
                [](GstBuffer** slot, guint, gpointer user) -> gboolean {
                    if (!static_cast<CapState*>(user)->admit(*slot)) {
                        gst_buffer_unref(*slot);
                        *slot = nullptr;  // removes it from the list
                    }
                    return TRUE;
                },
                &state);
            return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        }
        if ((info->type & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM) && (info->type & GST_PAD_PROBE_TYPE_PUSH)) {
            return answer_query(pad, GST_PAD_PROBE_INFO_QUERY(info), state);
        }
        if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                announce_rate(info, state);
            } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
                const std::lock_guard lock(state.mutex);
                state.cap.reset();
            }
        }
    } catch (const std::exception& error) {
        probe::report_probe_failure(error.what());
    } catch (...) {
        probe::report_probe_failure("unknown exception");
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void cap_frame_rate(GstElement* rate, uint32_t fps) {
    const gst::PadPtr pad = gst::required_pad(rate, "sink");
    const auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                   GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM);
    gst_pad_add_probe(pad.get(), mask, on_data, new CapState(fps),
                      [](gpointer data) { delete static_cast<CapState*>(data); });
}

}  // namespace ov::media
