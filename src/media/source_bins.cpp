/*
 * Turns each kind of video source into a bin that a stream starts from. build_src_bin picks a
 * builder for the source variant. The test pattern, camera and screen builders here end in a
 * one-buffer leaky queue, stamped from PTS and exposed as the bin's "src" pad. A custom
 * description is parsed as given, and the output of its last open parser is exposed.
 * build_detecting_src_bin gives four network sources a codec-detecting build; source_detects_codec
 * and source_is_encoded say which variants detect their codec and which deliver an encoded stream.
 */
#include "media/source_bins.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string_view>

#include "gst/caps.hpp"
#include "media/capture_time_sei_probes.hpp"
#include "media/codec_elements.hpp"
#include "media/input_codec.hpp"
#include "media/source_bins_internal.hpp"
#include "media/timestamp_probes.hpp"
#include "media/warm_overlay.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::media {
namespace detail {

// GST_PAD_LINK_REFUSED and any value not listed fall through to the default message.
const char* link_failure_reason(GstPadLinkReturn result) {
    switch (result) {
        case GST_PAD_LINK_WRONG_HIERARCHY: return "Pads have no common grandparent";
        case GST_PAD_LINK_WAS_LINKED: return "Pad was already linked";
        case GST_PAD_LINK_WRONG_DIRECTION: return "Pads have wrong direction";
        case GST_PAD_LINK_NOFORMAT: return "Pads do not have common format";
        case GST_PAD_LINK_NOSCHED: return "Pads cannot cooperate in scheduling";
        default: return "Refused for some other reason";
    }
}

// Leaky mode "2" drops the oldest queued buffer when full, so with room for one buffer a slow
// consumer always gets the newest frame and never holds back the source.
gst::ElementResult make_latest_frame_queue() {
    return gst::make_element({"queue", std::nullopt, {{"leaky", gst::FromString{"2"}}, {"max-size-buffers", 1u}}});
}

// Default queue limits: unlike the latest-frame queue it blocks upstream when full instead of
// dropping.
gst::ElementResult make_plain_queue() { return gst::make_element({"queue", std::nullopt, {}}); }

gst::ElementResult make_depayloader(Codec codec) {
    OV_TRY_ELEMENT(depayloader, gst::make_element({codec_names(codec).depayloader, std::nullopt, {}}));
    // The property is set only where the depayloader has it, so depayloaders without it still
    // build.
    if (gst::has_property(depayloader.get(), "auto-header-extension")) {
        gst::set_property(depayloader.get(), "auto-header-extension", false);
    }
    return depayloader;
}

// All elements are added before any are linked, and the first failure is returned as is.
gst::Status add_and_link(GstElement* bin, std::span<const gst::ElementPtr> chain) {
    if (auto error = gst::add_elements(bin, chain)) return error;
    return gst::link_chain(chain);
}

// The bin is returned only once the last element's "src" pad has been exposed on it.
gst::ElementResult finish_with_src(gst::ElementPtr bin, GstElement* last) {
    if (auto error = gst::expose_pad(bin.get(), gst::required_pad(last, "src").get())) return *error;
    return bin;
}

gst::ElementResult build_test_bin() {
    // A number per bin tells apart the pictures of streams that run side by side.
    thread_local std::mt19937 random{std::random_device{}()};
    // The distribution's bounds are inclusive, so numbers run from 1000 to 9998 and always have
    // four digits; each thread seeds its own generator once.
    const uint32_t stream_number = 1000 + std::uniform_int_distribution<uint32_t>(0, 8998)(random);

    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(source, gst::make_element({"videotestsrc",
                                              std::nullopt,
                                              {{"is-live", gst::FromString{"true"}},
                                               {"do-timestamp", gst::FromString{"true"}}}}));
    OV_TRY_ELEMENT(overlay, take_warm_overlay({{"text", fmt::format("Stream #{}", stream_number)},
                                               {"time-mode", gst::FromString{"3"}}}));
    OV_TRY_ELEMENT(queue, make_latest_frame_queue());
    const gst::ElementPtr chain[] = {source, overlay, queue};
    if (auto error = add_and_link(bin.get(), chain)) return *error;
    stamp_from_pts(queue.get());
    return finish_with_src(std::move(bin), queue.get());
}

gst::ElementResult build_camera_bin(const source::Camera& camera) {
    gst::ElementPtr bin = gst::make_bin("src_bin");
    std::vector<gst::ElementPtr> chain;
    // For example, device_index 2 opens /dev/video2.
    const std::string device = fmt::format("/dev/video{}", camera.device_index);
    OV_TRY_ELEMENT(v4l2, gst::make_element({"v4l2src", std::nullopt, {{"device", device}}}));
    chain.push_back(std::move(v4l2));
    // Without a resolution the camera's negotiated size passes through unscaled; with one,
    // videoscale plus a caps filter force exactly that width and height.
    if (camera.resolution) {
        OV_TRY_ELEMENT(scale, gst::make_element({"videoscale", std::nullopt, {}}));
        // Caps fields are signed ints, hence the casts.
        const auto caps = gst::make_caps("video/x-raw", {{"width", static_cast<int32_t>(camera.resolution->width)},
                                                         {"height", static_cast<int32_t>(camera.resolution->height)}});
        OV_TRY_ELEMENT(filter, gst::make_element({"capsfilter", std::nullopt, {{"caps", caps}}}));
        chain.push_back(std::move(scale));
        chain.push_back(std::move(filter));
    }
    OV_TRY_ELEMENT(queue, make_latest_frame_queue());
    chain.push_back(queue);
    if (auto error = add_and_link(bin.get(), chain)) return *error;
    stamp_from_pts(queue.get());
    return finish_with_src(std::move(bin), queue.get());
}

gst::ElementResult build_display_bin() {
    // ximagesrc needs an X server; under Wayland it would capture nothing useful.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // An unset variable is refused too; only the exact value "x11" passes.
    if (session == nullptr || std::string_view(session) != "x11") {
        return OV_BUILD_ERROR("screen capture requires an X11 session — Wayland is not yet supported");
    }
    gst::ElementPtr bin = gst::make_bin("src_bin");
    OV_TRY_ELEMENT(capture, gst::make_element({"ximagesrc", std::nullopt, {{"do-timestamp", true}}}));
    OV_TRY_ELEMENT(convert, gst::make_element({"videoconvert", std::nullopt, {{"n-threads", 2u}}}));
    OV_TRY_ELEMENT(queue, make_latest_frame_queue());
    const gst::ElementPtr chain[] = {capture, convert, queue};
    if (auto error = add_and_link(bin.get(), chain)) return *error;
    stamp_from_pts(queue.get());
    return finish_with_src(std::move(bin), queue.get());
}

namespace {

bool is_parser(GstElement* element) {
    // An element with no factory cannot be identified, so it never counts as a parser.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return false;
    const std::string_view name = GST_OBJECT_NAME(factory);
    // Matches factory names such as h264parse or h265parse.
    return name.ends_with("parse");
}

bool src_pad_free(GstElement* element) {
    const gst::PadPtr src = gst::static_pad(element, "src");
    // An element without a "src" pad is not free either.
    return src && !gst_pad_is_linked(src.get());
}

// The parser whose output the description leaves open. The iterator walks the
// bin from the most recently added element, i.e. from the description's end.
gst::ElementPtr find_last_parser(GstElement* bin) {
    gst::ElementPtr found;
    gst::for_each_element(
        GST_BIN(bin), false,
        [&](GstElement* element) {
            // Walking from the end, the first parser with an unlinked output wins at once;
            // otherwise the first parser met, the most recently added, is kept as a fallback.
            if (!is_parser(element)) return gst::Walk::Continue;
            if (src_pad_free(element)) {
                found = gst::ElementPtr::ref(element);
                return gst::Walk::Stop;
            }
            if (!found) found = gst::ElementPtr::ref(element);
            return gst::Walk::Continue;
        },
        [&] { found = {}; });
    return found;
}

}  // namespace

gst::ElementResult build_custom_bin(const source::Custom& custom, Codec codec) {
    GError* raw_error = nullptr;
    gst::ElementPtr bin =
        gst::ElementPtr::ref(gst_parse_bin_from_description(custom.description.c_str(), FALSE, &raw_error));
    // Taking the GError at once frees it on every return path below.
    const gst::ErrorPtr error = gst::ErrorPtr::take(raw_error);
    // Without fatal-error flags the parser may hand out a partial bin along
    // with the error (an unknown element, say); such a bin is not what was asked for.
    if (error || !bin) {
        return OV_BUILD_ERROR(
            fmt::format("Failed to parse pipeline description: {}", error ? error->message : "unknown error"));
    }
    const gst::ElementPtr parser = find_last_parser(bin.get());
    if (!parser) {
        // A description with no parser cannot be used, since the bin's only output is a parser's
        // output.
        return OV_BUILD_ERROR("No parser found in pipeline description — make sure it ends with e.g. h264parse");
    }
    const gst::PadPtr src = gst::static_pad(parser.get(), "src");
    if (!src) return OV_BUILD_ERROR("Parser has no src pad");
    // The times in the video are read in the codec the description ends in.
    read_capture_time_sei(parser.get(), codec_of_parser(parser.get()).value_or(codec));
    // The description is parsed without ghosting unlinked pads, so the parser's output has to be
    // exposed here.
    if (auto failure = gst::expose_pad(bin.get(), src.get())) return *failure;
    return bin;
}

}  // namespace detail

gst::ElementResult build_src_bin(const SourceKind& source, Codec codec, Pacing pacing) {
    using namespace detail;
    // Pacing matters only to the file and image-sequence builders; codec goes to the network,
    // custom and file builders.
    return std::visit(
        [codec, pacing](const auto& kind) -> gst::ElementResult {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, source::Test>) return build_test_bin();
            else if constexpr (std::is_same_v<T, source::Camera>) return build_camera_bin(kind);
            else if constexpr (std::is_same_v<T, source::Rtsp>) return build_rtsp_bin(kind, codec);
            else if constexpr (std::is_same_v<T, source::UdpRtp>) return build_udp_rtp_bin(kind, codec);
            else if constexpr (std::is_same_v<T, source::UdpMpegTs>) return build_udp_mpegts_bin(kind, codec);
            else if constexpr (std::is_same_v<T, source::Custom>) return build_custom_bin(kind, codec);
            else if constexpr (std::is_same_v<T, source::App>) return build_app_bin(kind);
            else if constexpr (std::is_same_v<T, source::AppEncoded>) return build_app_encoded_bin(kind);
            else if constexpr (std::is_same_v<T, source::AppImage>) return build_app_image_bin(kind);
            else if constexpr (std::is_same_v<T, source::File>) return build_file_bin(kind, codec, pacing);
            else if constexpr (std::is_same_v<T, source::Images>) return build_images_bin(kind, pacing);
            else if constexpr (std::is_same_v<T, source::Srt>) return build_srt_bin(kind, codec);
            else if constexpr (std::is_same_v<T, source::Whep>) return build_whep_bin(codec);
            else {
                // Any variant not listed above must be Display, or this fails to compile, so a new
                // source kind cannot be left unhandled silently.
                static_assert(std::is_same_v<T, source::Display>);
                // ximagesrc captures its default screen; the monitor index is not applied.
                return build_display_bin();
            }
        },
        source);
}

gst::ElementResult build_detecting_src_bin(const SourceKind& source, Codec codec, const DetectedOutput& wanted) {
    using namespace detail;
    // Only these four variants get a detecting build; they match source_detects_codec.
    if (const auto* rtsp = std::get_if<source::Rtsp>(&source)) return build_detecting_rtsp_bin(*rtsp, wanted);
    if (const auto* srt = std::get_if<source::Srt>(&source)) return build_detecting_srt_bin(*srt, wanted);
    if (std::holds_alternative<source::Whep>(source)) return build_detecting_whep_bin(wanted);
    if (const auto* udp = std::get_if<source::UdpMpegTs>(&source)) {
        // An MPEG-TS UDP receiver is built first and handed to the shared MPEG-TS detecting
        // builder.
        OV_TRY_ELEMENT(receiver, make_mpegts_receiver(*udp));
        return build_detecting_mpegts_bin(std::move(receiver), wanted);
    }
    // Every other source is built as usual, with build_src_bin's default pacing.
    return build_src_bin(source, codec);
}

bool source_detects_codec(const SourceKind& source) {
    // Must stay in step with the variants that build_detecting_src_bin handles itself.
    return std::holds_alternative<source::Rtsp>(source) || std::holds_alternative<source::Srt>(source) ||
           std::holds_alternative<source::UdpMpegTs>(source) || std::holds_alternative<source::Whep>(source);
}

bool source_is_encoded(const SourceKind& source) {
    // UdpRtp and Custom count as encoded without detecting their codec; test, camera, display,
    // App, AppImage, File and Images do not count as encoded.
    return std::holds_alternative<source::Rtsp>(source) || std::holds_alternative<source::UdpRtp>(source) ||
           std::holds_alternative<source::UdpMpegTs>(source) || std::holds_alternative<source::Custom>(source) ||
           std::holds_alternative<source::AppEncoded>(source) || std::holds_alternative<source::Srt>(source) ||
           std::holds_alternative<source::Whep>(source);
}

}  // namespace ov::media
