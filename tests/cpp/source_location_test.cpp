/*
 * Tests source_from_location, which turns a location text and a folder flag into a source kind or
 * an error text. Accepted inputs are checked through describe's printed form. rtsp URLs, including
 * upper-case RTSPS, become RTSP with the URL kept as typed. udp URLs, with or without "@" and with
 * or without a host, become UdpRtp keeping only the port. Plain paths become File, or Images at 30
 * fps when the flag is set.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/source_location.hpp"

namespace ov {
namespace {

TEST(SourceLocation, UrlsPathsAndFolders) {
    const std::pair<std::pair<const char*, bool>, const char*> cases[] = {
        {{"rtsp://cam.local:8554/stream", false}, R"(RTSP { url: "rtsp://cam.local:8554/stream" })"},
        {{"RTSPS://cam.local/stream", false}, R"(RTSP { url: "RTSPS://cam.local/stream" })"},
        {{"udp://@:5004", false}, "UdpRtp { port: 5004 }"},
        {{"udp://:5004", false}, "UdpRtp { port: 5004 }"},
        {{"udp://@0.0.0.0:65535", false}, "UdpRtp { port: 65535 }"},
        {{"clip.mp4", false}, R"(File { location: "clip.mp4", start_ns: None })"},
        {{"pictures", true}, R"(Images { path: "pictures", fps: 30, start_ns: None })"},
    };
    for (const auto& [input, printed] : cases) {
        const auto source = source_from_location(input.first, input.second);
        ASSERT_TRUE(source) << input.first << ": " << source.error();
        EXPECT_EQ(describe(source.value()), printed) << input.first;
    }
}

TEST(SourceLocation, UdpWithoutAUsablePortIsRefused) {
    // Each text lacks a usable port for its own reason: no port, an empty port, zero, one past
    // 65535, trailing non-digits, and a sign.
    for (const char* text : {"udp://@", "udp://@:", "udp://@:0", "udp://@:65536", "udp://@:50x", "udp://@:-1"}) {
        const auto source = source_from_location(text, false);
        ASSERT_FALSE(source) << text;
        // The refusal is one fixed sentence that quotes the input, so the message check covers
        // every case.
        EXPECT_EQ(source.error(),
                  fmt::format("\"{}\" names no UDP port: write udp://@:PORT with PORT from 1 to 65535", text));
    }
}

}  // namespace
}  // namespace ov
