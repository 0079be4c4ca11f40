/*
 * Turns a bare path or URL into a source descriptor. The scheme is matched without regard to case:
 * rtsp and rtsps give an RTSP source, udp gives RTP on the port after the last colon, and anything
 * else is an image folder or a media file depending on what the caller found on disk.
 */
#include "core/source_location.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ov {
namespace {

// Only ASCII capitals are folded, and only in text: the prefix must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

// "udp://@:5000", "udp://:5000" or "udp://@0.0.0.0:5000": the port after the last colon.
Result<SourceKind, std::string> udp_rtp_source(std::string_view text) {
    const std::string_view rest = text.substr(6);
    const size_t colon = rest.rfind(':');
    const std::string_view digits = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || status != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        return fmt::format("\"{}\" names no UDP port: write udp://@:PORT with PORT from 1 to 65535", text);
    }
    return SourceKind{source::UdpRtp{static_cast<uint16_t>(port)}};
}

}  // namespace

Result<SourceKind, std::string> source_from_location(std::string_view text, bool is_directory) {
    if (starts_with_ignoring_case(text, "rtsp://") || starts_with_ignoring_case(text, "rtsps://")) {
        return SourceKind{source::Rtsp{std::string(text)}};
    }
    if (starts_with_ignoring_case(text, "udp://")) return udp_rtp_source(text);
    // The folder's frames get the nominal rate and no start time.
    if (is_directory) return SourceKind{source::Images{std::string(text), kImageFolderFps, std::nullopt}};
    return SourceKind{source::File{std::string(text), std::nullopt}};
}

}  // namespace ov
