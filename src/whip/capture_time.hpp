#pragma once

// Capture times for WebRTC receivers: the offer proposes the absolute capture
// time RTP header extension, and when the answer accepts it every packet
// into the webrtcbin carries its frame's capture time in that extension
// instead of our own identifier-1 one, which WebRTC peers do not know.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>

namespace ov::whip {

// Adds "a=extmap:<id> <abs-capture-time URI>" to every video section that
// lacks it, with the lowest identifier from 2 that the section leaves free.
// The identifier used, or nullopt when the offer has no video section.
std::optional<uint8_t> offer_abs_capture_time(GstSDPMessage* offer);

// The identifier under which the answer accepts the extension, if it does.
std::optional<uint8_t> accepted_abs_capture_time(const GstSDPMessage* answer);

// Rewrites the packets entering every sink pad of the webrtcbin.
void send_abs_capture_time(GstElement* webrtcbin, uint8_t extension_id);

}  // namespace ov::whip
