#include "media/av1_choice.hpp"

#include <glib.h>

#include <array>
#include <cstdlib>

#include "core/log.hpp"
#include "gst/init.hpp"

namespace ov {
namespace {

// In order of preference: rav1e and SVT-AV1 keep up with live video at larger
// sizes than libaom, which is the one Debian ships with the good plugins.
constexpr std::array<std::string_view, 3> kEncoders{"rav1enc", "svtav1enc", "av1enc"};

constexpr const char* kVariable = "ORVANE_AV1_ENCODER";

}  // namespace

std::string_view choose_av1_encoder() {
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
