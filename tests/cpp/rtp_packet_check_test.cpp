// Which datagrams on an RTP source port reach the depayloader.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/rtp_packet_check.hpp"

namespace ov::media {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 12-byte fixed RTP header whose first byte (version, padding, extension and CSRC-count
// bits) and second byte (marker bit and payload type) vary by case, with fixed sequence number,
// timestamp and SSRC, then appends rest. 0x80 means version 2 with no padding, extension or CSRCs.
Bytes packet(uint8_t first, uint8_t payload_type, const Bytes& rest) {
    Bytes bytes = {first, payload_type, 0x12, 0x34, 0, 0, 0x0B, 0xB8, 0xDE, 0xAD, 0xBE, 0xEF};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// verdict is the exact value check_rtp_packet must return for these bytes read as codec.
struct Case {
    std::string name;
    Bytes bytes;
    Codec codec;
    RtpVerdict verdict;
};

class RtpPacketCheck : public testing::TestWithParam<Case> {};

// For H264 the low five bits of the first payload byte pick the form: 0x18 is STAP-A, 0x7C FU-A,
// 0x19 STAP-B, 0x1D FU-B; for H265 the type sits in bits 1 to 6 of a two-byte header, so 0x62 is
// an FU and 0x64 a PACI.
TEST_P(RtpPacketCheck, Verdict) {
    EXPECT_EQ(check_rtp_packet(GetParam().bytes, GetParam().codec), GetParam().verdict);
}

// Header faults give NotRtp: fewer than 12 bytes, a version other than 2, 0x8F claiming 15 CSRCs
// (60 bytes) with 4 present, an extension claiming 0xFFFF words, or a padding count of zero or
// larger than the payload. A sound header with a payload the depayloader cannot use gives
// UnusablePayload, such as padding of 2 taking both payload bytes. 96|0x80 only sets the marker
// bit; type 26 gives WrongPayloadType.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtpPacketCheck,
    testing::Values(
        Case{"h264_single_nal", packet(0x80, 96, {0x65, 0x88, 0x84}), Codec::H264, RtpVerdict::Valid},
        Case{"h264_stap_a", packet(0x80, 96, {0x18, 0x00, 0x01, 0x67}), Codec::H264, RtpVerdict::Valid},
        Case{"h264_fu_a", packet(0x80, 96 | 0x80, {0x7C, 0x85, 0x88}), Codec::H264, RtpVerdict::Valid},
        Case{"h264_fu_a_without_fu_header", packet(0x80, 96, {0x7C}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"h264_fu_a_without_data", packet(0x80, 96, {0x7C, 0x05}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"h264_stap_a_without_size", packet(0x80, 96, {0x18, 0x00}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"h264_stap_b", packet(0x80, 96, {0x19, 0, 0, 0, 1, 0x67}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"h264_fu_b", packet(0x80, 96, {0x1D, 0x85, 0, 0, 0x88}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"h264_type_0", packet(0x80, 96, {0x00, 0x01}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"empty_payload", packet(0x80, 96, {}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"short_header", Bytes{0x80, 96, 0, 1, 0, 0}, Codec::H264, RtpVerdict::NotRtp},
        Case{"version_1", packet(0x40, 96, {0x65}), Codec::H264, RtpVerdict::NotRtp},
        Case{"version_3", packet(0xC0, 96, {0x65}), Codec::H264, RtpVerdict::NotRtp},
        Case{"csrc_past_the_end", packet(0x8F, 96, {0x65, 0, 0, 0}), Codec::H264, RtpVerdict::NotRtp},
        Case{"extension_past_the_end", packet(0x90, 96, {0xBE, 0xDE, 0xFF, 0xFF, 0x65}), Codec::H264,
             RtpVerdict::NotRtp},
        Case{"extension_then_payload", packet(0x90, 96, {0xBE, 0xDE, 0, 1, 0x17, 1, 2, 0, 0x65}), Codec::H264,
             RtpVerdict::Valid},
        Case{"padding_past_the_payload", packet(0xA0, 96, {0x65, 0x10}), Codec::H264, RtpVerdict::NotRtp},
        Case{"padding_zero", packet(0xA0, 96, {0x65, 0x00}), Codec::H264, RtpVerdict::NotRtp},
        Case{"padding_leaves_nothing", packet(0xA0, 96, {0x00, 0x02}), Codec::H264, RtpVerdict::UnusablePayload},
        Case{"static_payload_type", packet(0x80, 26, {0x65}), Codec::H264, RtpVerdict::WrongPayloadType},
        Case{"h265_single_nal", packet(0x80, 96, {0x26, 0x01, 0xAF}), Codec::H265, RtpVerdict::Valid},
        Case{"h265_fu", packet(0x80, 96, {0x62, 0x01, 0x93, 0xAF}), Codec::H265, RtpVerdict::Valid},
        Case{"h265_fu_short", packet(0x80, 96, {0x62, 0x01, 0x93}), Codec::H265, RtpVerdict::UnusablePayload},
        Case{"h265_paci", packet(0x80, 96, {0x64, 0x01, 0, 0}), Codec::H265, RtpVerdict::UnusablePayload},
        Case{"h265_one_byte", packet(0x80, 96, {0x26}), Codec::H265, RtpVerdict::UnusablePayload},
        Case{"av1_any_payload", packet(0x80, 96, {0x10, 0x01}), Codec::AV1, RtpVerdict::Valid}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ov::media
