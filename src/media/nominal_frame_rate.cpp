/*
 * Adds a downstream-event probe to an encoder's "sink" pad. The probe swaps each caps event whose
 * first structure has a 0 or missing framerate for an event set to the nominal rate; buffers and
 * all other events pass untouched.
 */
#include "media/nominal_frame_rate.hpp"

#include "gst/handle.hpp"

namespace ov::media {
namespace {

bool variable_rate(const GstStructure* structure) {
    gint numerator = 0;
    gint denominator = 1;
    // A caps structure with no framerate field is treated like 0/1.
    if (!gst_structure_get_fraction(structure, "framerate", &numerator, &denominator)) return true;
    return numerator == 0;
}

GstPadProbeReturn on_caps(GstPad*, GstPadProbeInfo* info, gpointer) noexcept {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps == nullptr || gst_caps_get_size(caps) == 0 || !variable_rate(gst_caps_get_structure(caps, 0))) {
        return GST_PAD_PROBE_OK;
    }
    // The caps inside an event cannot be changed in place, so a copy is changed and a new event is
    // built from it.
    const gst::CapsPtr nominal = gst::CapsPtr::take(gst_caps_copy(caps));
    gst_caps_set_simple(nominal.get(), "framerate", GST_TYPE_FRACTION, kNominalFramesPerSecond, 1, nullptr);
    // The probe info held the only reference the probe owns; it is released once the new event
    // takes its place.
    const gst::EventPtr replaced = gst::EventPtr::take(event);  // the probe hands on the new event instead
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(nominal.get());
    return GST_PAD_PROBE_OK;
}

}  // namespace

void give_nominal_frame_rate(GstElement* encoder) {
    const gst::PadPtr pad = gst::PadPtr::take(gst_element_get_static_pad(encoder, "sink"));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps, nullptr, nullptr);
}

}  // namespace ov::media
