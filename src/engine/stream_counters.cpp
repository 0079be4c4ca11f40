/*
 * Counts what passes through a built pipeline with probes on named pads: src_bin's "src",
 * encoder's "src" (frames and bytes) and the "sink" pad of each sink_bin_<index>. Every probe's
 * user data holds a shared pointer to the StreamCounters, so the counters stay alive while any
 * probe can still fire, until its destroy notify runs. Counts are relaxed atomics that can be read
 * at any time. Encoded bytes also go into a ring of per-second slots under rate_mutex_, which
 * encoded_kbps sums over the most recent seconds. A missing element or pad is simply not counted.
 */
#include "engine/stream_counters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gst/handle.hpp"

namespace ov::engine {
namespace {

// One probe's hold on the counters and the counter it adds to.
struct Tally {
    std::shared_ptr<StreamCounters> counters;
    // Points into *counters, so it stays valid as long as the shared pointer beside it.
    std::atomic<uint64_t>* counter;
};

GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto* tally = static_cast<const Tally*>(data);
    uint64_t count = 1;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        // A buffer list counts as its length, so a list of 4 adds 4 where a single buffer adds 1.
        count = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    }
    tally->counter->fetch_add(count, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

gst::PadPtr find_pad(GstElement* pipeline, const std::string& element, const char* pad_name) {
    const gst::ElementPtr found = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), element.c_str()));
    if (!found) return gst::PadPtr{};
    return gst::PadPtr::take(gst_element_get_static_pad(found.get(), pad_name));
}

// Both kinds, so that data pushed as buffer lists is counted as well.
constexpr auto kDataProbe = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

void count_pad(GstElement* pipeline, const std::string& element, const char* pad_name,
               const std::shared_ptr<StreamCounters>& counters, std::atomic<uint64_t>* counter) {
    const gst::PadPtr pad = find_pad(pipeline, element, pad_name);
    if (!pad) return;
    gst_pad_add_probe(pad.get(), kDataProbe, on_data, new Tally{counters, counter},
                      [](gpointer data) { delete static_cast<Tally*>(data); });
}

template <typename Visit>
void each_buffer(GstPadProbeInfo* info, Visit visit) {
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint length = gst_buffer_list_length(list);
        for (guint i = 0; i < length; ++i) visit(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        visit(buffer);
    }
}

GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // The heap shared pointer allocated in count_pipeline.
    auto* counters = static_cast<std::shared_ptr<StreamCounters>*>(data)->get();
    uint64_t bytes = 0;
    each_buffer(info, [&](GstBuffer* buffer) { bytes += gst_buffer_get_size(buffer); });
    counters->add_encoded(bytes);
    return GST_PAD_PROBE_OK;
}

// One sink's probe: whether it takes RTP is read from the pad's caps at the
// first buffer (they are set by then) and kept.
struct SinkTally {
    std::shared_ptr<StreamCounters> counters;
    size_t index;
    // 0 means not RTP and 1 means RTP.
    std::atomic<int> rtp{-1};  // -1 until the first buffer; a rebuilt branch may stream on another thread
};

bool carries_rtp(GstPad* pad) {
    const gst::CapsPtr caps = gst::CapsPtr::take(gst_pad_get_current_caps(pad));
    if (!caps) return false;
    // Only the first structure of the caps is checked.
    const bool rtp = gst_caps_get_size(caps.get()) > 0 &&
                     gst_structure_has_name(gst_caps_get_structure(caps.get(), 0), "application/x-rtp");
    return rtp;
}

// The marker bit (the top bit of the second header byte) ends a video frame.
bool ends_frame(GstBuffer* buffer) {
    guint8 second = 0;
    // A buffer shorter than two bytes extracts nothing and never ends a frame.
    return gst_buffer_extract(buffer, 1, &second, 1) == 1 && (second & 0x80U) != 0;
}

GstPadProbeReturn on_sink_data(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* tally = static_cast<SinkTally*>(data);
    StreamCounters& counters = *tally->counters;
    int rtp = tally->rtp.load(std::memory_order_relaxed);
    if (rtp < 0) {
        rtp = carries_rtp(pad) ? 1 : 0;
        tally->rtp.store(rtp, std::memory_order_relaxed);
    }
    uint64_t buffers = 0, frames = 0;
    each_buffer(info, [&](GstBuffer* buffer) {
        ++buffers;
        // Without RTP every buffer is a frame. With RTP, 5 packets whose last one has the marker
        // give 5 buffers and 1 frame.
        if (rtp == 0 || ends_frame(buffer)) ++frames;
    });
    counters.sink_frames[tally->index].fetch_add(buffers, std::memory_order_relaxed);
    counters.sink_units[tally->index].fetch_add(frames, std::memory_order_relaxed);
    // RTP packets are counted only on sinks that carry RTP, and then every buffer is one packet.
    if (rtp == 1) counters.sink_rtp_packets[tally->index].fetch_add(buffers, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

}  // namespace

StreamCounters::StreamCounters(size_t sinks) : sink_frames(sinks), sink_units(sinks), sink_rtp_packets(sinks) {
    // -1 marks an unused slot, because second 0 is a real second.
    rate_second_.fill(-1);
}

void StreamCounters::add_encoded(uint64_t bytes) {
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened).count();
    // With a ring of 5, seconds 3 and 8 share slot 3. The stored second tells whether the slot
    // still holds an older second and must restart from zero.
    const auto slot = static_cast<size_t>(second % kRateSeconds);
    const std::lock_guard lock(rate_mutex_);
    if (rate_second_[slot] != second) {
        rate_second_[slot] = second;
        rate_bytes_[slot] = 0;
    }
    rate_bytes_[slot] += bytes;
}

double StreamCounters::encoded_kbps(std::chrono::steady_clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - opened).count();
    // Returns 0 when no time has passed, which avoids a division by zero below.
    if (elapsed <= 0) return 0;
    const auto second = static_cast<int64_t>(elapsed);
    const int64_t first = std::max<int64_t>(0, second - (kRateSeconds - 1));
    uint64_t bytes = 0;
    {
        const std::lock_guard lock(rate_mutex_);
        for (size_t slot = 0; slot < rate_bytes_.size(); ++slot) {
            // The range check skips slots that are unused (-1) or that still hold seconds older
            // than the window.
            if (rate_second_[slot] >= first && rate_second_[slot] <= second) bytes += rate_bytes_[slot];
        }
    }
    // The current second counts only as far as it has run. With a ring of 5 and elapsed 12.5, the
    // window is seconds 8 to 12 and the span is 4.5, so 45000 bytes give 45000 × 8 / 1000 / 4.5 =
    // 80 kbps.
    const double span = elapsed - static_cast<double>(first);
    return span > 0 ? static_cast<double>(bytes) * 8.0 / 1000.0 / span : 0;
}

void count_pipeline(GstElement* pipeline, const std::shared_ptr<StreamCounters>& counters) {
    if (pipeline == nullptr || !counters) return;
    count_pad(pipeline, "src_bin", "src", counters, &counters->source_frames);
    count_pad(pipeline, "encoder", "src", counters, &counters->encoded_frames);
    // The encoder's pad gets a second probe for bytes, next to the frame count above.
    if (const gst::PadPtr pad = find_pad(pipeline, "encoder", "src")) {
        gst_pad_add_probe(pad.get(), kDataProbe, on_encoded, new std::shared_ptr<StreamCounters>(counters),
                          [](gpointer data) { delete static_cast<std::shared_ptr<StreamCounters>*>(data); });
    }
    for (size_t index = 0; index < counters->sink_frames.size(); ++index) count_sink(pipeline, index, counters);
}

void count_sink(GstElement* pipeline, size_t index, const std::shared_ptr<StreamCounters>& counters) {
    // An index beyond the per-sink arrays is ignored, because on_sink_data indexes them with it.
    if (pipeline == nullptr || !counters || index >= counters->sink_frames.size()) return;
    const gst::PadPtr pad = find_pad(pipeline, fmt::format("sink_bin_{}", index), "sink");
    if (!pad) return;
    gst_pad_add_probe(pad.get(), kDataProbe, on_sink_data, new SinkTally{counters, index},
                      [](gpointer data) { delete static_cast<SinkTally*>(data); });
}

}  // namespace ov::engine
