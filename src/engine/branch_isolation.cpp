#include "engine/branch_isolation.hpp"

#include <string_view>

#include "engine/bus_event.hpp"
#include "gst/handle.hpp"

namespace ov::engine {
namespace {

constexpr const char* kIsolated = "ov-branch-isolated";

// Buffers and events vanish as if delivered; a query fails, which the tee
// reads as "no opinion" from this branch.
GstPadProbeReturn drop_everything(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// A full queue holds the tee's thread until the branch takes a buffer, which a
// branch without its peer may never do. Leaking the oldest buffer instead lets
// that push return; the capacity change wakes a push already waiting. Nothing
// new arrives behind it, so what is queued still reaches a file being finished.
void make_queue_leak(GstPad* branch_input) {
    if (!GST_IS_GHOST_PAD(branch_input)) return;
    const gst::PadPtr target = gst::PadPtr::take(gst_ghost_pad_get_target(GST_GHOST_PAD(branch_input)));
    if (!target) return;
    const gst::ElementPtr queue = gst::ElementPtr::take(gst_pad_get_parent_element(target.get()));
    if (!queue || g_strcmp0(G_OBJECT_TYPE_NAME(queue.get()), "GstQueue") != 0) return;
    guint buffers = 0;
    g_object_get(queue.get(), "max-size-buffers", &buffers, nullptr);
    g_object_set(queue.get(), "leaky", 2, "max-size-buffers", buffers == 0 ? 1u : buffers, nullptr);
}

// Runs on the thread that posts the message, before the failed element can
// return its error to anyone upstream.
GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    auto object = gst::ObjectPtr<GstObject>::ref(GST_MESSAGE_SRC(message));
    while (object) {
        const gst::StringPtr name = gst::StringPtr::take(gst_object_get_name(object.get()));
        const std::string_view view = name ? std::string_view(name.get()) : std::string_view();
        if (view.starts_with("branch_")) {
            if (branch_index(view) && GST_IS_ELEMENT(object.get())) isolate_branch(GST_ELEMENT(object.get()));
            break;
        }
        object = gst::ObjectPtr<GstObject>::take(gst_object_get_parent(object.get()));
    }
    return GST_BUS_PASS;
}

}  // namespace

void isolate_branch(GstElement* branch) {
    if (g_object_get_data(G_OBJECT(branch), kIsolated) != nullptr) return;
    g_object_set_data(G_OBJECT(branch), kIsolated, GINT_TO_POINTER(1));
    const gst::PadPtr sink = gst::PadPtr::take(gst_element_get_static_pad(branch, "sink"));
    if (!sink) return;
    // The probe first: from here on the tee puts nothing new into the queue.
    if (const gst::PadPtr tee_pad = gst::PadPtr::take(gst_pad_get_peer(sink.get()))) {
        gst_pad_add_probe(tee_pad.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM |
                                                       GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
                          drop_everything, nullptr, nullptr);
    }
    make_queue_leak(sink.get());
}

void isolate_failing_branches(GstElement* pipeline) {
    const gst::BusPtr bus = gst::BusPtr::take(gst_element_get_bus(pipeline));
    if (bus) gst_bus_set_sync_handler(bus.get(), on_message, nullptr, nullptr);
}

}  // namespace ov::engine
