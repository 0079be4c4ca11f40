#pragma once

// Pad probes that give buffers their source timestamp, carry it across
// elements that make new buffers, move it through RTP, and pace file sources
// to wall-clock speed. Each call installs probes on the element's pads; every
// probe lets the buffer pass.

#include <gst/gst.h>

#include <cstdint>

#include "media/timestamp_carry.hpp"

namespace ov::media {

// "src": a source timestamp equal to each valid presentation timestamp.
void stamp_from_pts(GstElement* element);
// "src": when a buffer has none, start + the buffer's running time (its
// presentation time from the start of the stream; + 0 when it has none).
void stamp_from_start(GstElement* element, uint64_t start_ns);
// "src": when a buffer has none, wall-clock now; with `warn`, the first such
// buffer of this installation logs the fallback warning.
void stamp_wall_clock_fallback(GstElement* element, bool warn);
// "src" of a jitter buffer: the timestamp from the RTP extension, else now.
void read_rtp_timestamp_extension(GstElement* element);
// "sink" (or "video_sink") and "src": onto every output, the metas of the input
// it came from, matched by presentation timestamp (see TimestampCarry).
void carry_timestamps(GstElement* element, CarryMatch match = CarryMatch::SamePts);
// "sink" and "src" of an RTP payloader: the latest input's source timestamp in
// every outgoing packet; with `rewrite_pts`, inputs get it as their PTS too.
void write_rtp_timestamp_extension(GstElement* payloader, bool rewrite_pts);
// On a pad that RTP packets from one of our payloaders pass: each packet's
// source timestamp moves from our extension (identifier 1) into the absolute
// capture time extension with `extension_id`, the only extension it then has.
void write_abs_capture_time(GstPad* pad, uint8_t extension_id);
// "src": holds each buffer until wall-clock time reaches its presentation time.
void pace_realtime(GstElement* element);
// One-shot on `pad`: the target's "creation-time" from the first buffer's
// source timestamp. Holds the target weakly.
void set_creation_time(GstPad* pad, GstElement* target);

}  // namespace ov::media
