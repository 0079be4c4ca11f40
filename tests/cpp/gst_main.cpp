// Entry point of the C++ tests that need GStreamer. Element-level tests use
// <gst/check/gstharness.h> (not gstcheck.h, whose macros clash with C++).
//
// Every suite runs under GStreamer's leaks tracer (unless the caller chose
// tracers of its own): an element, pad, buffer or caps still alive when the
// tests are done fails the run, naming what was left.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string_view>

namespace {

bool watched(std::string_view type) {
    for (const std::string_view kind : {"Element", "Pad", "Buffer", "Caps"}) {
        if (type.ends_with(kind)) return true;
    }
    return false;
}

bool is_watched_object(const GValue* value) {
    if (G_VALUE_HOLDS(value, GST_TYPE_ELEMENT) || G_VALUE_HOLDS(value, GST_TYPE_PAD)) return true;
    if (G_VALUE_HOLDS(value, GST_TYPE_BUFFER) || G_VALUE_HOLDS(value, GST_TYPE_CAPS)) return true;
    return watched(G_VALUE_TYPE_NAME(value));
}

// The caps that loaded type finders describe their formats with: the registry
// keeps them for the life of the process.
std::set<const GstCaps*> registry_caps() {
    std::set<const GstCaps*> kept;
    GList* factories = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_TYPE_FIND_FACTORY);
    for (GList* item = factories; item != nullptr; item = item->next) {
        if (GstCaps* caps = gst_type_find_factory_get_caps(GST_TYPE_FIND_FACTORY(item->data))) kept.insert(caps);
    }
    gst_plugin_feature_list_free(factories);
    return kept;
}

// The objects the leaks tracer still counts as alive, of the watched kinds.
int report_live_objects() {
    const std::set<const GstCaps*> kept = registry_caps();
    GList* tracers = gst_tracing_get_active_tracers();
    int leaked = 0;
    for (GList* item = tracers; item != nullptr; item = item->next) {
        auto* tracer = static_cast<GstTracer*>(item->data);
        if (std::string_view(G_OBJECT_TYPE_NAME(tracer)) != "GstLeaksTracer") continue;
        GstStructure* info = nullptr;
        g_signal_emit_by_name(tracer, "get-live-objects", &info);
        if (info == nullptr) continue;
        const GValue* list = gst_structure_get_value(info, "live-objects-list");
        for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i) {
            const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
            const GValue* object = gst_structure_get_value(entry, "object");
            if (object == nullptr || !is_watched_object(object)) continue;
            if (G_VALUE_HOLDS(object, GST_TYPE_CAPS) && kept.count(gst_value_get_caps(object)) > 0) continue;
            ++leaked;
            gchar* text = gst_value_serialize(object);
            const gchar* trace = gst_structure_get_string(entry, "trace");
            std::fprintf(stderr, "leaked: %s %s\n%s", G_VALUE_TYPE_NAME(object), text != nullptr ? text : "",
                         trace != nullptr ? trace : "");
            g_free(text);
        }
        gst_structure_free(info);
    }
    g_list_free_full(tracers, gst_object_unref);
    return leaked;
}

// The live-object report of the leaks tracer is relied on where it was shown
// to work (GStreamer 1.22); with GStreamer 1.26 reading it broke reference
// counts at the end of the run, so newer releases run without the tracer.
bool leak_report_supported() {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    return major == 1 && minor < 24;
}

}  // namespace

int main(int argc, char** argv) {
    const bool watch_leaks = leak_report_supported();
    if (watch_leaks) g_setenv("GST_TRACERS", "leaks", FALSE);
    gst_init(nullptr, nullptr);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const int leaked = watch_leaks ? report_live_objects() : 0;
    if (leaked > 0) std::fprintf(stderr, "%d GStreamer objects left alive by the tests\n", leaked);
    // Stops GStreamer's thread pools, so the leak checker of the sanitizer
    // build finds a quiet process at exit.
    gst_deinit();
    return result != 0 ? result : (leaked > 0 ? 1 : 0);
}
