// The capture-time SEI message: its bytes, where it goes in an access unit,
// and reading it back from both framings of both codecs.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/capture_time_sei.hpp"

namespace ov::media {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTime = 1'700'000'000'123'456'789;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Byte-stream framing prefixes the 4-byte start code. Length4 framing prefixes a 4-byte big-endian
// length instead, for example 00 00 00 05 for a 5-byte NAL.
Bytes framed(const Bytes& nal, NalFraming framing) {
    if (framing == NalFraming::ByteStream) return concat({{0, 0, 0, 1}, nal});
    const auto size = static_cast<uint32_t>(nal.size());
    return concat({{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                    static_cast<uint8_t>(size)},
                   nal});
}

// The whole H.264 message is compared byte for byte. For H.265 only the first seven bytes, the
// start code and the start of the NAL, are pinned.
TEST(CaptureTimeSei, H264BytesAsDocumented) {
    const Bytes expected = concat({
        {0, 0, 0, 1, 0x06, 0x05, 0x18},
        {0xDB, 0xBC, 0x14, 0xCE, 0xFF, 0x17, 0x44, 0x9D, 0xB7, 0xC1, 0xC8, 0x9F, 0xA7, 0xB5, 0x9B, 0x33},
        {0x17, 0x97, 0x9C, 0xFE, 0x3D, 0x85, 0xCD, 0x15},  // 1 700 000 000 123 456 789 big-endian
        {0x80},
    });
    EXPECT_EQ(capture_time_sei(Codec::H264, kTime, NalFraming::ByteStream), expected);
    const Bytes h265 = capture_time_sei(Codec::H265, kTime, NalFraming::ByteStream);
    ASSERT_GT(h265.size(), 6u);
    EXPECT_EQ(Bytes(h265.begin(), h265.begin() + 7), (Bytes{0, 0, 0, 1, 0x4E, 0x01, 0x05}));
}

// Times whose bytes hold runs of zeros need emulation prevention, and come back whole.
TEST(CaptureTimeSei, EveryFramingAndCodecReadsBack) {
    const uint64_t times[] = {0, 1, 3, 0x0000000100000000, 0x0300000003000000, kTime, UINT64_MAX - 1};
    const struct {
        Codec codec;
        Bytes parameter_set;  // not a slice
        Bytes slice;
    } codecs[] = {
        {Codec::H264, {0x67, 0x42, 0x00, 0x0A}, {0x65, 0x88, 0x84, 0x00, 0x21}},
        {Codec::H265, {0x40, 0x01, 0x0C, 0x01}, {0x26, 0x01, 0xAF, 0x00, 0x21}},
    };
    // For each codec and framing, a unit without the message reads back nullopt and has its first
    // slice right after the parameter set. Adding the message must not change where that parameter
    // set ends.
    for (const auto& c : codecs) {
        for (const NalFraming framing : {NalFraming::ByteStream, NalFraming::Length4}) {
            const Bytes head = framed(c.parameter_set, framing);
            const Bytes slice = framed(c.slice, framing);
            const Bytes unit = concat({head, slice});
            ASSERT_EQ(first_slice_offset(c.codec, unit, framing), head.size());
            EXPECT_EQ(read_capture_time_sei(c.codec, unit, framing), std::nullopt);
            for (const uint64_t time : times) {
                const Bytes sei = capture_time_sei(c.codec, time, framing);
                // Scanning starts at index 4 to skip the start code or length prefix. The payload
                // must contain no 00 00 followed by 00, 01 or 02, so emulation prevention has been
                // applied.
                for (size_t i = 4; i + 2 < sei.size(); ++i) {
                    ASSERT_FALSE(sei[i] == 0 && sei[i + 1] == 0 && sei[i + 2] <= 2) << "unescaped at " << i;
                }
                const Bytes with_sei = concat({head, sei, slice});
                EXPECT_EQ(read_capture_time_sei(c.codec, with_sei, framing), time) << time;
                // The message goes before the slice, so the first slice moves by exactly the
                // message's size; the message itself is not taken for a slice.
                EXPECT_EQ(first_slice_offset(c.codec, with_sei, framing), head.size() + sei.size());
            }
        }
    }
}

// The reader must step past the other SEI payload and the user data whose UUID is not its own. The
// second check shows it never reports a time from the foreign NAL alone.
TEST(CaptureTimeSei, OtherMessagesAreSkipped) {
    // An SEI with a recovery point, then user data with another UUID, then ours.
    Bytes foreign{0x06, 0x06, 0x01, 0x84, 0x05, 0x18};
    for (int i = 0; i < 16; ++i) foreign.push_back(static_cast<uint8_t>(i + 1));
    for (int i = 0; i < 8; ++i) foreign.push_back(0x11);
    foreign.push_back(0x80);
    const Bytes unit = concat({framed(foreign, NalFraming::ByteStream),
                               capture_time_sei(Codec::H264, kTime, NalFraming::ByteStream),
                               framed({0x65, 0x88}, NalFraming::ByteStream)});
    EXPECT_EQ(read_capture_time_sei(Codec::H264, unit, NalFraming::ByteStream), kTime);
    EXPECT_EQ(read_capture_time_sei(Codec::H264, framed(foreign, NalFraming::ByteStream), NalFraming::ByteStream),
              std::nullopt);
}

TEST(CaptureTimeSei, DamagedUnitsAreNotRead) {
    const Bytes sei = capture_time_sei(Codec::H264, kTime, NalFraming::Length4);
    // Every prefix at least two bytes short of the full Length4 message gives no time.
    for (size_t cut = 0; cut + 1 < sei.size(); ++cut) {
        const Bytes truncated(sei.begin(), sei.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_capture_time_sei(Codec::H264, truncated, NalFraming::Length4), std::nullopt) << cut;
    }
    // A start code with no NAL after it gives no slice offset.
    EXPECT_EQ(first_slice_offset(Codec::H264, Bytes{0, 0, 1}, NalFraming::ByteStream), std::nullopt);
    // AV1 does not carry the SEI message.
    EXPECT_EQ(carries_capture_time_sei(Codec::AV1), false);
}

}  // namespace
}  // namespace ov::media

namespace ov::media {
namespace {

// Access units come from the network: any bytes at all are read without
// reading past them (the sanitizer build checks every access).
TEST(CaptureTimeSei, ArbitraryBytesAreReadSafely) {
    // A xorshift generator with a fixed seed, so every run tests the same byte sequences.
    uint64_t state = 0x9E3779B97F4A7C15;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const Bytes sei = capture_time_sei(Codec::H264, kTime, NalFraming::ByteStream);
    for (int round = 0; round < 20'000; ++round) {
        Bytes data(next() % 96);
        for (auto& byte : data) {
            // Mostly the bytes that matter to the parser: zeros, start codes, 0xFF runs.
            const uint64_t pick = next() % 8;
            // Of each eight picks, three give zero, and one each gives 1, 0xFF and 6, which are
            // the bytes of start codes and SEI headers. The other two give random bytes.
            byte = pick < 3 ? 0 : pick == 3 ? 1 : pick == 4 ? 0xFF : pick == 5 ? 6 : static_cast<uint8_t>(next());
        }
        // In a quarter of the rounds, a prefix of a real message is spliced in at a random place.
        // next() % sei.size() keeps the prefix shorter than the whole message.
        if (round % 4 == 0) data.insert(data.begin() + static_cast<std::ptrdiff_t>(next() % (data.size() + 1)),
                                        sei.begin(), sei.begin() + static_cast<std::ptrdiff_t>(next() % sei.size()));
        for (const Codec codec : {Codec::H264, Codec::H265}) {
            for (const NalFraming framing : {NalFraming::ByteStream, NalFraming::Length4}) {
                (void)read_capture_time_sei(codec, data, framing);
                if (const auto offset = first_slice_offset(codec, data, framing)) {
                    // Any slice offset found must point inside the data.
                    ASSERT_LT(*offset, data.size());
                }
            }
        }
    }
}

}  // namespace
}  // namespace ov::media
