#include "media/warm_overlay.hpp"

#include <cstddef>
#include <mutex>
#include <variant>

namespace ov::media {
namespace {

// Overlays kept for reuse; streams that run side by side beyond this many
// get overlays of their own that are not kept.
constexpr std::size_t kKept = 4;

struct KeptOverlays {
    std::mutex mutex;  // protects keep and overlays; a leaf lock: held only to check and make elements, never to wait
    bool keep = false;
    std::vector<gst::ElementPtr> overlays;
};

KeptOverlays& kept() {
    // Never destroyed: streams may still close while the interpreter exits.
    static auto* overlays = new KeptOverlays();
    return *overlays;
}

// Only the keeper holds it: no bin, no pipeline, no other reference that
// could use it while the next stream does.
bool idle(GstElement* overlay) {
    return GST_OBJECT_PARENT(overlay) == nullptr && GST_OBJECT_REFCOUNT_VALUE(overlay) == 1 &&
           GST_STATE(overlay) == GST_STATE_NULL && GST_STATE_PENDING(overlay) == GST_STATE_VOID_PENDING;
}

gst::ElementResult take_or_make() {
    KeptOverlays& keeper = kept();
    const std::lock_guard lock(keeper.mutex);
    for (const gst::ElementPtr& overlay : keeper.overlays) {
        if (idle(overlay.get())) return gst::ElementPtr::ref(overlay.get());
    }
    auto made = gst::make_element({"timeoverlay", std::nullopt, {}});
    if (made && keeper.keep && keeper.overlays.size() < kKept) keeper.overlays.push_back(made.value());
    return made;
}

}  // namespace

gst::ElementResult take_warm_overlay(const std::vector<gst::Property>& properties) {
    auto overlay = take_or_make();
    if (!overlay) return overlay;
    for (const gst::Property& property : properties) {
        if (const auto* text = std::get_if<gst::FromString>(&property.value)) {
            gst::set_property_from_string(overlay.value().get(), property.name, text->text);
        } else {
            gst::set_property(overlay.value().get(), property.name, property.value);
        }
    }
    return overlay;
}

void keep_warm_overlays(bool keep) {
    std::vector<gst::ElementPtr> released;
    {
        KeptOverlays& keeper = kept();
        const std::lock_guard lock(keeper.mutex);
        keeper.keep = keep;
        if (!keep) released.swap(keeper.overlays);
    }
    // Unreferenced outside the lock: an idle overlay is finalised here.
}

}  // namespace ov::media
