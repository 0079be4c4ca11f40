#include "media/capture_time_sei_probes.hpp"

#include <optional>
#include <vector>

#include "gst/mapped_buffer.hpp"
#include "media/buffer_probe.hpp"
#include "media/capture_time_sei.hpp"
#include "media/source_timestamp.hpp"

namespace ov::media {
namespace {

// How the NAL units of the buffers on `pad` are framed; byte-stream until
// caps say otherwise.
NalFraming nal_framing(GstPad* pad) {
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_is_empty(caps.get())) return NalFraming::ByteStream;
    const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "stream-format");
    if (format == nullptr || g_str_equal(format, "byte-stream")) return NalFraming::ByteStream;
    return NalFraming::Length4;
}

}  // namespace

void write_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time_sei(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    probe::add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        const std::optional<uint64_t> timestamp = source_timestamp(*slot);
        if (!timestamp) return;
        const NalFraming framing = nal_framing(pad);
        std::optional<size_t> offset;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            offset = first_slice_offset(codec, mapped.bytes(), framing);
        }
        if (!offset) return;
        // The unit's memory is shared, not copied: head, message, rest.
        const std::vector<uint8_t> sei = capture_time_sei(codec, *timestamp, framing);
        GstBuffer* unit = *slot;
        GstBuffer* out = gst_buffer_new();
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        if (*offset > 0) gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, 0, *offset);
        gpointer message = g_memdup2(sei.data(), sei.size());
        gst_buffer_append_memory(
            out, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, message, sei.size(), 0, sei.size(), message, g_free));
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, *offset, gst_buffer_get_size(unit) - *offset);
        gst_buffer_unref(unit);
        *slot = out;
    });
}

void read_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time_sei(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    probe::add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        std::optional<uint64_t> timestamp;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            timestamp = media::read_capture_time_sei(codec, mapped.bytes(), nal_framing(pad));
        }
        if (timestamp) add_source_timestamp(probe::writable(slot), *timestamp);
    });
}

}  // namespace ov::media
