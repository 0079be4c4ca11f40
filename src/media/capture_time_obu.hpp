#pragma once

// The capture time inside AV1: a metadata OBU of type ITU-T T.35 that holds
// the same UUID and 8-byte time as the H.264/H.265 SEI message
// (capture_time_sei.hpp). AV1 has a range of "unregistered user private"
// metadata types, but AV1 parsers in use refuse them and drop the temporal
// unit, while every parser passes T.35 metadata on; no T.35 provider code is
// ours, so the UUID is what marks the message. docs/capture-time-sei.md gives
// the layout for other programs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ov::media {

// The metadata OBU with the time, header and size field included: the
// low-overhead form ("obu-stream") that MP4, Matroska and our parsers use.
std::vector<uint8_t> capture_time_obu(uint64_t timestamp_ns);

// Where the OBU goes in a temporal unit: before its first frame (frame
// header, frame, tile group), after the temporal delimiter and sequence
// header. None when the unit holds no frame or is not a run of whole OBUs.
std::optional<size_t> first_frame_obu_offset(std::span<const uint8_t> temporal_unit);

// The time of the first of our metadata OBUs in the temporal unit.
std::optional<uint64_t> read_capture_time_obu(std::span<const uint8_t> temporal_unit);

}  // namespace ov::media
