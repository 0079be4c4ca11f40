// Encoders, parsers and payloaders as built: every property read back from the
// real element, for each encoder family installed here.

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gst/caps.hpp"
#include "gst/element.hpp"
#include "gst/init.hpp"
#include "media/codec_elements.hpp"

namespace ov::media {
namespace {

using gst::ElementPtr;
using Properties = std::map<std::string, std::string>;

// The three profiles, for the tests whose expected result is the same for every profile.
constexpr EncoderProfile kProfiles[] = {EncoderProfile::LowLatency, EncoderProfile::Balanced,
                                        EncoderProfile::HighQuality};

// A property as GStreamer writes it ("ultrafast", "i4x4+i8x8+p8x8", "true", "4000").
std::string read_back(GstElement* element, const char* name) {
    // The GValue is initialised with the property's own type, so any property can be serialised. A
    // missing property gives a marker text, so the mismatch appears in the failure message.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (pspec == nullptr) return "<no such property>";
    GValue value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    g_object_get_property(G_OBJECT(element), name, &value);
    const gst::StringPtr text = gst::StringPtr::take(gst_value_serialize(&value));
    g_value_unset(&value);
    return text ? text.get() : "<none>";
}

// `text` as GStreamer would write it back for the property ("zerolatency" may read back as "Zero latency").
std::string normalised(GstElement* element, const char* name, const std::string& text) {
    // The expected text is parsed against the property's spec and serialised again, so expected
    // and actual values are compared in the same written form. Text that cannot be parsed gives a
    // marker that never equals a read-back value.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (pspec == nullptr) return text;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    if (!gst_value_deserialize_with_pspec(&value, text.c_str(), pspec)) {
        g_value_unset(&value);
        return "<cannot convert " + text + ">";
    }
    const gst::StringPtr serialised = gst::StringPtr::take(gst_value_serialize(&value));
    g_value_unset(&value);
    return serialised.get();
}

// The factory's object name, such as "x264enc", copied into a string.
std::string factory_of(GstElement* element) { return GST_OBJECT_NAME(gst_element_get_factory(element)); }

// What the element reads back for each named property; a property expected
// as "default" must still hold the value of a freshly made element.
void expect_properties(GstElement* element, const Properties& expected, const std::string& context) {
    // A fresh element of the same factory, made once per call, supplies the values for properties
    // expected as "default".
    const ElementPtr fresh = ElementPtr::ref(gst_element_factory_make(factory_of(element).c_str(), nullptr));
    for (const auto& [name, value] : expected) {
        // Comparing with the fresh element means the test never hard-codes an encoder's own
        // defaults.
        const std::string wanted =
            value == "default" ? read_back(fresh.get(), name.c_str()) : normalised(element, name.c_str(), value);
        EXPECT_EQ(read_back(element, name.c_str()), wanted) << context << ": " << name;
    }
}

class Encoder : public testing::Test {
protected:
    // Both variables are cleared so the family chosen in one test does not carry over to the next.
    void TearDown() override {
        unsetenv("ORVANE_H264_ENCODER");
        unsetenv("ORVANE_AV1_ENCODER");
    }

    // If make_encoder fails, the throw ends the test with the factory's error message. Every
    // encoder built here must also be named "encoder".
    static ElementPtr build(Codec codec, uint32_t bitrate, EncoderProfile profile) {
        auto made = make_encoder(codec, bitrate, profile);
        if (!made) throw std::runtime_error(made.error().message);
        ElementPtr encoder = std::move(made).value();
        EXPECT_EQ(gst::element_name(encoder.get()), "encoder");
        return encoder;
    }
};

TEST_F(Encoder, X264ByProfile) {
    if (!gst::factory_exists("x264enc")) GTEST_SKIP() << "x264enc is not installed";
    setenv("ORVANE_H264_ENCODER", "x264", 1);
    // Each "default" entry is a property the profile must leave unset. These are the same
    // properties that are missing from that profile's list in H264EncoderProperties below.
    const std::pair<EncoderProfile, Properties> cases[] = {
        {EncoderProfile::LowLatency,
         {{"bitrate", "4000"}, {"speed-preset", "ultrafast"}, {"tune", "zerolatency"}, {"me", "dia"},
          {"analyse", "default"}, {"subme", "1"}, {"dct8x8", "default"}, {"bframes", "0"}, {"rc-lookahead", "0"},
          {"sync-lookahead", "0"}, {"sliced-threads", "true"}}},
        {EncoderProfile::Balanced,
         {{"bitrate", "4000"}, {"speed-preset", "medium"}, {"tune", "default"}, {"me", "umh"},
          {"analyse", "i4x4+i8x8+p8x8"}, {"subme", "8"}, {"dct8x8", "true"}, {"bframes", "0"},
          {"rc-lookahead", "20"}, {"sync-lookahead", "default"}, {"sliced-threads", "default"}}},
        {EncoderProfile::HighQuality,
         {{"bitrate", "4000"}, {"speed-preset", "slow"}, {"tune", "default"}, {"me", "umh"},
          {"analyse", "i4x4+i8x8+p8x8+p4x4"}, {"subme", "10"}, {"dct8x8", "true"}, {"bframes", "0"},
          {"rc-lookahead", "40"}, {"sync-lookahead", "default"}, {"sliced-threads", "default"}}},
    };
    for (const auto& [profile, expected] : cases) {
        const ElementPtr encoder = build(Codec::H264, 4000, profile);
        EXPECT_EQ(factory_of(encoder.get()), "x264enc");
        expect_properties(encoder.get(), expected, std::string(plain_name(profile)));
    }
}

TEST_F(Encoder, OpenH264ByProfileAndBitrate) {
    if (!gst::factory_exists("openh264enc")) GTEST_SKIP() << "openh264enc is not installed";
    // The variable wins even where x264enc is installed.
    setenv("ORVANE_H264_ENCODER", "openh264", 1);
    const std::pair<EncoderProfile, Properties> cases[] = {
        {EncoderProfile::LowLatency,
         {{"complexity", "low"}, {"rate-control", "bitrate"}, {"deblocking", "off"}, {"enable-frame-skip", "true"},
          {"multi-thread", "0"}}},
        {EncoderProfile::Balanced,
         {{"complexity", "medium"}, {"rate-control", "bitrate"}, {"deblocking", "on"},
          {"enable-frame-skip", "false"}, {"multi-thread", "0"}}},
        {EncoderProfile::HighQuality,
         {{"complexity", "high"}, {"rate-control", "bitrate"}, {"deblocking", "on"},
          {"enable-frame-skip", "false"}, {"multi-thread", "0"}}},
    };
    for (const auto& [profile, expected] : cases) {
        const ElementPtr encoder = build(Codec::H264, 4000, profile);
        EXPECT_EQ(factory_of(encoder.get()), "openh264enc");
        expect_properties(encoder.get(), expected, std::string(plain_name(profile)));
    }
    // Bits per second, saturating where kilobits × 1000 leaves 32 bits.
    const std::pair<uint32_t, const char*> rates[] = {
        {4000, "4000000"}, {4'294'967, "4294967000"}, {4'294'968, "4294967295"}, {5'000'000, "4294967295"}};
    // Kilobits are multiplied by 1000 and capped at 4294967295. Worked: 4294967 × 1000 =
    // 4294967000 still fits, but 4294968 × 1000 = 4294968000 does not, so it saturates; 5000000
    // saturates as well.
    for (const auto& [kbps, bits] : rates) {
        const ElementPtr encoder = build(Codec::H264, kbps, EncoderProfile::LowLatency);
        EXPECT_EQ(read_back(encoder.get(), "bitrate"), bits) << kbps << " kbit/s";
    }
}

// x265enc ignores the profile: bitrate 3000 and the same preset and tune for all three.
TEST_F(Encoder, X265SameForEveryProfile) {
    if (!gst::factory_exists("x265enc")) GTEST_SKIP() << "x265enc is not installed";
    for (const auto profile : kProfiles) {
        const ElementPtr encoder = build(Codec::H265, 3000, profile);
        EXPECT_EQ(factory_of(encoder.get()), "x265enc");
        expect_properties(encoder.get(),
                          {{"speed-preset", "ultrafast"}, {"bitrate", "3000"}, {"tune", "zerolatency"}},
                          std::string(plain_name(profile)));
    }
}

// A case runs only where its factory is absent. Every profile must then fail with the element
// factory's missing-factory message.
TEST_F(Encoder, MissingFamiliesGiveTheMissingFactoryError) {
    const struct {
        const char* variable;  // ORVANE_H264_ENCODER or ORVANE_AV1_ENCODER
        Codec codec;
        const char* factory;
    } cases[] = {
        {"mfh264", Codec::H264, "mfh264enc"},
        {"videotoolbox", Codec::H264, "vtenc_h264"},
        {"rav1enc", Codec::AV1, "rav1enc"},
        {"svtav1enc", Codec::AV1, "svtav1enc"},
    };
    for (const auto& c : cases) {
        if (gst::factory_exists(c.factory)) continue;  // installed here: nothing missing to show
        // The H.264 cases set the family name, and the AV1 cases set the factory name.
        setenv(c.codec == Codec::AV1 ? "ORVANE_AV1_ENCODER" : "ORVANE_H264_ENCODER", c.variable, 1);
        for (const auto profile : kProfiles) {
            const auto made = make_encoder(c.codec, 4000, profile);
            ASSERT_FALSE(made.ok()) << c.factory;
            EXPECT_EQ(made.error().message, std::string("Failed to find element factory with name '") + c.factory +
                                                "' for creating element");
        }
    }
}

TEST_F(Encoder, Av1LibaomTunedForLiveByProfile) {
    if (!gst::factory_exists("av1enc")) GTEST_SKIP() << "av1enc is not installed";
    // The variable wins over rav1enc and svtav1enc where they are installed.
    setenv("ORVANE_AV1_ENCODER", "av1enc", 1);
    // The expected thread count is the processor count, but at least 1.
    const std::string threads = std::to_string(std::max(1u, g_get_num_processors()));
    // cpu-used falls by one from low latency (9) to high quality (7).
    const std::pair<EncoderProfile, const char*> speeds[] = {
        {EncoderProfile::LowLatency, "9"}, {EncoderProfile::Balanced, "8"}, {EncoderProfile::HighQuality, "7"}};
    for (const auto& [profile, speed] : speeds) {
        const ElementPtr encoder = build(Codec::AV1, 1500, profile);
        EXPECT_EQ(factory_of(encoder.get()), "av1enc");
        Properties expected{{"cpu-used", speed},        {"end-usage", "cbr"},     {"target-bitrate", "1500"},
                            {"max-quantizer", "63"},    {"lag-in-frames", "0"},     {"threads", threads},     {"keyframe-max-dist", "30"}};
        // usage-profile and row-mt are expected only where the installed av1enc has them.
        if (gst::has_property(encoder.get(), "usage-profile")) expected["usage-profile"] = "realtime";
        if (gst::has_property(encoder.get(), "row-mt")) expected["row-mt"] = "true";
        expect_properties(encoder.get(), expected, std::string(plain_name(profile)));
    }
}

// The same interval of 12 reaches each family through its own property; for x265enc it is the
// option-string "keyint=12".
TEST_F(Encoder, KeyframeIntervalReachesEveryInstalledFamily) {
    const struct {
        const char* h264_family;  // for H.264, the family named by the variable
        Codec codec;
        const char* factory;
        const char* property;
        const char* value;  // as read back for an interval of 12
    } cases[] = {
        {"x264", Codec::H264, "x264enc", "key-int-max", "12"},
        {"openh264", Codec::H264, "openh264enc", "gop-size", "12"},
        {nullptr, Codec::H265, "x265enc", "option-string", "keyint=12"},
        {nullptr, Codec::AV1, "av1enc", "keyframe-max-dist", "12"},
    };
    for (const auto& c : cases) {
        if (!gst::factory_exists(c.factory)) continue;
        SCOPED_TRACE(c.factory);
        // H.264 families are chosen by family name, and AV1 by naming the factory itself; x265enc
        // needs no variable.
        if (c.h264_family) setenv("ORVANE_H264_ENCODER", c.h264_family, 1);
        if (c.codec == Codec::AV1) setenv("ORVANE_AV1_ENCODER", c.factory, 1);
        auto made = make_encoder(c.codec, 1000, EncoderProfile::LowLatency, 12);
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_EQ(factory_of(made.value().get()), c.factory);
        // Normalising both sides lets enum and string properties compare in GStreamer's written
        // form.
        EXPECT_EQ(read_back(made.value().get(), c.property), normalised(made.value().get(), c.property, c.value));
    }
}

// The settings of encoders that may not be installed here, and 0 leaving the
// encoder's own choice.
TEST(KeyframeIntervalProperties, PerFactory) {
    // Each entry is written as the property name, "?" if it is optional, then "=" and its text, or
    // "typed" when its value is not text.
    const auto names = [](std::string_view factory, uint32_t frames) {
        std::vector<std::string> out;
        for (const auto& [property, optional] : keyframe_interval_properties(factory, frames)) {
            const auto* text = std::get_if<gst::FromString>(&property.value);
            out.push_back(property.name + (optional ? "?" : "") + "=" + (text ? text->text : "typed"));
        }
        return out;
    };
    using Names = std::vector<std::string>;
    // rav1enc at 60 gets a minimum of 12 and a maximum of 60; at 5 both are 5. svtav1enc at 60
    // gets 59.
    EXPECT_EQ(names("rav1enc", 60), (Names{"min-key-frame-interval?=12", "max-key-frame-interval?=60"}));
    EXPECT_EQ(names("rav1enc", 5), (Names{"min-key-frame-interval?=5", "max-key-frame-interval?=5"}));
    EXPECT_EQ(names("svtav1enc", 60), (Names{"intra-period-length?=59"}));
    EXPECT_EQ(names("mfh264enc", 60), (Names{"gop-size?=60"}));
    EXPECT_EQ(names("vtenc_h264", 60), (Names{"max-keyframe-interval?=60"}));
    // An interval of 0 adds nothing, so the encoder keeps its own choice; a factory without such a
    // property also gets nothing.
    EXPECT_EQ(names("x264enc", 0), Names{});
    EXPECT_EQ(names("fakesink", 60), Names{});
}

// A construction property as text: "name=4000u", "name=-1", "name=true",
// "name=\"text\"" for a typed text, "name~text" for a text GStreamer converts.
std::string describe(const gst::Property& property) {
    // One branch for each alternative of the property value; caps, the remaining case, are written
    // only as "<caps>".
    return std::visit(
        [&](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, uint32_t>) return property.name + "=" + std::to_string(value) + "u";
            else if constexpr (std::is_same_v<T, int32_t>) return property.name + "=" + std::to_string(value);
            else if constexpr (std::is_same_v<T, bool>) return property.name + (value ? "=true" : "=false");
            else if constexpr (std::is_same_v<T, std::string>) return property.name + "=\"" + value + "\"";
            else if constexpr (std::is_same_v<T, gst::FromString>) return property.name + "~" + value.text;
            else return property.name + "=<caps>";
        },
        property.value);
}

std::vector<std::string> described(std::string_view family, uint32_t bitrate, EncoderProfile profile) {
    std::vector<std::string> out;
    // The property list for a family, in the order it is applied, with no element built.
    for (const auto& property : h264_encoder_properties(family, bitrate, profile)) out.push_back(describe(property));
    return out;
}

// The families of other platforms cannot be built here; their settings, and
// the order every family applies them in, are checked on the property lists.
TEST(H264EncoderProperties, EveryFamilyInOrder) {
    using Names = std::vector<std::string>;
    // Worked videotoolbox limits: the bitrate is multiplied by 3 and halved, so 3001 gives 9003 /
    // 2 = 4501. For 2000000000, 6000000000 wraps to 1705032704 in 32 bits, then halves to
    // 852516352. The window is 1.0, 2.0 or 4.0 by profile, and the openh264 case saturates at
    // 4294967295.
    const struct {
        const char* family;
        uint32_t bitrate;
        EncoderProfile profile;
        Names expected;
    } cases[] = {
        {"x264", 4000, EncoderProfile::LowLatency,
         {"bitrate=4000u", "speed-preset~ultrafast", "tune~zerolatency", "me~dia", "subme=1u", "bframes=0u",
          "rc-lookahead=0", "sync-lookahead=0", "sliced-threads=true"}},
        {"x264", 4000, EncoderProfile::Balanced,
         {"bitrate=4000u", "speed-preset~medium", "me~umh", "analyse~i4x4+i8x8+p8x8", "subme=8u", "dct8x8=true",
          "bframes=0u", "rc-lookahead=20"}},
        {"x264", 4000, EncoderProfile::HighQuality,
         {"bitrate=4000u", "speed-preset~slow", "me~umh", "analyse~i4x4+i8x8+p8x8+p4x4", "subme=10u",
          "dct8x8=true", "bframes=0u", "rc-lookahead=40"}},
        {"openh264", 5'000'000, EncoderProfile::HighQuality,
         {"bitrate=4294967295u", "complexity~high", "rate-control~bitrate", "deblocking~on",
          "enable-frame-skip=false", "multi-thread=0u"}},
        {"mfh264", 4000, EncoderProfile::LowLatency,
         {"bitrate=4000u", "low-latency=true", "bframes=0u", "quality-vs-speed=0u", "ref=1u", "rc-mode~cbr"}},
        {"mfh264", 4000, EncoderProfile::Balanced,
         {"bitrate=4000u", "low-latency=false", "bframes=0u", "quality-vs-speed=50u", "ref=2u", "rc-mode~cbr"}},
        {"mfh264", 4000, EncoderProfile::HighQuality,
         {"bitrate=4000u", "low-latency=false", "bframes=0u", "quality-vs-speed=100u", "ref=4u", "rc-mode~cbr"}},
        {"videotoolbox", 4000, EncoderProfile::LowLatency,
         {"bitrate=4000u", "realtime=true", "allow-frame-reordering=false", "rate-control~cbr",
          "data-rate-limits=\"4000,1.0\""}},
        {"videotoolbox", 4000, EncoderProfile::Balanced,
         {"bitrate=4000u", "realtime=true", "allow-frame-reordering=false", "rate-control~cbr",
          "data-rate-limits=\"4000,2.0\""}},
        {"videotoolbox", 3001, EncoderProfile::HighQuality,
         {"bitrate=3001u", "realtime=false", "allow-frame-reordering=false", "rate-control~cbr",
          "data-rate-limits=\"4501,4.0\""}},
        // bitrate × 3 wraps in 32 bits before it is halved.
        {"videotoolbox", 2'000'000'000, EncoderProfile::HighQuality,
         {"bitrate=2000000000u", "realtime=false", "allow-frame-reordering=false", "rate-control~cbr",
          "data-rate-limits=\"852516352,4.0\""}},
    };
    for (const auto& c : cases) {
        // The comparison is between whole vectors, so order and any extra entries both count.
        EXPECT_EQ(described(c.family, c.bitrate, c.profile), c.expected)
            << c.family << " " << plain_name(c.profile) << " " << c.bitrate;
    }
}

TEST(Parser, ParameterSetsWithEveryKeyFrame) {
    const std::pair<Codec, const char*> cases[] = {{Codec::H264, "h264parse"}, {Codec::H265, "h265parse"}};
    for (const auto& [codec, factory] : cases) {
        auto made = make_parser(codec);
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_EQ(factory_of(made.value().get()), factory);
        // Both parsers must send parameter sets with every key frame (config-interval -1).
        EXPECT_EQ(read_back(made.value().get(), "config-interval"), "-1");
    }
    auto av1 = make_parser(Codec::AV1);
    // Where av1parse is absent, make_parser must fail and nothing more is checked.
    if (!gst::factory_exists("av1parse")) {
        ASSERT_FALSE(av1.ok());
        return;
    }
    ASSERT_TRUE(av1.ok()) << av1.error().message;
    EXPECT_EQ(factory_of(av1.value().get()), "av1parse");
}

// Every payloader uses payload type 96. Only the H.264 one sets aggregate-mode to zero-latency;
// H.265 must keep its default.
TEST(Payloader, DynamicTypeNoAutomaticExtensionsParameterSetsAlways) {
    const struct {
        Codec codec;
        const char* factory;
        Properties expected;
    } cases[] = {
        {Codec::H264,
         "rtph264pay",
         {{"pt", "96"}, {"auto-header-extension", "false"}, {"config-interval", "-1"},
          {"aggregate-mode", "zero-latency"}}},
        {Codec::H265,
         "rtph265pay",
         {{"pt", "96"}, {"auto-header-extension", "false"}, {"config-interval", "-1"}, {"aggregate-mode", "default"}}},
        {Codec::AV1, "rtpav1pay", {{"pt", "96"}, {"auto-header-extension", "false"}}},
    };
    for (const auto& c : cases) {
        auto made = make_payloader(c.codec);
        // A payloader missing here must give the same missing-factory message as the encoders do.
        if (!gst::factory_exists(c.factory)) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().message, std::string("Failed to find element factory with name '") + c.factory +
                                                "' for creating element");
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_EQ(factory_of(made.value().get()), c.factory);
        Properties expected = c.expected;
        // Older payloaders have no automatic header extensions at all.
        if (!gst::has_property(made.value().get(), "auto-header-extension")) expected.erase("auto-header-extension");
        expect_properties(made.value().get(), expected, c.factory);
    }
}

TEST(CodecNames, Table) {
    const struct {
        Codec codec;
        CodecNames names;
    } cases[] = {
        {Codec::H264, {"video/x-h264", "H264", "rtph264depay", "h264parse", "avdec_h264", "rtph264pay"}},
        {Codec::H265, {"video/x-h265", "H265", "rtph265depay", "h265parse", "avdec_h265", "rtph265pay"}},
        {Codec::AV1, {"video/x-av1", "AV1", "rtpav1depay", "av1parse", "av1dec", "rtpav1pay"}},
    };
    for (const auto& c : cases) {
        const CodecNames& names = codec_names(c.codec);
        const std::string codec(plain_name(c.codec));
        EXPECT_STREQ(names.media_type, c.names.media_type) << codec;
        EXPECT_STREQ(names.rtp_encoding, c.names.rtp_encoding) << codec;
        EXPECT_STREQ(names.depayloader, c.names.depayloader) << codec;
        EXPECT_STREQ(names.parser, c.names.parser) << codec;
        EXPECT_STREQ(names.decoder, c.names.decoder) << codec;
        EXPECT_STREQ(names.payloader, c.names.payloader) << codec;
    }
}

// The names agree with the installed elements: each parser and decoder takes
// the media type, and each payloader produces the RTP encoding name.
TEST(CodecNames, MatchTheInstalledElements) {
    for (const Codec codec : {Codec::H264, Codec::H265, Codec::AV1}) {
        const CodecNames& names = codec_names(codec);
        // Caps for the codec's media type, and RTP caps carrying its encoding name.
        const gst::CapsPtr media = gst::make_caps(names.media_type);
        const gst::CapsPtr rtp = gst::make_caps("application/x-rtp", {{"encoding-name", names.rtp_encoding}});
        // Each factory is paired with a pad name and the caps that pad's template must accept.
        const std::pair<const char*, std::pair<const char*, GstCaps*>> uses[] = {
            {names.parser, {"sink", media.get()}},
            {names.decoder, {"sink", media.get()}},
            {names.payloader, {"sink", media.get()}},
            {names.payloader, {"src", rtp.get()}},
            {names.depayloader, {"sink", rtp.get()}},
            {names.depayloader, {"src", media.get()}},
        };
        for (const auto& [factory, use] : uses) {
            if (!gst::factory_exists(factory)) continue;  // AV1 over RTP is absent on some systems
            const ElementPtr element = ElementPtr::ref(gst_element_factory_make(factory, nullptr));
            ASSERT_TRUE(element) << factory;
            // The template caps only have to overlap the given caps, not equal them.
            const gst::PadPtr pad = gst::required_pad(element.get(), use.first);
            const gst::CapsPtr template_caps = gst::CapsPtr::take(gst_pad_get_pad_template_caps(pad.get()));
            EXPECT_TRUE(gst_caps_can_intersect(template_caps.get(), use.second)) << factory << " " << use.first;
        }
    }
}

}  // namespace
}  // namespace ov::media
