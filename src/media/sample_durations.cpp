#include "media/sample_durations.hpp"

namespace ov::media {
namespace {

// Encoders give frames of a variable rate a token duration of 1 ns; no video
// frame lasts less than this.
constexpr GstClockTime kShortestFrameDuration = GST_MSECOND;

// Streaming-thread state of one pad; probes of one pad run on one thread at a time.
struct Gaps {
    GstClockTime last = GST_CLOCK_TIME_NONE;
    GstClockTime gap = GST_CLOCK_TIME_NONE;
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    auto* gaps = static_cast<Gaps*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr) return GST_PAD_PROBE_OK;
    // Decoding order: the muxer reads sample durations from decoding times.
    const GstClockTime time = GST_BUFFER_DTS_IS_VALID(buffer) ? GST_BUFFER_DTS(buffer) : GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time)) return GST_PAD_PROBE_OK;
    if (GST_CLOCK_TIME_IS_VALID(gaps->last) && time > gaps->last) gaps->gap = time - gaps->last;
    gaps->last = time;
    const bool has_duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) >= kShortestFrameDuration;
    const bool needs_duration = !has_duration && GST_CLOCK_TIME_IS_VALID(gaps->gap);
    const bool needs_pts = !GST_BUFFER_PTS_IS_VALID(buffer);
    if (!needs_duration && !needs_pts) return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);  // shares the memory; copies only the buffer's own fields
    if (needs_duration) GST_BUFFER_DURATION(buffer) = gaps->gap;
    if (needs_pts) GST_BUFFER_PTS(buffer) = time;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

}  // namespace

void fill_missing_durations(GstPad* pad) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, new Gaps(),
                      [](gpointer data) { delete static_cast<Gaps*>(data); });
}

}  // namespace ov::media
