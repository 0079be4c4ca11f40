#include "engine/stream_counters.hpp"

#include <fmt/format.h>

#include "gst/handle.hpp"

namespace ov::engine {
namespace {

// One probe's hold on the counters and the counter it adds to.
struct Tally {
    std::shared_ptr<StreamCounters> counters;
    std::atomic<uint64_t>* counter;
};

GstPadProbeReturn on_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto* tally = static_cast<const Tally*>(data);
    uint64_t count = 1;
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        count = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    }
    tally->counter->fetch_add(count, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void count_pad(GstElement* pipeline, const std::string& element, const char* pad_name,
               const std::shared_ptr<StreamCounters>& counters, std::atomic<uint64_t>* counter) {
    const gst::ElementPtr found = gst::ElementPtr::take(gst_bin_get_by_name(GST_BIN(pipeline), element.c_str()));
    if (!found) return;
    const gst::PadPtr pad = gst::PadPtr::take(gst_element_get_static_pad(found.get(), pad_name));
    if (!pad) return;
    gst_pad_add_probe(
        pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_data,
        new Tally{counters, counter}, [](gpointer data) { delete static_cast<Tally*>(data); });
}

}  // namespace

StreamCounters::StreamCounters(size_t sinks) : sink_frames(sinks) {}

void count_pipeline(GstElement* pipeline, const std::shared_ptr<StreamCounters>& counters) {
    if (pipeline == nullptr || !counters) return;
    count_pad(pipeline, "src_bin", "src", counters, &counters->source_frames);
    count_pad(pipeline, "encoder", "src", counters, &counters->encoded_frames);
    for (size_t index = 0; index < counters->sink_frames.size(); ++index) count_sink(pipeline, index, counters);
}

void count_sink(GstElement* pipeline, size_t index, const std::shared_ptr<StreamCounters>& counters) {
    if (pipeline == nullptr || !counters || index >= counters->sink_frames.size()) return;
    count_pad(pipeline, fmt::format("sink_bin_{}", index), "sink", counters, &counters->sink_frames[index]);
}

}  // namespace ov::engine
