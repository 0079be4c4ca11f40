#pragma once

// Corrections to the offer that webrtcbin makes before its input has carried
// a buffer: at that time it only knows the caps of the RTP filter in front of
// it, so the H.264 format parameters are missing.

#include <gst/sdp/sdp.h>

#include <optional>
#include <string>

namespace ov::whip {

// Declares packetization-mode=1 for every H.264 payload type that does not say
// otherwise. The H.264 payloader always sends in that mode (fragmentation
// units and aggregation packets), and a receiver that reads the missing
// parameter as mode 0 refuses the offer. With `profile_level_id` (what the
// stream really is), declares that too where it is missing: media servers
// pass it on to their viewers, who refuse H.264 without it.
void declare_h264_packetization(GstSDPMessage* offer,
                                const std::optional<std::string>& profile_level_id = std::nullopt);

// States `fingerprint` (an "sha-256 AB:CD:..." value) wherever the offer gives
// a certificate fingerprint. webrtcbin fixes the fingerprint of the
// certificate it made for itself before ours replaces it in the transports.
void declare_fingerprint(GstSDPMessage* offer, const std::string& fingerprint);

}  // namespace ov::whip
