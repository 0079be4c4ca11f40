#include "media/rtp_input_guard.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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
// The packets of the run are held rather than dropped: a restarted sender
// opens with its parameter sets and a key frame, and without them every frame
// up to its next key frame would reach the sinks undecodable, with the size
// of the stream before it.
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
    // The candidate's packets so far, oldest first; at most kSourceSwitchRun - 1.
    std::vector<gst::BufferPtr> held;
    // Set while held packets are handed on, which pass this guard again.
    bool releasing = false;
};

enum class Verdict { Pass, Hold, Switch };

uint32_t ssrc_of(std::span<const uint8_t> packet) {
    return (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) | packet[11];
}

// Called for packets that passed the check (at least a full fixed header),
// with the guard's mutex held. A packet of a candidate that does not become
// the source yet is held; a run cut short is dropped, counted in `dropped`.
Verdict from_stream_source(Guard& guard, uint32_t ssrc, GstBuffer* buffer, DropCounts& dropped) {
    if (!guard.source || *guard.source == ssrc) {
        guard.source = ssrc;
        dropped.other_source += guard.held.size();
        guard.held.clear();
        return Verdict::Pass;
    }
    if (guard.candidate != ssrc) {
        dropped.other_source += guard.held.size();
        guard.held.clear();
        guard.candidate = ssrc;
    }
    if (guard.held.size() + 1 < kSourceSwitchRun) {
        guard.held.push_back(gst::BufferPtr::ref(buffer));
        return Verdict::Hold;
    }
    guard.source = ssrc;
    return Verdict::Switch;
}

// How one packet fares; on a switch, `released` gets the held packets to
// hand on before it.
struct Checked {
    bool pass = false;
    std::vector<gst::BufferPtr> released;
};

Checked check(Guard& guard, GstBuffer* buffer, DropCounts& dropped) {
    GstMapInfo map;
    RtpVerdict verdict = RtpVerdict::NotRtp;
    uint32_t ssrc = 0;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::span<const uint8_t> packet(map.data, map.size);
        verdict = check_rtp_packet(packet, guard.codec);
        if (verdict == RtpVerdict::Valid) ssrc = ssrc_of(packet);
        gst_buffer_unmap(buffer, &map);
    }
    switch (verdict) {
        case RtpVerdict::Valid: break;
        case RtpVerdict::NotRtp: ++dropped.not_rtp; return {};
        case RtpVerdict::WrongPayloadType: ++dropped.wrong_payload_type; return {};
        case RtpVerdict::UnusablePayload: ++dropped.unusable_payload; return {};
    }
    const std::lock_guard lock(guard.mutex);
    if (guard.releasing) return {true, {}};
    Checked checked;
    switch (from_stream_source(guard, ssrc, buffer, dropped)) {
        case Verdict::Pass: checked.pass = true; break;
        case Verdict::Hold: break;
        case Verdict::Switch:
            checked.pass = true;
            checked.released = std::move(guard.held);
            guard.held.clear();
            guard.releasing = !checked.released.empty();
            break;
    }
    return checked;
}

void end_release(Guard& guard) {
    const std::lock_guard lock(guard.mutex);
    guard.releasing = false;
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

// Hands the held packets of a new source on, ahead of the one that made it
// the source: they pass this probe again (let through while releasing) on
// the same streaming thread, whose stream lock is re-entrant. A push that
// fails stops the rest; the packet that follows meets the same failure and
// returns it upstream.
void release(Guard& guard, GstPad* pad, std::vector<gst::BufferPtr> held) {
    for (gst::BufferPtr& buffer : held) {
        if (gst_pad_chain(pad, buffer.release()) != GST_FLOW_OK) break;
    }
    end_release(guard);
}

GstPadProbeReturn on_data(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& guard = *static_cast<Guard*>(data);
    DropCounts dropped;
    bool drop_whole = false;
    std::vector<gst::BufferPtr> released;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        Checked checked = check(guard, GST_PAD_PROBE_INFO_BUFFER(info), dropped);
        drop_whole = !checked.pass;
        released = std::move(checked.released);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // The valid packets go on in a list of their own. Removing items from
        // the list in place depends on who owns them, which GStreamer releases
        // have answered differently.
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint length = gst_buffer_list_length(list);
        GstBufferList* valid = gst_buffer_list_new_sized(length);
        for (guint i = 0; i < length; ++i) {
            GstBuffer* buffer = gst_buffer_list_get(list, i);
            Checked checked = check(guard, buffer, dropped);
            // A new source's held packets go on in the list, ahead of this one.
            if (!checked.released.empty()) {
                for (gst::BufferPtr& held : checked.released) gst_buffer_list_add(valid, held.release());
                end_release(guard);
            }
            if (checked.pass) gst_buffer_list_add(valid, gst_buffer_ref(buffer));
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
    if (!released.empty()) release(guard, pad, std::move(released));
    return drop_whole ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace

void drop_invalid_rtp(GstPad* pad, Codec codec) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_data, new Guard(codec), [](gpointer data) { delete static_cast<Guard*>(data); });
}

}  // namespace ov::media
