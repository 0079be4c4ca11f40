// Entry point of the C++ tests that need GStreamer. Element-level tests use
// <gst/check/gstharness.h> (not gstcheck.h, whose macros clash with C++).
//
// Every suite runs under GStreamer's leaks tracer (unless the caller chose
// tracers of its own): an element, pad, buffer or caps still alive when the
// tests are done fails the run, naming what was left.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "gst/handle.hpp"

namespace {

// The type name of an "object-alive" record of the leaks tracer, or empty.
std::string_view alive_type(std::string_view record) {
    constexpr std::string_view kHead = "object-alive, type-name=(string)";
    if (!record.starts_with(kHead)) return {};
    record.remove_prefix(kHead.size());
    return record.substr(0, record.find_first_of(", "));
}

// The leaks tracer reports what is still alive when GStreamer is shut down,
// after the registry let go of what it keeps for the life of the process:
// one "object-alive" record per object, at trace level in its category.
// Counts into `data` (an int) those of the watched kinds: elements and pads
// of every kind (GstQueue, GstGhostPad, ...), buffers and caps.
void count_alive(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                 GstDebugMessage* message, gpointer data) noexcept {
    if (g_strcmp0(gst_debug_category_get_name(category), "GST_TRACER") != 0) return;
    const gchar* text = gst_debug_message_get(message);
    if (text == nullptr) return;
    const std::string_view type = alive_type(text);
    if (type.empty()) return;
    const ov::gst::StringPtr type_name = ov::gst::StringPtr::take(g_strndup(type.data(), type.size()));
    const GType gtype = g_type_from_name(type_name.get());
    if (gtype == 0) return;
    if (!g_type_is_a(gtype, GST_TYPE_ELEMENT) && !g_type_is_a(gtype, GST_TYPE_PAD) &&
        !g_type_is_a(gtype, GST_TYPE_BUFFER) && !g_type_is_a(gtype, GST_TYPE_CAPS)) {
        return;
    }
    ++*static_cast<int*>(data);
    std::fprintf(stderr, "leaked: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    g_setenv("GST_TRACERS", "leaks", FALSE);
    gst_init(nullptr, nullptr);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    int leaked = 0;
    gst_debug_set_threshold_for_name("GST_TRACER", GST_LEVEL_TRACE);
    gst_debug_add_log_function(count_alive, &leaked, nullptr);
    // Stops GStreamer's thread pools, so the leak checker of the sanitizer
    // build finds a quiet process at exit; the tracer reports on its way out.
    gst_deinit();
    if (leaked > 0) std::fprintf(stderr, "%d GStreamer objects left alive by the tests\n", leaked);
    return result != 0 ? result : (leaked > 0 ? 1 : 0);
}
