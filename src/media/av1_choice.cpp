#include "media/av1_choice.hpp"

#include <glib.h>

#include <array>
#include <cstdlib>

#include "core/log.hpp"
#include "gst/caps.hpp"
#include "gst/init.hpp"

namespace ov {
namespace {

// In order of preference: rav1e and SVT-AV1 keep up with live video at larger
// sizes than libaom, which is the one Debian ships with the good plugins.
constexpr std::array<std::string_view, 3> kEncoders{"rav1enc", "svtav1enc", "av1enc"};

constexpr const char* kVariable = "ORVANE_AV1_ENCODER";

// Whether the encoder's input template admits raw pictures of `size`: the
// encoders differ in the smallest picture they take, and one that refuses
// the stream's size ends it with "not-negotiated".
bool takes_size(const char* factory_name, Resolution size) {
    const gst::FactoryPtr factory = gst::FactoryPtr::take(gst_element_factory_find(factory_name));
    if (!factory) return false;
    const gst::CapsPtr wanted = gst::make_caps(
        "video/x-raw", {{"width", static_cast<int32_t>(size.width)}, {"height", static_cast<int32_t>(size.height)}});
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory.get()); item != nullptr;
         item = item->next) {
        auto* pad_template = static_cast<GstStaticPadTemplate*>(item->data);
        if (pad_template->direction != GST_PAD_SINK) continue;
        const gst::CapsPtr accepted = gst::CapsPtr::take(gst_static_pad_template_get_caps(pad_template));
        if (gst_caps_can_intersect(accepted.get(), wanted.get())) return true;
    }
    return false;
}

}  // namespace

std::string_view choose_av1_encoder(std::optional<Resolution> size) {
    const bool initialised = !gst::init().has_value();

    if (const char* value = std::getenv(kVariable); value != nullptr &&
                                                    g_utf8_validate(value, -1, nullptr)) {
        const std::string_view requested(value);
        for (const std::string_view name : kEncoders) {
            if (name == requested) return name;
        }
        OV_WARN(log::kPipeline, "[AV1] ignoring unknown ORVANE_AV1_ENCODER={}", requested);
    }
    if (initialised) {
        if (size) {
            for (const std::string_view name : kEncoders) {
                if (takes_size(name.data(), *size)) return name;
            }
        }
        for (const std::string_view name : kEncoders) {
            if (gst::factory_exists(name.data())) return name;
        }
    }
    // The build then names the encoder that Debian's good plugins carry.
    OV_WARN(log::kPipeline, "[AV1] no AV1 encoder available; pipeline construction will fail");
    return kEncoders.back();
}

const char* av1_decoder_factory() {
    if (!gst::init().has_value() && gst::factory_exists("dav1ddec")) return "dav1ddec";
    return "av1dec";
}

}  // namespace ov
