#include "media/rtp_input_guard.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "gst/handle.hpp"
#include "media/rtp_packet_check.hpp"

namespace ov::media {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportInterval = std::chrono::seconds(5);
// A sender that restarts comes back with a new source identifier; this many
// packets of it in a row, with none of the current source between them,
// make it the stream's source. Stray packets carry random identifiers.
constexpr uint32_t kSourceSwitchRun = 8;

struct DropCounts {
    uint64_t not_rtp = 0;
    uint64_t wrong_payload_type = 0;
    uint64_t unusable_payload = 0;
    uint64_t other_source = 0;
    uint64_t total() const { return not_rtp + wrong_payload_type + unusable_payload + other_source; }
};

struct Guard {
    explicit Guard(Codec c) : codec(c) {}
    const Codec codec;
    std::mutex mutex;  // guards the fields below; held only to count, never while logging
    DropCounts pending;
    std::optional<Clock::time_point> last_report;
    // Synchronisation source of the stream: packets of any other are dropped,
    // so a stray packet cannot move the jitter buffer's idea of sequence and time.
    std::optional<uint32_t> source;
    uint32_t candidate = 0;
    uint32_t candidate_run = 0;
};

uint32_t ssrc_of(std::span<const uint8_t> packet) {
    return (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) | packet[11];
}

// Called for packets that passed the check (at least a full fixed header).
bool from_stream_source(Guard& guard, uint32_t ssrc) {
    const std::lock_guard lock(guard.mutex);
    if (!guard.source || *guard.source == ssrc) {
        guard.source = ssrc;
        guard.candidate_run = 0;
        return true;
    }
    guard.candidate_run = guard.candidate == ssrc ? guard.candidate_run + 1 : 1;
    guard.candidate = ssrc;
    if (guard.candidate_run < kSourceSwitchRun) return false;
    guard.source = ssrc;
    guard.candidate_run = 0;
    return true;
}

bool is_valid(Guard& guard, GstBuffer* buffer, DropCounts& dropped) {
    GstMapInfo map;
    RtpVerdict verdict = RtpVerdict::NotRtp;
    bool other_source = false;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::span<const uint8_t> packet(map.data, map.size);
        verdict = check_rtp_packet(packet, guard.codec);
        other_source = verdict == RtpVerdict::Valid && !from_stream_source(guard, ssrc_of(packet));
        gst_buffer_unmap(buffer, &map);
    }
    if (other_source) {
        ++dropped.other_source;
        return false;
    }
    switch (verdict) {
        case RtpVerdict::Valid: return true;
        case RtpVerdict::NotRtp: ++dropped.not_rtp; break;
        case RtpVerdict::WrongPayloadType: ++dropped.wrong_payload_type; break;
        case RtpVerdict::UnusablePayload: ++dropped.unusable_payload; break;
    }
    return false;
}

// Adds this call's drops to the guard's count; the counts to report when the
// last report is old enough.
std::optional<DropCounts> count(Guard& guard, const DropCounts& dropped) {
    const std::lock_guard lock(guard.mutex);
    guard.pending.not_rtp += dropped.not_rtp;
    guard.pending.wrong_payload_type += dropped.wrong_payload_type;
    guard.pending.unusable_payload += dropped.unusable_payload;
    guard.pending.other_source += dropped.other_source;
    const auto now = Clock::now();
    if (guard.last_report && now - *guard.last_report < kReportInterval) return std::nullopt;
    guard.last_report = now;
    return std::exchange(guard.pending, DropCounts{});
}

void report(const DropCounts& counts) noexcept {
    try {
        OV_WARN(log::kPipeline,
                "[stream] Dropped {} invalid RTP packets ({} not RTP, {} wrong payload type, {} unusable payload, "
                "{} from another source); reported at most every {} s",
                counts.total(), counts.not_rtp, counts.wrong_payload_type, counts.unusable_payload, counts.other_source,
                std::chrono::duration_cast<std::chrono::seconds>(kReportInterval).count());
    } catch (...) {
        // A failed log line must never stop the stream.
    }
}

GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    DropCounts dropped;
    bool drop_whole = false;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        drop_whole = !is_valid(guard, GST_PAD_PROBE_INFO_BUFFER(info), dropped);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // The valid packets go on in a list of their own. Removing items from
        // the list in place depends on who owns them, which GStreamer releases
        // have answered differently.
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint length = gst_buffer_list_length(list);
        GstBufferList* valid = gst_buffer_list_new_sized(length);
        for (guint i = 0; i < length; ++i) {
            GstBuffer* buffer = gst_buffer_list_get(list, i);
            if (is_valid(guard, buffer, dropped)) gst_buffer_list_add(valid, gst_buffer_ref(buffer));
        }
        GST_PAD_PROBE_INFO_DATA(info) = valid;
        const gst::MiniPtr<GstBufferList> replaced = gst::MiniPtr<GstBufferList>::take(list);
        drop_whole = gst_buffer_list_length(valid) == 0;
    }
    if (dropped.total() > 0) {
        std::optional<DropCounts> due;
        try {
            due = count(guard, dropped);
        } catch (...) {
        }
        if (due) report(*due);
    }
    return drop_whole ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace

void drop_invalid_rtp(GstPad* pad, Codec codec) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_data, new Guard(codec), [](gpointer data) { delete static_cast<Guard*>(data); });
}

}  // namespace ov::media
