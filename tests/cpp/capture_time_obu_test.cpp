// The capture time in AV1: the metadata OBU's bytes, where it goes in a
// temporal unit, and reading it back.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "media/capture_time_obu.hpp"

namespace ov::media {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTime = 1'700'000'000'123'456'789;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// OBUs of a small temporal unit, each with its size field.
const Bytes kTemporalDelimiter{0x12, 0x00};
const Bytes kSequenceHeader{0x0A, 0x03, 0x00, 0x00, 0x00};
const Bytes kFrame{0x32, 0x04, 0x10, 0x00, 0x00, 0x21};
const Bytes kPadding{0x7A, 0x02, 0x00, 0x00};

TEST(CaptureTimeObu, BytesAsDocumented) {
    const Bytes expected = concat({
        {0x2A, 0x1C, 0x04, 0xFF, 0x00},
        {0xDB, 0xBC, 0x14, 0xCE, 0xFF, 0x17, 0x44, 0x9D, 0xB7, 0xC1, 0xC8, 0x9F, 0xA7, 0xB5, 0x9B, 0x33},
        {0x17, 0x97, 0x9C, 0xFE, 0x3D, 0x85, 0xCD, 0x15},  // 1 700 000 000 123 456 789 big-endian
        {0x80},
    });
    EXPECT_EQ(capture_time_obu(kTime), expected);
}

TEST(CaptureTimeObu, GoesBeforeTheFirstFrameAndReadsBack) {
    const struct {
        const char* name;
        Bytes head;  // what comes before the first frame
        Bytes frames;
    } units[] = {
        {"key frame", concat({kTemporalDelimiter, kSequenceHeader}), kFrame},
        {"inter frame", kTemporalDelimiter, kFrame},
        {"no delimiter (MP4 sample)", kSequenceHeader, kFrame},
        {"frame header and tile group", kTemporalDelimiter, {0x1A, 0x01, 0x10, 0x22, 0x02, 0x00, 0x00}},
        {"two frames", kTemporalDelimiter, concat({kFrame, kFrame})},
        {"extension header", kTemporalDelimiter, {0x36, 0x08, 0x03, 0x10, 0x00, 0x21}},
        {"frame without size field, last", kTemporalDelimiter, {0x30, 0x10, 0x00, 0x21}},
    };
    const uint64_t times[] = {0, 1, 0x0000000100000000, kTime, UINT64_MAX};
    for (const auto& u : units) {
        const Bytes unit = concat({u.head, u.frames});
        ASSERT_EQ(first_frame_obu_offset(unit), u.head.size()) << u.name;
        EXPECT_EQ(read_capture_time_obu(unit), std::nullopt) << u.name;
        for (const uint64_t time : times) {
            const Bytes with_time = concat({u.head, capture_time_obu(time), u.frames});
            EXPECT_EQ(read_capture_time_obu(with_time), time) << u.name;
            EXPECT_EQ(first_frame_obu_offset(with_time), u.head.size() + capture_time_obu(time).size()) << u.name;
        }
    }
}

TEST(CaptureTimeObu, OtherMetadataIsSkipped) {
    // HDR light levels, then T.35 of a registered provider, then T.35 with another UUID, then ours.
    const Bytes light_levels{0x2A, 0x06, 0x01, 0x03, 0xE8, 0x01, 0x90, 0x80};
    const Bytes provider{0x2A, 0x07, 0x04, 0xB5, 0x00, 0x3C, 0x00, 0x01, 0x80};
    Bytes foreign = capture_time_obu(kTime);
    foreign[5] ^= 0x01;
    const Bytes unit = concat({kTemporalDelimiter, light_levels, provider, foreign, capture_time_obu(kTime), kFrame});
    EXPECT_EQ(read_capture_time_obu(unit), kTime);
    EXPECT_EQ(read_capture_time_obu(concat({kTemporalDelimiter, light_levels, provider, foreign, kFrame})),
              std::nullopt);
}

TEST(CaptureTimeObu, DamagedUnitsAreNotRead) {
    const Bytes unit = concat({kTemporalDelimiter, capture_time_obu(kTime), kFrame});
    for (size_t cut = 0; cut < kTemporalDelimiter.size() + capture_time_obu(kTime).size(); ++cut) {
        const Bytes truncated(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_capture_time_obu(truncated), std::nullopt) << cut;
        EXPECT_EQ(first_frame_obu_offset(truncated), std::nullopt) << cut;
    }
    // A size past the end, and the forbidden bit: not whole OBUs, so no place for the message.
    EXPECT_EQ(first_frame_obu_offset(concat({kTemporalDelimiter, {0x32, 0x09, 0x10}})), std::nullopt);
    EXPECT_EQ(first_frame_obu_offset(concat({kTemporalDelimiter, {0xB2, 0x01, 0x10}})), std::nullopt);
    EXPECT_EQ(first_frame_obu_offset(concat({kTemporalDelimiter, kPadding})), std::nullopt);
}

// Temporal units come from the network: any bytes at all are read without
// reading past them (the sanitizer build checks every access).
TEST(CaptureTimeObu, ArbitraryBytesAreReadSafely) {
    uint64_t state = 0x9E3779B97F4A7C15;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const Bytes obu = capture_time_obu(kTime);
    for (int round = 0; round < 20'000; ++round) {
        Bytes data(next() % 96);
        for (auto& byte : data) {
            // Mostly the bytes that matter to the reader: headers, small sizes, LEB128 continuations.
            const uint64_t pick = next() % 8;
            byte = pick < 2 ? 0x2A : pick == 2 ? 0x32 : pick == 3 ? static_cast<uint8_t>(next() % 8)
                 : pick == 4 ? 0xFF : pick == 5 ? 0x04 : static_cast<uint8_t>(next());
        }
        if (round % 4 == 0) data.insert(data.begin() + static_cast<std::ptrdiff_t>(next() % (data.size() + 1)),
                                        obu.begin(), obu.begin() + static_cast<std::ptrdiff_t>(next() % obu.size()));
        (void)read_capture_time_obu(data);
        if (const auto offset = first_frame_obu_offset(data)) {
            ASSERT_LT(*offset, data.size());
        }
    }
}

}  // namespace
}  // namespace ov::media
