#include "media/encoded_backlog.hpp"

#include <atomic>
#include <cstdint>

#include "core/log.hpp"
#include "gst/element.hpp"

namespace ov::media {
namespace {

constexpr GstClockTime kBacklogWarning = 10 * GST_SECOND;
constexpr const char* kQuark = "orvane-encoded-backlog";

struct Backlog {
    // The presentation time of the last buffer the program took; until it
    // takes one, that of the first buffer that arrived.
    std::atomic<uint64_t> taken_pts{GST_CLOCK_TIME_NONE};
    std::atomic<bool> warned{false};
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* backlog = static_cast<Backlog*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer) || backlog->warned.load()) return GST_PAD_PROBE_OK;
    const uint64_t pts = GST_BUFFER_PTS(buffer);
    uint64_t taken = GST_CLOCK_TIME_NONE;
    if (backlog->taken_pts.compare_exchange_strong(taken, pts)) return GST_PAD_PROBE_OK;
    if (pts > taken && pts - taken > kBacklogWarning && !backlog->warned.exchange(true)) {
        try {
            OV_WARN(log::kStream,
                    "[stream] recv_encoded: more than 10 s of encoded video waits to be pulled; the program pulls "
                    "slower than the stream produces, and memory grows until it catches up");
        } catch (...) {
            // A failed log line must never stop the stream.
        }
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void watch_encoded_backlog(GstElement* appsink) {
    auto* backlog = new Backlog();
    // The element owns the state; the probe borrows it and dies with the pad.
    g_object_set_data_full(G_OBJECT(appsink), kQuark, backlog, [](gpointer p) { delete static_cast<Backlog*>(p); });
    const gst::PadPtr sink = gst::required_pad(appsink, "sink");
    gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer, backlog, nullptr);
}

void note_encoded_taken(GstElement* appsink, GstBuffer* buffer) {
    auto* backlog = static_cast<Backlog*>(g_object_get_data(G_OBJECT(appsink), kQuark));
    if (backlog == nullptr || buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    backlog->taken_pts.store(GST_BUFFER_PTS(buffer));
}

}  // namespace ov::media
