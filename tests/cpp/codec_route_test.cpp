// The codec a stream sends and whether it decodes and encodes again to get it.

#include <gtest/gtest.h>

#include "engine/codec_route.hpp"
#include "media/input_codec.hpp"

namespace ov::engine {
namespace {

using Kind = CodecRoute::Kind;

// Each row is one call to route_codec and the route it should give. input is empty when the input
// codec is not known before the stream runs, and requested only counts when requested_set is true.
struct RouteCase {
    const char* name;
    std::optional<Codec> input;
    Codec requested;
    bool requested_set;
    bool needs_decoding;
    bool decodable;
    Kind kind;
    Codec output;
};

// Taken together, the rows show four outcomes. A codec left out passes the input codec through. A
// set codec that differs from the input gives Recode. A known input that must be decoded, or
// recoded, without a decoder gives Undecodable. An unknown input stays PassThrough and reports the
// requested codec, even when decoding is needed and no decoder is there.
TEST(CodecRoute, InputCodecAgainstTheRequestedOne) {
    const RouteCase cases[] = {
        {"left out: H.265 input stays H.265", Codec::H265, Codec::H264, false, false, true, Kind::PassThrough,
         Codec::H265},
        {"left out: AV1 input stays AV1", Codec::AV1, Codec::H264, false, false, true, Kind::PassThrough, Codec::AV1},
        {"set and equal", Codec::H264, Codec::H264, true, false, true, Kind::PassThrough, Codec::H264},
        {"set and different", Codec::H264, Codec::H265, true, false, true, Kind::Recode, Codec::H265},
        {"set H.264 over an H.265 input", Codec::H265, Codec::H264, true, false, true, Kind::Recode, Codec::H264},
        {"input unknown before it runs", std::nullopt, Codec::H265, true, true, false, Kind::PassThrough,
         Codec::H265},
        {"input unknown, codec left out", std::nullopt, Codec::H264, false, false, true, Kind::PassThrough,
         Codec::H264},
        {"recode without a decoder", Codec::AV1, Codec::H264, true, false, false, Kind::Undecodable, Codec::H264},
        {"decoded anyway without a decoder", Codec::H265, Codec::H264, false, true, false, Kind::Undecodable,
         Codec::H265},
        {"passed through without a decoder", Codec::H265, Codec::H264, false, false, false, Kind::PassThrough,
         Codec::H265},
    };
    for (const auto& c : cases) {
        // All rows share one loop, so the trace names the row behind a failed expectation.
        SCOPED_TRACE(c.name);
        const CodecRoute route = route_codec(c.input, c.requested, c.requested_set, c.needs_decoding, c.decodable);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.output, c.output);
    }
}

// Each element maps to the package to install, and an unknown element maps to an empty string.
// undecodable_message puts the codec, the missing element and that package into one sentence.
TEST(CodecRoute, MissingElementNamesItsPackage) {
    const std::pair<const char*, const char*> cases[] = {
        {"avdec_h265", "gstreamer1.0-libav"},
        {"h265parse", "gstreamer1.0-plugins-bad"},
        {"av1dec", "gstreamer1.0-plugins-bad"},
        {"rtph265depay", "gstreamer1.0-plugins-good"},
        {"madeupdec", ""},
    };
    // The element name is streamed into the failure, so a wrong row can be told apart from the
    // others.
    for (const auto& [element, package] : cases) EXPECT_EQ(media::package_of_element(element), package) << element;
    EXPECT_EQ(media::undecodable_message(Codec::H265, "avdec_h265"),
              "the input is H265 video, which cannot be decoded here: the GStreamer element avdec_h265 is missing "
              "(install gstreamer1.0-libav)");
}

}  // namespace
}  // namespace ov::engine
