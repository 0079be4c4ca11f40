/*
 * Prints every kind of source for the log. describe visits the variant with Describer, which has
 * one overload per alternative and formats it as a name with braced fields. Text fields go through
 * quote_text, optional fields print as Some(value) or None, and the SRT URI is masked before
 * quoting.
 */
#include "core/source.hpp"

#include <fmt/format.h>

#include "core/srt_uri.hpp"
#include "core/utf8.hpp"

namespace ov {
namespace {

// Prints an absent value as None and a present one as Some(value), for example Some(5000000000).
std::string optional_u64(const std::optional<uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Same form as optional_u64, with the resolution printed by its own describe.
std::string optional_resolution(const std::optional<Resolution>& value) {
    return value ? fmt::format("Some({})", describe(*value)) : std::string("None");
}

// std::visit needs an overload for each SourceKind alternative, so a new kind of source does not
// compile until one is added here.
struct Describer {
    std::string operator()(const source::Test&) const { return "Test"; }
    std::string operator()(const source::Camera& s) const {
        return fmt::format("Camera {{ device_index: {}, resolution: {} }}", s.device_index,
                           optional_resolution(s.resolution));
    }
    std::string operator()(const source::Rtsp& s) const {
        return fmt::format("RTSP {{ url: {} }}", quote_text(s.url));
    }
    std::string operator()(const source::UdpRtp& s) const {
        return fmt::format("UdpRtp {{ port: {} }}", s.port);
    }
    std::string operator()(const source::UdpMpegTs& s) const {
        return fmt::format("UdpMpegTs {{ port: {} }}", s.port);
    }
    std::string operator()(const source::Custom& s) const {
        return fmt::format("Custom {{ description: {} }}", quote_text(s.description));
    }
    std::string operator()(const source::App& s) const {
        return fmt::format("App {{ width: {}, height: {}, format: {}, auto_timestamp: {} }}", s.width,
                           s.height, quote_text(s.format), s.auto_timestamp);
    }
    std::string operator()(const source::AppEncoded& s) const {
        return fmt::format("AppEncoded {{ codec: {} }}", plain_name(s.codec));
    }
    std::string operator()(const source::AppImage& s) const {
        return fmt::format("AppImage {{ format: {} }}", plain_name(s.format));
    }
    std::string operator()(const source::File& s) const {
        return fmt::format("File {{ location: {}, start_ns: {} }}", quote_text(s.location),
                           optional_u64(s.start_ns));
    }
    std::string operator()(const source::Images& s) const {
        return fmt::format("Images {{ path: {}, fps: {}, start_ns: {} }}", quote_text(s.path), s.fps,
                           optional_u64(s.start_ns));
    }
    // Only the index is printed, the number the caller gave.
    std::string operator()(const source::Display& s) const {
        return fmt::format("Display {{ monitor_index: {} }}", s.monitor_index);
    }
    std::string operator()(const source::Srt& s) const {
        // Masked first, so a passphrase in the query is printed as ***.
        return fmt::format("Srt {{ uri: {} }}", quote_text(masked_srt_uri(s.uri)));
    }
    std::string operator()(const source::Whep& s) const {
        // Only the URL is printed; the token field is left out.
        return fmt::format("Whep {{ url: {} }}", quote_text(s.url));
    }
};

}  // namespace

std::string describe(const SourceKind& source) { return std::visit(Describer{}, source); }

}  // namespace ov
