#pragma once

// The capture time inside the video itself: an SEI message "user data
// unregistered" with a UUID of our own, whose 8 data bytes are the source
// timestamp in nanoseconds since the Unix epoch, big-endian. Unlike a buffer
// meta or an RTP header extension it survives MPEG-TS, MP4 and anything that
// re-muxes the elementary stream. docs/capture-time-sei.md gives the layout
// for other programs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/enums.hpp"

namespace ov::media {

// dbbc14ce-ff17-449d-b7c1-c89fa7b59b33
inline constexpr std::array<uint8_t, 16> kCaptureTimeSeiUuid{0xDB, 0xBC, 0x14, 0xCE, 0xFF, 0x17, 0x44, 0x9D,
                                                             0xB7, 0xC1, 0xC8, 0x9F, 0xA7, 0xB5, 0x9B, 0x33};

// How NAL units follow each other in a buffer: start codes (byte-stream), or
// a 4-byte big-endian length before each (avc, hvc1: what our parsers make).
enum class NalFraming { ByteStream, Length4 };

// True for the codecs whose streams carry the message (H.264, H.265).
bool carries_capture_time_sei(Codec codec);

// The SEI NAL unit with the message, header included, emulation prevention
// applied, framed as `framing` asks (start code or length in front).
std::vector<uint8_t> capture_time_sei(Codec codec, uint64_t timestamp_ns, NalFraming framing);

// Where the SEI goes in an access unit: at the first slice. None when the
// unit has no slice.
std::optional<size_t> first_slice_offset(Codec codec, std::span<const uint8_t> access_unit, NalFraming framing);

// The time of the first of our messages in the access unit's SEI NAL units.
std::optional<uint64_t> read_capture_time_sei(Codec codec, std::span<const uint8_t> access_unit, NalFraming framing);

}  // namespace ov::media
