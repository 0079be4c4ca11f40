#pragma once

// What a WHEP subscriber asks for: one receive-only video transceiver.

#include <gst/gst.h>

#include <optional>
#include <string>

namespace ov::whip {

// Adds the transceiver to `webrtcbin`. H.264 is offered with
// packetization-mode=1 as constrained baseline and as baseline (some senders,
// aiortc among them, answer no other H.264 offer), then H.265. An error
// text when the element refuses the transceiver.
std::optional<std::string> add_receive_only_video(GstElement* webrtcbin);

}  // namespace ov::whip
