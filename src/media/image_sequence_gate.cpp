/*
 * Puts one probe on multifilesrc's "src" pad. For each buffer it read, the probe checks whether it
 * is a whole image of the configured type. Failures are logged, counted in the shared tally and
 * dropped. Images that pass are restamped on an even time grid. The gate state is owned by the
 * probe. An end of stream with nothing delivered is replaced by a decode error.
 */
#include "media/image_sequence_gate.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "media/image_check.hpp"

namespace ov::media {
namespace {

// Only multifilesrc's streaming thread touches the counters.
struct ImageGate {
    ImageGate(ImageGateSettings settings, BadImageTallyPtr tally)
        : settings(std::move(settings)), tally(std::move(tally)) {}
    const ImageGateSettings settings;
    const BadImageTallyPtr tally;
    uint64_t read = 0;       // files seen
    uint64_t delivered = 0;  // images let through
};

bool is_whole_image(const ImageGate& gate, GstBuffer* buffer) {
    GstMapInfo map;
    // A buffer that cannot be mapped counts as not whole and is skipped like a damaged file.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    const bool whole = gate.settings.png ? is_whole_png(map.data, map.size) : is_whole_jpeg(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    return whole;
}

void skip(ImageGate& gate, uint64_t index) {
    const char* kind = gate.settings.png ? "PNG" : "JPEG";
    // `images` is indexed in read order; past its end the warning names an empty path instead of
    // reading outside the list.
    const std::string& path = index < gate.settings.images.size() ? gate.settings.images[index] : std::string{};
    try {
        OV_WARN(log::kPipeline, "[images] skipping {}: not a whole {} image", path, kind);
    } catch (...) {
        // A failed log line must never stop the stream.
    }
    gate.tally->note_skipped();
}

GstPadProbeReturn on_buffer(ImageGate& gate, GstPadProbeInfo* info) {
    // Counted before the check, so the index keeps matching the file's place in `images` even
    // after skips.
    const uint64_t index = gate.read++;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!is_whole_image(gate, buffer)) {
        skip(gate, index);
        return GST_PAD_PROBE_DROP;
    }
    // Times come from the count of images delivered, not files read. With a 40 ms interval and the
    // second file skipped, the third file gets 40 ms, so no gap appears.
    const uint64_t n = gate.delivered++;
    // Setting times needs a buffer of its own; the writable one then replaces the probe's data.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = n * gate.settings.interval_ns;
    GST_BUFFER_DURATION(buffer) = gate.settings.interval_ns;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// Nothing was shown: ending normally would look like an empty folder played
// to its end, so the stream fails instead and the end of stream stays here.
GstPadProbeReturn on_end_without_images(ImageGate& gate, GstPad* pad) {
    const std::string text = fmt::format("None of the {} images in {} could be decoded", gate.read,
                                         gate.settings.directory);
    // The error is posted from multifilesrc itself, so the bus names it as the source. Without a
    // parent element nothing is posted, but the end of stream is still held back.
    const gst::ElementPtr source = gst::ElementPtr::take(gst_pad_get_parent_element(pad));
    if (!source) return GST_PAD_PROBE_DROP;
    const gst::ErrorPtr error =
        gst::ErrorPtr::take(g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, text.c_str()));
    gst_element_post_message(source.get(), gst_message_new_error(GST_OBJECT_CAST(source.get()), error.get(), nullptr));
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn on_item(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& gate = *static_cast<ImageGate*>(data);
    try {
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) return on_buffer(gate, info);
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        // Only an end of stream after zero deliveries is intercepted; other events and a normal
        // end pass.
        if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS && gate.delivered == 0) {
            return on_end_without_images(gate, pad);
        }
    } catch (...) {
        // A streaming thread must not unwind; only allocations can throw here.
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void gate_image_sequence(GstElement* multifilesrc, ImageGateSettings settings, const BadImageTallyPtr& tally) {
    attach_bad_image_tally(multifilesrc, tally);
    const gst::PadPtr pad = gst::required_pad(multifilesrc, "src");
    const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    // The probe owns the gate, and the destroy callback deletes it when the probe goes away.
    gst_pad_add_probe(pad.get(), types, on_item, new ImageGate(std::move(settings), tally),
                      [](gpointer data) { delete static_cast<ImageGate*>(data); });
}

}  // namespace ov::media
