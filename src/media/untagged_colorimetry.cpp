/*
 * Walks every element of a bin and puts a downstream event probe on the "src" pad of each element
 * whose factory class names both a decoder and video. The probe only rewrites caps events. It acts
 * when the caps have one structure with no colorimetry field and the decoder's input caps are
 * H.264 or H.265, replacing the event with one whose caps copy adds "bt601". Every other event and
 * caps passes unchanged.
 */
#include "media/untagged_colorimetry.hpp"

#include <string_view>

#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::media {
namespace {

// Matches on substrings of the factory's class string, so "Codec/Decoder/Video" qualifies. An
// element made without a factory, such as a plain bin, never does.
bool is_video_decoder(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return false;
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (klass == nullptr) return false;
    const std::string_view text = klass;
    return text.find("Decoder") != std::string_view::npos && text.find("Video") != std::string_view::npos;
}

// Whether the decoder reads H.264 or H.265, whose missing colour description
// means "unspecified" (images and other codecs have rules of their own).
bool decodes_h26x(GstPad* src) {
    GstElement* decoder = GST_PAD_PARENT(src);
    if (decoder == nullptr) return false;
    // The check uses the decoder's input caps at the moment its output caps pass, so a decoder
    // whose sink pad has no caps yet gets no tag.
    const gst::PadPtr sink = gst::PadPtr::take(gst_element_get_static_pad(decoder, "sink"));
    if (!sink) return false;
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(sink.get()));
    if (!caps || gst_caps_is_empty(caps.get())) return false;
    const std::string_view name = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
    return name == "video/x-h264" || name == "video/x-h265";
}

GstPadProbeReturn tag_untagged(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // Caps with several structures, or none, are left exactly as they came.
    if (caps == nullptr || gst_caps_get_size(caps) != 1) return GST_PAD_PROBE_OK;
    if (gst_structure_has_field(gst_caps_get_structure(caps, 0), "colorimetry")) return GST_PAD_PROBE_OK;
    if (!decodes_h26x(pad)) return GST_PAD_PROBE_OK;
    // The event's caps are not written in place. A copy is tagged, the new event takes its own
    // reference to it, and the copy is dropped when `tagged` goes out of scope.
    const gst::CapsPtr tagged = gst::CapsPtr::take(gst_caps_copy(caps));
    gst_caps_set_simple(tagged.get(), "colorimetry", G_TYPE_STRING, "bt601", nullptr);
    // The probe hands on the new event in place of the one it owned.
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(tagged.get());
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

}  // namespace

// Only decoders already inside the bin, with a "src" pad, at the time of this call get the probe.
void read_untagged_video_as_bt601(GstElement* bin) {
    gst::for_each_element(GST_BIN(bin), true, [](GstElement* element) {
        if (!is_video_decoder(element)) return gst::Walk::Continue;
        if (const gst::PadPtr src = gst::PadPtr::take(gst_element_get_static_pad(element, "src"))) {
            gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, tag_untagged, nullptr, nullptr);
        }
        return gst::Walk::Continue;
    });
}

}  // namespace ov::media
