#include "media/codec_elements.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "media/av1_choice.hpp"
#include "media/h264_choice.hpp"
#include "media/nominal_frame_rate.hpp"

namespace ov::media {
namespace {

using gst::FromString;
using gst::Property;

constexpr const char* kEncoderName = "encoder";

constexpr CodecNames kH264{"video/x-h264", "H264", "rtph264depay", "h264parse", "avdec_h264", "rtph264pay"};
constexpr CodecNames kH265{"video/x-h265", "H265", "rtph265depay", "h265parse", "avdec_h265", "rtph265pay"};
constexpr CodecNames kAv1{"video/x-av1", "AV1", "rtpav1depay", "av1parse", "av1dec", "rtpav1pay"};

// Property lists are applied in order; each profile names only what it sets.
std::vector<Property> x264_properties(uint32_t bitrate, EncoderProfile profile) {
    std::vector<Property> properties{{"bitrate", bitrate}};
    switch (profile) {
        case EncoderProfile::LowLatency:
            properties.insert(properties.end(), {
                                                    {"speed-preset", FromString{"ultrafast"}},
                                                    {"tune", FromString{"zerolatency"}},
                                                    {"me", FromString{"dia"}},
                                                    {"subme", 1u},
                                                    {"bframes", 0u},
                                                    {"rc-lookahead", int32_t{0}},
                                                    {"sync-lookahead", int32_t{0}},
                                                    {"sliced-threads", true},
                                                });
            break;
        case EncoderProfile::Balanced:
            properties.insert(properties.end(), {
                                                    {"speed-preset", FromString{"medium"}},
                                                    {"me", FromString{"umh"}},
                                                    {"analyse", FromString{"i4x4+i8x8+p8x8"}},
                                                    {"subme", 8u},
                                                    {"dct8x8", true},
                                                    {"bframes", 0u},
                                                    {"rc-lookahead", int32_t{20}},
                                                });
            break;
        case EncoderProfile::HighQuality:
            properties.insert(properties.end(), {
                                                    {"speed-preset", FromString{"slow"}},
                                                    {"me", FromString{"umh"}},
                                                    {"analyse", FromString{"i4x4+i8x8+p8x8+p4x4"}},
                                                    {"subme", 10u},
                                                    {"dct8x8", true},
                                                    {"bframes", 0u},
                                                    {"rc-lookahead", int32_t{40}},
                                                });
            break;
    }
    return properties;
}

std::vector<Property> openh264_properties(uint32_t bitrate, EncoderProfile profile) {
    // openh264enc counts bits per second; kilobits above 2^32 / 1000 saturate.
    const uint32_t bits_per_second = bitrate > 4'294'967u ? 4'294'967'295u : bitrate * 1000u;
    const bool low = profile == EncoderProfile::LowLatency;
    const char* complexity = low ? "low" : profile == EncoderProfile::Balanced ? "medium" : "high";
    return {
        {"bitrate", bits_per_second},
        {"complexity", FromString{complexity}},
        {"rate-control", FromString{"bitrate"}},
        {"deblocking", FromString{low ? "off" : "on"}},
        {"enable-frame-skip", low},
        {"multi-thread", 0u},
    };
}

std::vector<Property> mfh264_properties(uint32_t bitrate, EncoderProfile profile) {
    const bool low = profile == EncoderProfile::LowLatency;
    const bool balanced = profile == EncoderProfile::Balanced;
    return {
        {"bitrate", bitrate},
        {"low-latency", low},
        {"bframes", 0u},
        {"quality-vs-speed", low ? 0u : balanced ? 50u : 100u},
        {"ref", low ? 1u : balanced ? 2u : 4u},
        {"rc-mode", FromString{"cbr"}},
    };
}

std::vector<Property> videotoolbox_properties(uint32_t bitrate, EncoderProfile profile) {
    std::string limits;
    switch (profile) {
        case EncoderProfile::LowLatency: limits = fmt::format("{},1.0", bitrate); break;
        case EncoderProfile::Balanced: limits = fmt::format("{},2.0", bitrate); break;
        // 32-bit unsigned throughout, like every other bitrate: huge rates wrap rather than widen.
        case EncoderProfile::HighQuality:
            limits = fmt::format("{},4.0", static_cast<uint32_t>(bitrate * 3u) / 2u);
            break;
    }
    return {
        {"bitrate", bitrate},
        {"realtime", profile != EncoderProfile::HighQuality},
        {"allow-frame-reordering", false},
        {"rate-control", FromString{"cbr"}},
        {"data-rate-limits", std::move(limits)},
    };
}

uint32_t processors() { return static_cast<uint32_t>(std::max(1u, g_get_num_processors())); }

int32_t clamped_signed(uint32_t value) {
    return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

// libaom in its real-time mode: one pass, no look-ahead, constant bitrate, a
// thread per core, and tile columns (counted as a power of two) and row
// threading so that two cores work on one picture at once.
EncoderTuning av1enc_tuning(uint32_t bitrate, EncoderProfile profile) {
    const uint32_t cores = processors();
    const int32_t cpu_used = profile == EncoderProfile::LowLatency ? 9 : profile == EncoderProfile::Balanced ? 8 : 7;
    return {
        {
            {"cpu-used", cpu_used},
            {"end-usage", FromString{"cbr"}},
            {"target-bitrate", bitrate},
            // The element's default range of quantizers is 0 to 0, which libaom's
            // constant-bitrate control cannot work in (it aborts on assertion builds).
            {"max-quantizer", 63u},
            {"lag-in-frames", 0u},
            {"threads", cores},
        },
        {
            // The real-time usage must come first: it decides which speeds are valid.
            {"usage-profile", FromString{"realtime"}},
            {"row-mt", true},
            {"tile-columns", cores >= 4 ? 2u : cores >= 2 ? 1u : 0u},
        },
    };
}

// rav1e and SVT-AV1 are not packaged everywhere, so every property is looked
// up first and given as text: their types differ between releases.
EncoderTuning rav1enc_tuning(uint32_t bitrate, EncoderProfile profile) {
    const uint32_t cores = processors();
    const char* speed = profile == EncoderProfile::LowLatency ? "10" : profile == EncoderProfile::Balanced ? "9" : "8";
    // rav1e counts bits per second in a signed 32-bit number.
    const uint64_t bits = std::min<uint64_t>(uint64_t{bitrate} * 1000u, std::numeric_limits<int32_t>::max());
    return {{},
            {
                {"speed-preset", FromString{speed}},
                {"low-latency", true},
                {"bitrate", FromString{std::to_string(bits)}},
                {"threads", FromString{std::to_string(cores)}},
                {"tiles", FromString{std::to_string(cores)}},
            }};
}

EncoderTuning svtav1enc_tuning(uint32_t bitrate, EncoderProfile profile) {
    const char* preset = profile == EncoderProfile::LowLatency ? "12" : profile == EncoderProfile::Balanced ? "11" : "10";
    return {{},
            {
                {"preset", FromString{preset}},
                {"target-bitrate", FromString{std::to_string(bitrate)}},
                {"logical-processors", FromString{std::to_string(processors())}},
                // Low-delay prediction: no frame waits for a later one.
                {"parameters-string", std::string{"pred-structure=1"}},
            }};
}

void set_one(GstElement* element, const Property& property) {
    if (const auto* text = std::get_if<FromString>(&property.value)) {
        gst::set_property_from_string(element, property.name, text->text);
    } else {
        gst::set_property(element, property.name, property.value);
    }
}

// For elements we cannot try on every release: a property that is missing, or
// whose range on that release refuses the value, keeps the element's default.
void apply_present(GstElement* element, const std::vector<Property>& properties) {
    for (const auto& property : properties) {
        if (!gst::has_property(element, property.name.c_str())) continue;
        try {
            set_one(element, property);
        } catch (const InternalFault& fault) {
            OV_WARN(log::kPipeline, "[encoder] {} keeps its default: {}", property.name, fault.what());
        }
    }
}

gst::ElementResult finish_encoder(gst::ElementResult made, uint32_t keyframe_interval) {
    if (!made) return made;
    GstElement* encoder = made.value().get();
    const std::string factory = GST_OBJECT_NAME(gst_element_get_factory(encoder));
    for (const auto& [property, optional] : keyframe_interval_properties(factory, keyframe_interval)) {
        if (optional) {
            apply_present(encoder, {property});
        } else {
            set_one(encoder, property);
        }
    }
    return made;
}

}  // namespace

EncoderTuning av1_encoder_tuning(std::string_view factory, uint32_t bitrate_kbps, EncoderProfile profile) {
    if (factory == "rav1enc") return rav1enc_tuning(bitrate_kbps, profile);
    if (factory == "svtav1enc") return svtav1enc_tuning(bitrate_kbps, profile);
    return av1enc_tuning(bitrate_kbps, profile);
}

std::vector<KeyframeSetting> keyframe_interval_properties(std::string_view factory, uint32_t frames) {
    if (frames == 0) return {};  // the encoder's own choice
    const std::string text = std::to_string(frames);
    if (factory == "x264enc") return {{{"key-int-max", static_cast<uint32_t>(clamped_signed(frames))}, false}};
    if (factory == "openh264enc") return {{{"gop-size", frames}, false}};
    // x265enc's own key-int-max is missing from older releases; the option string is not.
    if (factory == "x265enc") return {{{"option-string", "keyint=" + text}, false}};
    if (factory == "av1enc") return {{{"keyframe-max-dist", clamped_signed(frames)}, false}};
    if (factory == "rav1enc") {
        // rav1e refuses a minimum above the maximum; its default minimum is 12.
        return {{{"min-key-frame-interval", FromString{std::to_string(std::min<uint32_t>(frames, 12))}}, true},
                {{"max-key-frame-interval", FromString{text}}, true}};
    }
    // SVT-AV1 counts the frames between two intra frames, not the distance.
    if (factory == "svtav1enc") {
        return {{{"intra-period-length", FromString{std::to_string(clamped_signed(frames) - 1)}}, true}};
    }
    if (factory == "mfh264enc") return {{{"gop-size", FromString{text}}, true}};
    if (factory == "vtenc_h264") return {{{"max-keyframe-interval", FromString{text}}, true}};
    return {};
}

std::vector<gst::Property> h264_encoder_properties(std::string_view family, uint32_t bitrate_kbps,
                                                   EncoderProfile profile) {
    if (family == "openh264") return openh264_properties(bitrate_kbps, profile);
    if (family == "mfh264") return mfh264_properties(bitrate_kbps, profile);
    if (family == "videotoolbox") return videotoolbox_properties(bitrate_kbps, profile);
    return x264_properties(bitrate_kbps, profile);
}

const CodecNames& codec_names(Codec codec) {
    switch (codec) {
        case Codec::H265: return kH265;
        case Codec::AV1: return kAv1;
        case Codec::H264: break;
    }
    return kH264;
}

gst::ElementResult make_encoder(Codec codec, uint32_t bitrate_kbps, EncoderProfile profile,
                                uint32_t keyframe_interval, std::optional<Resolution> input_size) {
    switch (codec) {
        case Codec::H265:
        {
            // One low-delay setting serves every profile.
            auto encoder = gst::make_element({"x265enc",
                                              kEncoderName,
                                              {{"speed-preset", FromString{"ultrafast"}},
                                               {"bitrate", bitrate_kbps},
                                               {"tune", FromString{"zerolatency"}}}});
            if (encoder) give_nominal_frame_rate(encoder.value().get());
            return finish_encoder(std::move(encoder), keyframe_interval);
        }
        case Codec::AV1:
        {
            const std::string factory(choose_av1_encoder(input_size));
            const EncoderTuning tuning = av1_encoder_tuning(factory, bitrate_kbps, profile);
            auto encoder = gst::make_element({factory, kEncoderName, {}});
            if (!encoder) return encoder;
            // Looked-up properties first: libaom's usage decides the range of its speed.
            apply_present(encoder.value().get(), tuning.when_present);
            for (const auto& property : tuning.always) set_one(encoder.value().get(), property);
            // Their rate control plans each frame's share of the bitrate from
            // the frame rate, which frames pushed with times of their own lack.
            give_nominal_frame_rate(encoder.value().get());
            return finish_encoder(std::move(encoder), keyframe_interval);
        }
        case Codec::H264: break;
    }
    const std::string_view family = choose_h264_encoder();
    return finish_encoder(
        gst::make_element({h264_factory(family), kEncoderName, h264_encoder_properties(family, bitrate_kbps, profile)}),
        keyframe_interval);
}

const char* decoder_factory(Codec codec) {
    if (codec == Codec::AV1) return av1_decoder_factory();
    return codec_names(codec).decoder;
}

gst::ElementResult make_parser(Codec codec) {
    const char* factory = codec_names(codec).parser;
    if (codec == Codec::AV1) return gst::make_element({factory, std::nullopt, {}});
    // Parameter sets with every key frame, so any key frame starts a decodable stream.
    return gst::make_element({factory, std::nullopt, {{"config-interval", int32_t{-1}}}});
}

gst::ElementResult make_payloader(Codec codec) {
    auto made = gst::make_element({codec_names(codec).payloader, std::nullopt, {}});
    if (!made) return made;
    GstElement* payloader = made.value().get();
    gst::set_property(payloader, "pt", 96u);
    // The timestamp extension is written by our own probe, not by the payloader.
    if (gst::has_property(payloader, "auto-header-extension")) {
        gst::set_property(payloader, "auto-header-extension", false);
    }
    if (gst::has_property(payloader, "config-interval")) {
        gst::set_property(payloader, "config-interval", int32_t{-1});
    }
    if (codec == Codec::H264 && gst::has_property(payloader, "aggregate-mode")) {
        gst::set_property_from_string(payloader, "aggregate-mode", "zero-latency");
    }
    return made;
}

}  // namespace ov::media
