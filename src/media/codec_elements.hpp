#pragma once

// The codec-specific elements: encoders tuned by bitrate and profile, parsers
// and RTP payloaders, and the names of each codec's elements and caps.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "core/resolution.hpp"
#include "gst/element.hpp"

namespace ov::media {

struct CodecNames {
    const char* media_type;     // "video/x-h264"
    const char* rtp_encoding;   // "H264"
    const char* depayloader;    // "rtph264depay"
    const char* parser;         // "h264parse"
    const char* decoder;        // "avdec_h264"
    const char* payloader;      // "rtph264pay"
};

const CodecNames& codec_names(Codec codec);

// The construction properties of an H.264 encoder of `family` ("x264",
// "openh264", "mfh264", "videotoolbox"), in the order they are applied.
std::vector<gst::Property> h264_encoder_properties(std::string_view family, uint32_t bitrate_kbps,
                                                   EncoderProfile profile);

// The settings of an AV1 encoder: `always` are set on every release of the
// element, `when_present` only where the element has them.
struct EncoderTuning {
    std::vector<gst::Property> always;
    std::vector<gst::Property> when_present;
};

// The live tuning of the AV1 encoder `factory` ("rav1enc", "svtav1enc", "av1enc").
EncoderTuning av1_encoder_tuning(std::string_view factory, uint32_t bitrate_kbps, EncoderProfile profile);

// What makes the encoder `factory` place a key frame at least every `frames`
// frames; `optional` settings are looked up first. None for 0 (the encoder's
// own choice) and for an encoder we do not know.
struct KeyframeSetting {
    gst::Property property;
    bool optional;
};
std::vector<KeyframeSetting> keyframe_interval_properties(std::string_view factory, uint32_t frames);

// Named "encoder". H.264 follows choose_h264_encoder(), AV1 choose_av1_encoder()
// for pictures of `input_size` when it is known.
gst::ElementResult make_encoder(Codec codec, uint32_t bitrate_kbps, EncoderProfile profile,
                                uint32_t keyframe_interval = 30, std::optional<Resolution> input_size = std::nullopt);
// The decoder of the codec; for AV1 whichever of dav1ddec and av1dec is installed.
const char* decoder_factory(Codec codec);
// h264parse/h265parse with "config-interval" -1; av1parse as it is.
gst::ElementResult make_parser(Codec codec);
// "pt" 96, no automatic header extensions, parameter sets with every key frame.
gst::ElementResult make_payloader(Codec codec);

}  // namespace ov::media
