/*
 * Runs one thread per publishing pipeline that, about once a second, asks webrtcbin for its
 * statistics and reads the outbound-rtp and remote-inbound-rtp entries into a SenderReport. That
 * report feeds the AIMD step, which picks the encoder's next target bitrate. start_stats_loop
 * captures weak element references and the stream's stop and joining signals. run_stats_loop exits
 * when the pipeline is gone, the webrtcbin is no longer below it, the pipeline is below PAUSED or
 * stop is raised. A cycle whose stats reply misses 500 ms skips the AIMD step; otherwise RTT, loss
 * and target are published on the element's link record.
 */
#include "whip/webrtc_handles.hpp"  // first: it enables the WebRTC headers

#include <fmt/format.h>

#include <thread>

#include "core/log.hpp"
#include "gst/weak_ref.hpp"
#include "media/whip_link.hpp"
#include "whip/congestion.hpp"
#include "whip/oneshot.hpp"
#include "whip/session.hpp"

namespace ov::whip {
namespace {

using namespace std::chrono_literals;

// One cycle per second; a stats reply later than half the period is abandoned, so a stalled
// webrtcbin cannot stretch the cycle.
constexpr auto kPeriod = 1s;
constexpr auto kStatsWait = 500ms;
// close() lets file sinks finish for up to 5 s per wait before the pipeline goes to NULL.
constexpr auto kClosingWait = 12s;

using Counter = std::shared_ptr<std::atomic<uint64_t>>;

// Everything the thread needs, moved into its lambda; since the elements are weak, each cycle must
// check again that they still exist.
struct StatsLoop {
    gst::WeakRef<GstElement> pipeline;
    gst::WeakRef<GstElement> webrtcbin;  // weak: the loop must not keep a removed branch alive
    Counter encoded_bytes;
    Codec codec;
    uint32_t bitrate_kbps;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<const StopSignal> joining;  // raised once close() has brought the pipeline down
};

const char* state_name(GstState state) {
    switch (state) {
        case GST_STATE_VOID_PENDING: return "VoidPending";
        case GST_STATE_NULL: return "Null";
        case GST_STATE_READY: return "Ready";
        case GST_STATE_PAUSED: return "Paused";
        case GST_STATE_PLAYING: return "Playing";
    }
    return "Unknown";
}

// True while the element still sits somewhere below the pipeline; a removed
// branch keeps its own children, so a parent alone proves nothing.
bool inside(GstElement* element, GstElement* pipeline) {
    // Climbs one parent at a time, each taken reference released as the next replaces it, until
    // the top of the hierarchy returns no parent.
    gst::ObjectPtr<GstObject> parent = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(GST_OBJECT(element)));
    while (parent) {
        if (parent.get() == GST_OBJECT(pipeline)) return true;
        parent = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(parent.get()));
    }
    return false;
}

// The change function of the "get-stats" promise, on a webrtcbin thread.
void on_stats(GstPromise* promise, gpointer data) noexcept {
    try {
        auto sender = static_cast<SenderSlot<StructurePtr>*>(data)->take();
        if (!sender || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
        if (const GstStructure* reply = gst_promise_get_reply(promise)) {
            // The reply belongs to the promise, so a copy is sent to the waiting loop.
            std::move(*sender).send(StructurePtr::take(gst_structure_copy(reply)));
        }
    } catch (...) {
        // The dropped sender closes the channel; the loop skips this cycle.
    }
}

std::optional<StructurePtr> request_stats(GstElement* webrtcbin) {
    auto [sender, receiver] = make_oneshot<StructurePtr>();
    // The sender's slot belongs to the promise and is freed by its destroy notify, whether or not
    // on_stats ran.
    const PromisePtr promise = PromisePtr::take(gst_promise_new_with_change_func(
        on_stats, new SenderSlot<StructurePtr>(std::move(sender)),
        [](gpointer data) { delete static_cast<SenderSlot<StructurePtr>*>(data); }));
    const auto deadline = std::chrono::steady_clock::now() + kStatsWait;
    g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise.get());
    std::optional<StructurePtr> reply;
    // Anything but a value by the deadline (no reply within 500 ms, or a closed channel) yields
    // nullopt, which the loop logs and skips.
    if (receiver.wait_until(deadline, reply) != Received::Value) return std::nullopt;
    return reply;
}

double double_field(const GstStructure* structure, const char* name) {
    double value = 0.0;
    return gst_structure_get_double(structure, name, &value) ? value : 0.0;
}

SenderReport read_report(const GstStructure* reply) {
    struct Kept {
        StructurePtr outbound;
        StructurePtr remote_inbound;
    } kept;
    // Each field of the reply that holds a structure is one stats entry. When several entries
    // share a type, the later one replaces the earlier.
    gst_structure_foreach(
        reply,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            if (!G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE)) return TRUE;
            const GstStructure* entry = gst_value_get_structure(value);
            if (entry == nullptr) return TRUE;
            auto* kept = static_cast<Kept*>(data);
            if (gst_structure_has_name(entry, "outbound-rtp")) {
                kept->outbound = StructurePtr::ref(const_cast<GstStructure*>(entry));
            } else if (gst_structure_has_name(entry, "remote-inbound-rtp")) {
                kept->remote_inbound = StructurePtr::ref(const_cast<GstStructure*>(entry));
            }
            return TRUE;
        },
        &kept);
    SenderReport report;
    // Without an outbound entry the report keeps its defaults with outbound false, and the link
    // record below is left unchanged.
    if (!kept.outbound) return report;
    report.outbound = true;
    guint pli = 0;
    report.pli_count = gst_structure_get_uint(kept.outbound.get(), "pli-count", &pli) ? pli : 0;
    if (kept.remote_inbound) {
        // Stats give seconds and fractions: round-trip-time 0.045 becomes 45 ms and fraction-lost
        // 0.02 becomes 2 %. Missing fields read as 0.
        report.rtt_ms = double_field(kept.remote_inbound.get(), "round-trip-time") * 1000.0;
        report.jitter_ms = double_field(kept.remote_inbound.get(), "jitter") * 1000.0;
        report.loss_pct = double_field(kept.remote_inbound.get(), "fraction-lost") * 100.0;
    }
    return report;
}

template <class Wide>
Wide clamped(Wide value, Wide low, Wide high) {
    return value < low ? low : (value > high ? high : value);
}

// Writes the setting in the property's own integer type, inside its range.
// False when the encoder has no such integer property.
bool write_setting(GstElement* encoder, const EncoderSetting& setting) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), setting.property);
    if (pspec == nullptr || !(pspec->flags & G_PARAM_WRITABLE)) return false;
    // Each value alternative widens to int64_t, so one clamp serves both property types: wanted
    // 5000 against a uint range 0..4000 writes 4000.
    const int64_t wanted = std::visit([](auto v) { return static_cast<int64_t>(v); }, setting.value);
    if (G_IS_PARAM_SPEC_UINT(pspec)) {
        const auto* range = G_PARAM_SPEC_UINT(pspec);
        g_object_set(encoder, setting.property,
                     static_cast<guint>(clamped<int64_t>(wanted, range->minimum, range->maximum)), nullptr);
    } else if (G_IS_PARAM_SPEC_INT(pspec)) {
        const auto* range = G_PARAM_SPEC_INT(pspec);
        g_object_set(encoder, setting.property,
                     static_cast<gint>(clamped<int64_t>(wanted, range->minimum, range->maximum)), nullptr);
    } else {
        return false;
    }
    return true;
}

class BitrateWriter {
public:
    explicit BitrateWriter(Codec codec) : codec_(codec) {}

    void write(GstElement* pipeline, uint32_t target_kbps) {
        // Found by the name "encoder" on each call; a pipeline without one leaves the bitrate as
        // it is.
        const gst::ElementPtr encoder = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), "encoder"));
        if (!encoder) return;
        GstElementFactory* factory = gst_element_get_factory(encoder.get());
        const std::string factory_name = factory ? GST_OBJECT_NAME(factory) : "";
        const EncoderSetting setting = encoder_setting(codec_, factory_name, target_kbps);
        // The missing property is logged once per loop, so an encoder without it does not repeat
        // the line every cycle.
        if (!write_setting(encoder.get(), setting) && !reported_missing_) {
            reported_missing_ = true;
            OV_DEBUG(log::kStream, "[WHIP stats] encoder {} has no integer \"{}\" property, bitrate not adapted",
                     factory_name, setting.property);
        }
    }

private:
    Codec codec_;
    bool reported_missing_ = false;
};

bool still_playing(const gst::WeakRef<GstElement>& pipeline_ref) {
    const gst::ElementPtr pipeline = pipeline_ref.get();
    if (!pipeline) return false;
    GstState current = GST_STATE_VOID_PENDING;
    // A zero timeout reads the current state without waiting for a pending change to finish.
    gst_element_get_state(pipeline.get(), &current, nullptr, 0);
    return current >= GST_STATE_PAUSED;
}

void run_stats_loop(const StatsLoop& loop) {
    AimdState state = AimdState::start(loop.bitrate_kbps, AimdClock::now());
    BitrateWriter writer(loop.codec);
    uint64_t prev_bytes = 0;
    for (;;) {
        // True when stop is raised within the period; otherwise the cycle starts after one second.
        if (loop.stop->wait_for(kPeriod)) {
            // close() raised the signal and brings the pipeline to NULL next
            // (after its files are finished), then joins this thread: wait for
            // that, bounded, so the loop ends with its usual line.
            if (still_playing(loop.pipeline)) loop.joining->wait_for(kClosingWait);
        }
        const gst::ElementPtr pipeline = loop.pipeline.get();
        if (!pipeline) {
            OV_INFO(log::kStream, "[WHIP stats] pipeline dropped, exiting");
            return;
        }
        const gst::ElementPtr webrtcbin = loop.webrtcbin.get();
        if (!webrtcbin || !inside(webrtcbin.get(), pipeline.get())) {
            OV_INFO(log::kStream, "[WHIP stats] webrtcbin removed from pipeline, exiting");
            return;
        }
        GstState current = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline.get(), &current, nullptr, 0);
        // Checked after the waits, so a raised stop ends the loop in the same cycle, logging the
        // state the pipeline reached.
        if (current < GST_STATE_PAUSED || loop.stop->load()) {
            OV_INFO(log::kStream, "[WHIP stats] pipeline state {}, exiting", state_name(current));
            return;
        }

        const uint64_t bytes = loop.encoded_bytes->load();
        // Bytes encoded since the last cycle, as kbit over one second: 250000 new bytes give 2000.
        // A counter that went backwards counts as 0, and the first cycle counts all bytes so far.
        const uint64_t actual_kbps = (bytes >= prev_bytes ? bytes - prev_bytes : 0) * 8 / 1000;
        prev_bytes = bytes;

        const std::optional<StructurePtr> reply = request_stats(webrtcbin.get());
        if (!reply) {
            OV_WARN(log::kStream, "[WHIP stats] get-stats timed out, skipping AIMD");
            // Goes back to the one-second wait, leaving the AIMD state and the encoder untouched
            // this cycle.
            continue;
        }
        const SenderReport report = read_report(reply->get());
        const AimdStep step = aimd_step(state, report, AimdClock::now());
        if (step.decrease_line) OV_INFO(log::kStream, "{}", *step.decrease_line);
        // The encoder property is written only when the target changes.
        if (step.next.target_kbps != state.target_kbps) writer.write(pipeline.get(), step.next.target_kbps);
        state = step.next;
        // Loss is stored as a fraction, so 2 % becomes 0.02; values are stored only when an
        // outbound entry was seen.
        if (const auto link = media::whip_link_of(webrtcbin.get()); link && report.outbound) {
            link->rtt_ms.store(report.rtt_ms);
            link->loss_fraction.store(report.loss_pct / 100.0);
            link->target_kbps.store(state.target_kbps);
        }
        OV_DEBUG(log::kStream, "{}", cycle_line(actual_kbps, state.target_kbps, step));
    }
}

}  // namespace

void start_stats_loop(GstElement* pipeline, GstElement* webrtcbin, std::shared_ptr<std::atomic<uint64_t>> encoded_bytes,
                      Codec codec, uint32_t bitrate_kbps, const StreamLife& life) {
    // The joining signal is captured here so the thread can wait for close() to bring the pipeline
    // down.
    StatsLoop loop{gst::WeakRef<GstElement>(pipeline), gst::WeakRef<GstElement>(webrtcbin), std::move(encoded_bytes),
                   codec, bitrate_kbps, life.stop, life.threads->joining()};
    life.threads->start("ov-whip-stats", [loop = std::move(loop)] {
        try {
            run_stats_loop(loop);
        } catch (const std::exception& e) {
            OV_ERROR(log::kStream, "[WHIP stats] loop failed: {}", e.what());
        }
    });
}

}  // namespace ov::whip
