#pragma once

// Whether a datagram that arrived on an RTP source port is a packet the
// depayloader of the stream's codec can take. Anyone on the network can send
// to the port, and a depayloader handed a malformed packet may end the stream
// with an error, or on some GStreamer versions read past the packet's end.

#include <cstdint>
#include <span>

#include "core/enums.hpp"

namespace ov::media {

enum class RtpVerdict {
    Valid,
    NotRtp,             // too short for its header, wrong version, bad padding or extension lengths
    WrongPayloadType,   // not a dynamic payload type (96..127), the only ones video codecs use
    UnusablePayload,    // empty, a packetization the depayloader does not take, or a fragment too short
};

RtpVerdict check_rtp_packet(std::span<const uint8_t> packet, Codec codec);

}  // namespace ov::media
