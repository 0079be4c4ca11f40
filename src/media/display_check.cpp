/*
 * Checks that a window can be shown by making window sinks and moving each one to READY until one
 * succeeds, then keeps that sink open for as long as a chosen owner object lives; open_display
 * supplies what hold_display keeps.
 */
#include "media/display_check.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <vector>

namespace ov::media {
namespace {

bool set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Window sinks open their display when they go to READY.
gst::ElementPtr opened(const char* factory) {
    gst::ElementPtr sink = gst::ElementPtr::ref(gst_element_factory_make(factory, nullptr));
    if (!sink) return {};
    // A sink that failed its state change is put back to NULL before its reference drops.
    if (gst_element_set_state(sink.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) return sink;
    gst_element_set_state(sink.get(), GST_STATE_NULL);
    return {};
}

}  // namespace

Result<gst::ElementPtr, std::string> open_display() {
    const bool x11 = set("DISPLAY");
    const bool wayland = set("WAYLAND_DISPLAY");
    if (!x11 && !wayland) return std::string("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    std::vector<const char*> candidates;
    // Wayland is tried first when both variables are set, and glimagesink is tried last.
    if (wayland) candidates.push_back("waylandsink");
    if (x11) candidates.push_back("ximagesink");  // any X server, no extension needed
    candidates.push_back("glimagesink");
    for (const char* factory : candidates) {
        if (gst::ElementPtr sink = opened(factory)) return sink;
    }
    return std::string(
        "no video sink can open the display (DISPLAY or WAYLAND_DISPLAY names no reachable display server)");
}

void hold_display(GstElement* owner, gst::ElementPtr display) {
    // The destroy callback takes over the reference and sets the sink to NULL before releasing it.
    g_object_set_data_full(G_OBJECT(owner), "orvane-open-display", display.release(), [](gpointer data) {
        const gst::ElementPtr sink = gst::ElementPtr::take(static_cast<GstElement*>(data));
        gst_element_set_state(sink.get(), GST_STATE_NULL);
    });
}

}  // namespace ov::media
