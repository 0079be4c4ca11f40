#pragma once

// What the offer says about us as a sender. webrtcbin offers every
// transceiver as sendrecv and names no SSRC unless its input caps did when it
// wrote the offer; a WHIP client only sends, and media servers route the
// packets they receive by the SSRCs of the offer (others are dropped).

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/stop_signal.hpp"

namespace ov::whip {

// Sets every transceiver of the webrtcbin to send only; call before the offer.
void make_transceivers_send_only(GstElement* webrtcbin);

// The H.264 profile-level-id of what the webrtcbin is given, once the
// payloader has seen the stream's parameter sets; waits for it until
// `deadline` (the encoder's first output comes within moments of PLAYING) or
// until `stop`, if given, is raised.
std::optional<std::string> wait_for_h264_profile(GstElement* webrtcbin, std::chrono::steady_clock::time_point deadline,
                                                 const StopSignal* stop = nullptr);

// Adds "a=ssrc:N cname:..." to every media of the offer that names no SSRC,
// with the SSRC that the caps in front of the webrtcbin fix.
void declare_sender_ssrc(GstSDPMessage* offer, GstElement* webrtcbin);

}  // namespace ov::whip
