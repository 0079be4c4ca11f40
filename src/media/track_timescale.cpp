#include "media/track_timescale.hpp"

namespace ov::media {
namespace {

// The fastest video that is still a frame rate; anything above it is a clock.
constexpr int64_t kFastestFrameRate = 1000;
constexpr uint32_t kClockTimescale = 90000;

GstPadProbeReturn on_caps(GstPad* pad, GstPadProbeInfo* info, gpointer) noexcept {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
    int numerator = 0;
    int denominator = 1;
    if (!gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &numerator, &denominator)) {
        return GST_PAD_PROBE_OK;
    }
    // Read by the muxer when the caps reach it, right after this probe.
    const uint32_t timescale = track_timescale_for(numerator, denominator);
    if (timescale != 0 && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "trak-timescale") != nullptr) {
        g_object_set(pad, "trak-timescale", timescale, nullptr);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

uint32_t track_timescale_for(int numerator, int denominator) {
    if (numerator <= 0 || denominator <= 0) return 0;
    const bool a_clock = static_cast<int64_t>(numerator) > kFastestFrameRate * denominator;
    return a_clock ? kClockTimescale : 0;
}

void keep_track_timescale_in_range(GstPad* muxer_input) {
    gst_pad_add_probe(muxer_input, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps, nullptr, nullptr);
}

}  // namespace ov::media
