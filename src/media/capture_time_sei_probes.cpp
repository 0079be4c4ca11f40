#include "media/capture_time_sei_probes.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gst/handle.hpp"
#include "gst/mapped_buffer.hpp"
#include "media/buffer_probe.hpp"
#include "media/capture_time_obu.hpp"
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

// AV1 units are read and written as runs of whole OBUs with size fields; the
// Annex B form (sizes in front of temporal units and frames) is left alone,
// and so are single-OBU buffers, where a message would be a unit of its own.
bool whole_obu_units(GstPad* pad) {
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps || gst_caps_is_empty(caps.get())) return true;
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    const gchar* format = gst_structure_get_string(structure, "stream-format");
    const gchar* alignment = gst_structure_get_string(structure, "alignment");
    return (format == nullptr || g_str_equal(format, "obu-stream")) &&
           (alignment == nullptr || !g_str_equal(alignment, "obu"));
}

bool carries_capture_time(Codec codec) { return carries_capture_time_sei(codec) || codec == Codec::AV1; }

// The message for `timestamp` and where it goes in `unit`, in the codec's form.
std::optional<std::pair<size_t, std::vector<uint8_t>>> placed_message(Codec codec, GstPad* pad,
                                                                      std::span<const uint8_t> unit,
                                                                      uint64_t timestamp) {
    if (codec == Codec::AV1) {
        if (!whole_obu_units(pad)) return std::nullopt;
        const std::optional<size_t> offset = first_frame_obu_offset(unit);
        if (!offset) return std::nullopt;
        return std::pair{*offset, capture_time_obu(timestamp)};
    }
    const NalFraming framing = nal_framing(pad);
    const std::optional<size_t> offset = first_slice_offset(codec, unit, framing);
    if (!offset) return std::nullopt;
    return std::pair{*offset, capture_time_sei(codec, timestamp, framing)};
}

std::optional<uint64_t> read_message(Codec codec, GstPad* pad, std::span<const uint8_t> unit) {
    if (codec == Codec::AV1) return whole_obu_units(pad) ? read_capture_time_obu(unit) : std::nullopt;
    return media::read_capture_time_sei(codec, unit, nal_framing(pad));
}

}  // namespace

void write_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    probe::add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        const std::optional<uint64_t> timestamp = source_timestamp(*slot);
        if (!timestamp) return;
        std::optional<std::pair<size_t, std::vector<uint8_t>>> placed;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            placed = placed_message(codec, pad, mapped.bytes(), *timestamp);
        }
        if (!placed) return;
        // The unit's memory is shared, not copied: head, message, rest.
        const auto& [offset, message_bytes] = *placed;
        // The slot's reference moves here and is let go once the new unit replaces it.
        const gst::BufferPtr unit_ref = gst::BufferPtr::take(*slot);
        GstBuffer* unit = unit_ref.get();
        GstBuffer* out = gst_buffer_new();
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
        if (offset > 0) gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, 0, offset);
        const size_t size = message_bytes.size();
        gpointer message = g_memdup2(message_bytes.data(), size);
        gst_buffer_append_memory(
            out, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, message, size, 0, size, message, g_free));
        gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, offset, gst_buffer_get_size(unit) - offset);
        *slot = out;
    });
}

void read_capture_time_sei(GstElement* parser, Codec codec) {
    if (!carries_capture_time(codec)) return;
    const gst::PadPtr src = gst::required_pad(parser, "src");
    probe::add_buffer_probe(src.get(), [codec, pad = src.get()](GstBuffer** slot) {
        if (source_timestamp(*slot)) return;
        std::optional<uint64_t> timestamp;
        {
            const gst::MappedBuffer mapped(*slot);
            if (!mapped.ok()) return;
            timestamp = read_message(codec, pad, mapped.bytes());
        }
        if (timestamp) add_source_timestamp(probe::writable(slot), *timestamp);
    });
}

}  // namespace ov::media
