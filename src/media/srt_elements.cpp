#include "media/srt_elements.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/srt_uri.hpp"

namespace ov::media {
namespace {

std::string address_only(const SrtUri& uri) {
    const bool ipv6 = uri.host.find(':') != std::string::npos;
    return ipv6 ? fmt::format("srt://[{}]:{}", uri.host, uri.port) : fmt::format("srt://{}:{}", uri.host, uri.port);
}

// The address comes first: setting "uri" resets what its query would carry.
std::vector<gst::Property> srt_properties(const SrtUri& uri) {
    std::vector<gst::Property> properties{
        {"uri", address_only(uri)},
        {"mode", gst::FromString{uri.mode == SrtMode::Listener ? "listener" : "caller"}},
    };
    if (uri.latency_ms) properties.push_back({"latency", *uri.latency_ms});
    if (uri.passphrase) properties.push_back({"passphrase", *uri.passphrase});
    if (uri.pbkeylen) properties.push_back({"pbkeylen", gst::FromString{std::to_string(*uri.pbkeylen)}});
    if (uri.streamid) properties.push_back({"streamid", *uri.streamid});
    return properties;
}

Result<SrtUri, BuildError> checked(std::string_view text) {
    auto parsed = parse_srt_uri(text);
    if (!parsed) return OV_BUILD_ERROR(parsed.error());
    return std::move(parsed).value();
}

}  // namespace

gst::ElementResult make_srt_source(std::string_view text) {
    auto uri = checked(text);
    if (!uri) return uri.take_error();
    auto properties = srt_properties(uri.value());
    // Arrival time stands in for a capture time the video does not carry.
    properties.push_back({"do-timestamp", true});
    auto made = gst::make_element({"srtsrc", std::nullopt, std::move(properties)});
    if (!made) return made;
    // Without it a listener ends the stream when its caller leaves.
    if (uri.value().mode == SrtMode::Listener && gst::has_property(made.value().get(), "keep-listening")) {
        gst::set_property(made.value().get(), "keep-listening", true);
    }
    return made;
}

gst::ElementResult make_srt_sink(std::string_view text) {
    auto uri = checked(text);
    if (!uri) return uri.take_error();
    auto properties = srt_properties(uri.value());
    // A caller holds the first frames until its call is answered (or fails,
    // after libsrt's connection time-out), so the peer gets the stream from
    // its first key frame. A listener cannot know when a caller will come:
    // it sends to whoever is connected and drops frames while nobody is.
    properties.push_back({"wait-for-connection", uri.value().mode == SrtMode::Caller});
    properties.push_back({"sync", false});
    return gst::make_element({"srtsink", std::nullopt, std::move(properties)});
}

}  // namespace ov::media
