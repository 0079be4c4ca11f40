#include "media/received_capture_time.hpp"

#include <gst/rtp/rtp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "media/buffer_probe.hpp"
#include "media/rtp_timestamp_extension.hpp"
#include "media/source_timestamp.hpp"

namespace ov::media {
namespace {

// The session manager stamps buffers with the sender's capture time from RTCP
// sender reports in NTP terms: nanoseconds since 1900. Our source timestamps
// count from the Unix epoch. Upstream of the queue the session manager is the
// only element that attaches "timestamp/x-ntp" metas, so every such meta that
// reaches the queue counts from 1900 and is moved by the 2 208 988 800 s
// between the two epochs. A value that lies before 1970 has no Unix
// counterpart; that meta is dropped and the frame gets the wall-clock fallback.
constexpr uint64_t kNtpToUnixEpochNs = 2'208'988'800ull * GST_SECOND;

bool is_source_timestamp_meta(const GstMeta* meta) {
    if (meta->info->api != GST_REFERENCE_TIMESTAMP_META_API_TYPE) return false;
    const auto* reference = reinterpret_cast<const GstReferenceTimestampMeta*>(meta);
    return gst_caps_can_intersect(reference->reference, source_timestamp_caps());
}

bool has_source_timestamp_meta(GstBuffer* buffer) {
    gpointer state = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        if (is_source_timestamp_meta(meta)) return true;
    }
    return false;
}

gboolean rebase_meta(GstBuffer*, GstMeta** meta, gpointer) {
    if (!is_source_timestamp_meta(*meta)) return TRUE;
    auto* reference = reinterpret_cast<GstReferenceTimestampMeta*>(*meta);
    if (GST_CLOCK_TIME_IS_VALID(reference->timestamp) && reference->timestamp >= kNtpToUnixEpochNs) {
        reference->timestamp -= kNtpToUnixEpochNs;
    } else {
        *meta = nullptr;  // removes it
    }
    return TRUE;
}

GstBuffer* rebase_buffer(GstBuffer* buffer) {
    if (!has_source_timestamp_meta(buffer)) return buffer;
    buffer = gst_buffer_make_writable(buffer);
    gst_buffer_foreach_meta(buffer, rebase_meta, nullptr);
    return buffer;
}

gboolean rebase_list_item(GstBuffer** buffer, guint, gpointer) {
    *buffer = rebase_buffer(*buffer);
    return TRUE;
}

GstPadProbeReturn rebase_ntp_metas(GstPad*, GstPadProbeInfo* info, gpointer) noexcept {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GST_PAD_PROBE_INFO_DATA(info) = rebase_buffer(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_buffer_list_foreach(list, rebase_list_item, nullptr);
        GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
}

gboolean drop_source_timestamp_meta(GstBuffer*, GstMeta** meta, gpointer) {
    if (is_source_timestamp_meta(*meta)) *meta = nullptr;  // removes it
    return TRUE;
}

constexpr const char* kAbsIdKey = "orvane-abs-capture-time-id";
// 0 until the answer names the identifier; one-byte identifiers run from 1 to 14.
using SharedId = std::shared_ptr<std::atomic<int>>;

SharedId shared_id(GstElement* webrtcbin) {
    if (auto* held = static_cast<SharedId*>(g_object_get_data(G_OBJECT(webrtcbin), kAbsIdKey))) return *held;
    auto id = std::make_shared<std::atomic<int>>(0);
    g_object_set_data_full(G_OBJECT(webrtcbin), kAbsIdKey, new SharedId(id),
                           [](gpointer data) { delete static_cast<SharedId*>(data); });
    return id;
}

std::optional<uint64_t> abs_capture_time(GstBuffer* packet, int extension_id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return std::nullopt;
    gpointer data = nullptr;
    guint size = 0;
    std::optional<uint64_t> time;
    // 8 bytes, or 16 with the sender's clock offset, which we do not use.
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(extension_id), 0, &data, &size) &&
        size >= 8) {
        time = decode_abs_capture_time(std::span<const uint8_t, 8>(static_cast<const uint8_t*>(data), 8));
    }
    gst_rtp_buffer_unmap(&rtp);
    return time;
}

}  // namespace

void rebase_sender_report_times(GstPad* pad) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      rebase_ntp_metas, nullptr, nullptr);
}

void read_received_capture_times(GstPad* pad, GstElement* webrtcbin) {
    probe::add_buffer_probe(pad, [id = shared_id(webrtcbin)](GstBuffer** slot) {
        const int extension_id = id->load(std::memory_order_relaxed);
        const auto time = extension_id > 0 ? abs_capture_time(*slot, extension_id) : std::nullopt;
        if (!time) {
            *slot = rebase_buffer(*slot);
            return;
        }
        GstBuffer* buffer = probe::writable(slot);
        gst_buffer_foreach_meta(buffer, drop_source_timestamp_meta, nullptr);
        add_source_timestamp(buffer, *time);
    });
}

void announce_abs_capture_time(GstElement* webrtcbin, uint8_t extension_id) {
    shared_id(webrtcbin)->store(extension_id, std::memory_order_relaxed);
}

}  // namespace ov::media
