/*
 * Walks the elements of a pipeline and hooks each kind that drops frames by design into one shared
 * DropCounters. The image-folder listener adds the files it skips, a leaky queue's overrun signal
 * adds one per dropped buffer, and a probe on the sink pad of the element named "appsink" records
 * arrivals. The puller reports each sample it takes, and app_sink_dropped subtracts pulls and the
 * one frame the sink may still hold from the arrivals. Each hook owns its own heap copy of the
 * shared pointer, deleted when GLib drops the handler or probe, so the counters stay alive as long
 * as any hook can still call in.
 */
#include "engine/drop_counters.hpp"

#include <string_view>

#include "gst/element.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"
#include "media/bad_images.hpp"

namespace ov::engine {
namespace {

using Counters = DropCountersPtr;

void note_overrun(GstElement*, gpointer data) {
    // A leaky queue drops its oldest buffer right after it reports the overrun.
    static_cast<Counters*>(data)->get()->live_queues.fetch_add(1, std::memory_order_relaxed);
}

// A buffer list counts all of its frames, but only its last buffer becomes the newest, because the
// sink keeps only that one; an empty list changes nothing.
GstPadProbeReturn note_arrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    DropCounters& counters = *static_cast<Counters*>(data)->get();
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) == 0) {
        counters.note_app_sink_arrivals(GST_PAD_PROBE_INFO_BUFFER(info), 1);
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint frames = gst_buffer_list_length(list);
    if (frames > 0) counters.note_app_sink_arrivals(gst_buffer_list_get(list, frames - 1), frames);
    return GST_PAD_PROBE_OK;
}

void destroy_counters(gpointer data, GClosure*) { delete static_cast<Counters*>(data); }

bool is_leaky_queue(GstElement* element) {
    if (!gst::made_by(element, "queue")) return false;
    gint leaky = 0;
    g_object_get(element, "leaky", &leaky, nullptr);
    return leaky != 0;
}

// Checked in order, and the first match ends the search: the bad-image listener, then a leaky
// queue, then an element named exactly "appsink"; any other element gets no hook.
void watch(GstElement* element, const Counters& counters) {
    if (media::listen_for_bad_images(element, [counters](uint64_t skipped) {
            counters->bad_images.fetch_add(skipped, std::memory_order_relaxed);
        })) {
        return;
    }
    if (is_leaky_queue(element)) {
        g_signal_connect_data(element, "overrun", G_CALLBACK(note_overrun), new Counters(counters), destroy_counters,
                              static_cast<GConnectFlags>(0));
        return;
    }
    const gst::StringPtr name = gst::StringPtr::take(gst_element_get_name(element));
    if (!name || std::string_view(name.get()) != "appsink") return;
    const gst::PadPtr pad = gst::PadPtr::take(gst_element_get_static_pad(element, "sink"));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      note_arrival, new Counters(counters), [](gpointer data) { delete static_cast<Counters*>(data); });
}

}  // namespace

void DropCounters::note_app_sink_arrivals(const GstBuffer* newest, uint64_t count) {
    const std::lock_guard lock(app_sink_mutex_);
    arrived_ += count;
    newest_ = newest;
    newest_pulled_ = false;
}

void DropCounters::note_app_sink_pulled(const GstBuffer* buffer) {
    const std::lock_guard lock(app_sink_mutex_);
    ++pulled_;
    if (buffer == newest_) newest_pulled_ = true;
}

uint64_t DropCounters::app_sink_dropped() const {
    const std::lock_guard lock(app_sink_mutex_);
    // Worked example: 5 arrived and 3 pulled, with the newest not pulled, gives held 1 and dropped
    // 1; the result never goes below zero.
    const uint64_t held = arrived_ > 0 && !newest_pulled_ ? 1 : 0;
    return arrived_ > pulled_ + held ? arrived_ - pulled_ - held : 0;
}

void count_drops(GstElement* pipeline, const DropCountersPtr& counters) {
    if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return;
    gst::for_each_element(GST_BIN(pipeline), true, [&](GstElement* element) {
        watch(element, counters);
        return gst::Walk::Continue;
    });
}

}  // namespace ov::engine
