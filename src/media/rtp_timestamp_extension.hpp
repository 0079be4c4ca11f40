#pragma once

// The RTP header extension that carries a source timestamp: one-byte header
// extension, identifier 1, 8 bytes laid out as an NTP timestamp whose seconds
// count from the Unix epoch.

#include <array>
#include <cstdint>
#include <span>

namespace ov::media {

inline constexpr uint8_t kRtpTimestampExtensionId = 1;

// Seconds keep their low 32 bits; the fraction is floored to 2^-32 s units.
std::array<uint8_t, 8> encode_rtp_timestamp(uint64_t timestamp_ns);
// Rounds the fraction up, so that decoding what was encoded gives back the
// same nanosecond (within the 32-bit seconds).
uint64_t decode_rtp_timestamp(std::span<const uint8_t, 8> bytes);

// The absolute capture time extension that WebRTC receivers read, in its
// 8-byte form: a 64-bit NTP timestamp whose seconds count from 1900, without
// the optional clock offset.
inline constexpr const char* kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
std::array<uint8_t, 8> encode_abs_capture_time(uint64_t timestamp_ns);
uint64_t decode_abs_capture_time(std::span<const uint8_t, 8> bytes);

}  // namespace ov::media
