#include "media/frame_rate_cap_probe.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "media/buffer_probe.hpp"
#include "media/frame_rate_cap.hpp"

namespace ov::media {
namespace {

struct CapState {
    CapState(GstPad* src, uint32_t fps) : src(src), cap(fps) {}

    // Borrowed: a static pad of the element whose sink pad holds this state,
    // so it outlives every call of the probe.
    GstPad* const src;
    std::mutex mutex;  // protects cap; held for one decision, never across a push
    FrameRateCap cap;

    bool admit(GstBuffer* buffer) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const std::lock_guard lock(mutex);
        return cap.admit(GST_CLOCK_TIME_IS_VALID(pts) ? std::optional<uint64_t>{pts} : std::nullopt);
    }
};

// Frames the cap keeps go out on the converter's "src" pad from this
// streaming thread, as the converter's own chain function would push them;
// the flow result goes back upstream unchanged.
GstPadProbeReturn pass_on(GstPadProbeInfo* info, CapState& state) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!state.admit(buffer)) return GST_PAD_PROBE_DROP;
        GST_PAD_PROBE_INFO_DATA(info) = nullptr;
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = gst_pad_push(state.src, buffer);
        return GST_PAD_PROBE_HANDLED;
    }
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** slot, guint, gpointer user) -> gboolean {
            if (!static_cast<CapState*>(user)->admit(*slot)) {
                const gst::BufferPtr dropped = gst::BufferPtr::take(std::exchange(*slot, nullptr));  // leaves the list
            }
            return TRUE;
        },
        &state);
    if (gst_buffer_list_length(list) == 0) {
        gst_buffer_list_unref(list);
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
    } else {
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = gst_pad_push_list(state.src, list);
    }
    return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    auto& state = *static_cast<CapState*>(data);
    try {
        if (info->type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) return pass_on(info, state);
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
            const std::lock_guard lock(state.mutex);
            state.cap.reset();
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
    const gst::PadPtr sink = gst::required_pad(rate, "sink");
    const gst::PadPtr src = gst::required_pad(rate, "src");
    const auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    gst_pad_add_probe(sink.get(), mask, on_data, new CapState(src.get(), fps),
                      [](gpointer data) { delete static_cast<CapState*>(data); });
}

}  // namespace ov::media
