#pragma once

// Buffer pad probes that never let an exception into GStreamer's C frames.

#include <gst/gst.h>

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "gst/element.hpp"

namespace ov::media::probe {

// Probes run on streaming threads: nothing may escape into GStreamer's C frames.
inline void report_probe_failure(const char* what) noexcept {
    try {
        OV_ERROR(log::kPipeline, "timestamp probe failed: {}", what);
    } catch (...) {
    }
}

// The buffer in `slot`, made writable; a shared buffer is copied and the copy
// takes its place in the slot.
inline GstBuffer* writable(GstBuffer** slot) {
    *slot = gst_buffer_make_writable(*slot);
    return *slot;
}

// A buffer probe that hands every buffer (single, or each of a buffer list) to
// `on_buffer(GstBuffer** slot)`, which may replace it with a writable copy.
template <class OnBuffer>
gulong add_buffer_probe(GstPad* pad, OnBuffer on_buffer) {
    struct Callback {
        static GstPadProbeReturn invoke(GstPad*, GstPadProbeInfo* info, gpointer data) {
            try {
                auto& on_buffer = *static_cast<OnBuffer*>(data);
                if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                    auto** slot = reinterpret_cast<GstBuffer**>(&info->data);
                    on_buffer(slot);
                } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                    info->data = gst_buffer_list_make_writable(GST_BUFFER_LIST_CAST(info->data));
                    gst_buffer_list_foreach(
                        GST_BUFFER_LIST_CAST(info->data),
                        [](GstBuffer** slot, guint, gpointer user) -> gboolean {
                            (*static_cast<OnBuffer*>(user))(slot);
                            return TRUE;
                        },
                        data);
                }
            } catch (const std::exception& error) {
                report_probe_failure(error.what());
            } catch (...) {
                report_probe_failure("unknown exception");
            }
            return GST_PAD_PROBE_OK;
        }
        static void destroy(gpointer data) { delete static_cast<OnBuffer*>(data); }
    };
    return gst_pad_add_probe(pad,
                             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                             &Callback::invoke, new OnBuffer(std::move(on_buffer)), &Callback::destroy);
}

template <class OnBuffer>
gulong add_src_probe(GstElement* element, OnBuffer on_buffer) {
    const gst::PadPtr pad = gst::required_pad(element, "src");
    return add_buffer_probe(pad.get(), std::move(on_buffer));
}

}  // namespace ov::media::probe
