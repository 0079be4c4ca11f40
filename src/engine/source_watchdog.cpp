/*
 * Two once-a-second timer checks that post an error on the pipeline when its source delivers
 * nothing for more than kTimeoutSeconds. start_source_watchdog puts a buffer probe on the source
 * bin's "src" pad, and the probe stamps the monotonic second of each buffer into an atomic it
 * shares with the timer. still_watching then compares that stamp with the current second.
 * start_first_data_watchdog instead polls a `flowing` flag set elsewhere and measures from its own
 * start. Both hold the pipeline weakly, and their callbacks return false once there is nothing
 * left to watch.
 */
#include "engine/source_watchdog.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "gst/element.hpp"
#include "gst/weak_ref.hpp"

namespace ov::engine {
namespace {

constexpr uint64_t kTimeoutSeconds = 10;

// Silence is a duration: measured on the monotonic clock, so a step of the
// wall clock (NTP, an administrator) neither fires the watchdog nor holds it off.
uint64_t monotonic_seconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Clamped at 0 so that a negative count cannot wrap into a huge unsigned stamp.
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

using LastData = std::shared_ptr<std::atomic<uint64_t>>;

GstPadProbeReturn note_data(GstPad*, GstPadProbeInfo*, gpointer user_data) {
    // user_data is the heap copy of the shared pointer made at registration. Relaxed order is
    // enough, because only the stamp itself is read and no other data depends on it.
    static_cast<LastData*>(user_data)->get()->store(monotonic_seconds(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void report_silence(GstElement* pipeline) {
    OV_WARN(log::kPipeline, "No data from source for {}s", kTimeoutSeconds);
    const gst::ErrorPtr error = gst::ErrorPtr::take(
        g_error_new_literal(GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_FAILED, "Source timed out — no data received"));
    gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT_CAST(pipeline), error.get(), nullptr));
}

// One look, once a second: false once there is nothing left to watch.
bool still_watching(const gst::WeakRef<GstElement>& pipeline_ref, const LastData& last_data, const StopSignal& stop) {
    if (stop.load()) return false;
    const gst::ElementPtr pipeline = pipeline_ref.get();
    if (!pipeline) return false;
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline.get(), &state, nullptr, 0);
    // Below PAUSED (stopped, or not playing yet) the check ends for good instead of waiting, so a
    // pipeline that drops back to READY is no longer watched.
    if (state < GST_STATE_PAUSED) return false;
    const uint64_t last = last_data->load(std::memory_order_relaxed);
    const uint64_t now = monotonic_seconds();
    // Zero when the stamp is not older than now, so the unsigned subtraction cannot wrap.
    const uint64_t elapsed = now > last ? now - last : 0;
    // In whole seconds, last 100 and now 110 give 10 and watching goes on, while now 111 gives 11
    // and silence is reported.
    if (elapsed <= kTimeoutSeconds) return true;
    report_silence(pipeline.get());
    return false;
}

}  // namespace

void start_source_watchdog(GstElement* source_bin, GstElement* pipeline, const StreamLife& life) {
    if (!life.timers) return;
    const gst::PadPtr pad = gst::static_pad(source_bin, "src");
    if (!pad) return;
    // Stamped with the start time, so the timeout counts from here and a source that never sends a
    // single buffer is reported too.
    auto last_data = std::make_shared<std::atomic<uint64_t>>(monotonic_seconds());
    // The probe owns its own copy of the shared pointer, which the destroy notify frees when the
    // probe goes. The timer keeps the other copy, so the atomic lives as long as either one needs
    // it.
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, note_data, new LastData(last_data),
                      [](gpointer data) { delete static_cast<LastData*>(data); });
    // The weak reference keeps the timer from holding a torn-down pipeline alive, and `stop` is
    // the stream's shared signal.
    life.timers->every(std::chrono::seconds(1), [pipeline_ref = gst::WeakRef<GstElement>(pipeline),
                                                 last_data = std::move(last_data), stop = life.stop] {
        try {
            return still_watching(pipeline_ref, last_data, *stop);
        } catch (...) {
            return false;  // a watchdog that cannot log or post has nothing left to do
        }
    });
}

void start_first_data_watchdog(GstElement* pipeline, std::shared_ptr<std::atomic<bool>> flowing,
                               const StreamLife& life) {
    if (!life.timers || !flowing) return;
    const uint64_t started = monotonic_seconds();
    life.timers->every(std::chrono::seconds(1), [pipeline_ref = gst::WeakRef<GstElement>(pipeline),
                                                 flowing = std::move(flowing), stop = life.stop, started] {
        try {
            // Ends quietly on stop, or once the first buffer has set `flowing`.
            if (stop->load() || flowing->load()) return false;
            const gst::ElementPtr strong = pipeline_ref.get();
            if (!strong) return false;
            // Uses the same whole-second rule as still_watching, so the report comes at the first
            // check more than ten seconds after `started`.
            if (monotonic_seconds() - started <= kTimeoutSeconds) return true;
            report_silence(strong.get());
            return false;
        } catch (...) {
            return false;
        }
    });
}

}  // namespace ov::engine
