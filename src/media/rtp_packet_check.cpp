#include "media/rtp_packet_check.hpp"

#include <cstddef>

namespace ov::media {
namespace {

constexpr size_t kFixedHeader = 12;

// H.264 packetizations (RFC 6184) that our depayloader takes: single NAL
// units 1..23, STAP-A (24) and FU-A (28). STAP-B, MTAP and FU-B need the
// interleaved mode the depayloader refuses with a stream error.
RtpVerdict check_h264(std::span<const uint8_t> payload) {
    const unsigned type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) return RtpVerdict::Valid;
    if (type == 24) return payload.size() >= 3 ? RtpVerdict::Valid : RtpVerdict::UnusablePayload;  // one size field
    if (type == 28) return payload.size() >= 3 ? RtpVerdict::Valid : RtpVerdict::UnusablePayload;  // FU header + data
    return RtpVerdict::UnusablePayload;
}

// H.265 (RFC 7798): single NAL units 0..47, aggregation packets (48) and
// fragmentation units (49); PACI and reserved types are not taken.
RtpVerdict check_h265(std::span<const uint8_t> payload) {
    if (payload.size() < 2) return RtpVerdict::UnusablePayload;
    const unsigned type = (payload[0] >> 1) & 0x3F;
    if (type <= 47) return RtpVerdict::Valid;
    if (type == 48 || type == 49) return payload.size() >= 4 ? RtpVerdict::Valid : RtpVerdict::UnusablePayload;
    return RtpVerdict::UnusablePayload;
}

}  // namespace

RtpVerdict check_rtp_packet(std::span<const uint8_t> packet, Codec codec) {
    if (packet.size() < kFixedHeader || (packet[0] >> 6) != 2) return RtpVerdict::NotRtp;
    size_t header = kFixedHeader + 4 * size_t{packet[0] & 0x0Fu};
    if (packet[0] & 0x10) {
        if (packet.size() < header + 4) return RtpVerdict::NotRtp;
        const size_t words = (size_t{packet[header + 2]} << 8) | packet[header + 3];
        header += 4 + 4 * words;
    }
    if (packet.size() < header) return RtpVerdict::NotRtp;
    size_t padding = 0;
    if (packet[0] & 0x20) {
        padding = packet.back();
        if (padding == 0 || packet.size() - header < padding) return RtpVerdict::NotRtp;
    }
    const unsigned payload_type = packet[1] & 0x7F;
    if (payload_type < 96) return RtpVerdict::WrongPayloadType;
    const auto payload = packet.subspan(header, packet.size() - header - padding);
    if (payload.empty()) return RtpVerdict::UnusablePayload;
    switch (codec) {
        case Codec::H264: return check_h264(payload);
        case Codec::H265: return check_h265(payload);
        case Codec::AV1: return RtpVerdict::Valid;  // the aggregation header has no invalid values
    }
    return RtpVerdict::Valid;
}

}  // namespace ov::media
