// Which files an image folder hands to its decoder: whole PNG and JPEG images,
// judged by their structure.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/image_check.hpp"

namespace ov::media {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates the parts in order into one buffer, so each case is built from the named pieces
// below and a damaged file differs from a whole one in a single place.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Every PNG case starts with these eight bytes; the wrong-signature case changes only the one at
// index 1.
const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A 1x1 8-bit grey header with its CRC.
const Bytes kHeader = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B, 0x55};
// A zero-length end chunk of twelve bytes (four length bytes, four type bytes, its CRC), so
// cutting two bytes off a whole file leaves it inside this chunk.
const Bytes kEnd = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Takes the buffer by value, so the shared constants stay untouched. Offset 20 of a whole file
// falls in the header chunk's data (8 signature bytes, then 4 length and 4 type bytes), so its CRC
// no longer matches; offset 8 is the high byte of that chunk's length, which then far exceeds the
// file.
Bytes with_byte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Also works on a copy; count must not exceed the size, since resize is given the size minus
// count.
Bytes without_tail(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

const Bytes kStart = {0xFF, 0xD8};
// The length field counts its own two bytes plus the two after it, so dropping the last byte
// leaves the segment shorter than it claims.
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
// A scan header, then entropy-coded bytes with a stuffed 0xFF and a restart marker.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x04, 0x01, 0x00, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
const Bytes kEndOfImage = {0xFF, 0xD9};

// png picks which of the two checkers the bytes go to, and whole is what that checker must answer;
// each checker is also fed a file of the other format and must refuse it.
struct Case {
    std::string name;
    Bytes bytes;
    bool png;
    bool whole;
};

class ImageCheck : public testing::TestWithParam<Case> {};

TEST_P(ImageCheck, JudgesTheStructure) {
    const Case& c = GetParam();
    const bool whole = c.png ? is_whole_png(c.bytes.data(), c.bytes.size())
                             : is_whole_jpeg(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(whole, c.whole);
}

// Each case's name becomes its test name, so names must stay unique and made of letters, digits
// and underscores. Bytes after the end, and fill bytes before a JPEG's end, still count as whole.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageCheck,
    testing::Values(
        Case{"png_whole", join({kSignature, kHeader, kEnd}), true, true},
        Case{"png_bytes_after_the_end", join({kSignature, kHeader, kEnd, {1, 2, 3}}), true, true},
        Case{"png_cut_before_the_end", join({kSignature, kHeader}), true, false},
        Case{"png_cut_inside_the_end", without_tail(join({kSignature, kHeader, kEnd}), 2), true, false},
        Case{"png_damaged_header", with_byte(join({kSignature, kHeader, kEnd}), 20, 7), true, false},
        Case{"png_chunk_longer_than_the_file", with_byte(join({kSignature, kHeader, kEnd}), 8, 0x40), true, false},
        Case{"png_without_header", join({kSignature, kEnd}), true, false},
        Case{"png_wrong_signature", join({with_byte(kSignature, 1, 'Q'), kHeader, kEnd}), true, false},
        Case{"png_empty", Bytes{}, true, false},
        Case{"png_given_a_jpeg", join({kStart, kApp0, kScan, kEndOfImage}), true, false},
        Case{"jpeg_whole", join({kStart, kApp0, kScan, kEndOfImage}), false, true},
        Case{"jpeg_fill_bytes_before_the_end", join({kStart, kApp0, kScan, {0xFF, 0xFF}, kEndOfImage}), false, true},
        Case{"jpeg_bytes_after_the_end", join({kStart, kApp0, kScan, kEndOfImage, {0, 0}}), false, true},
        Case{"jpeg_two_scans", join({kStart, kApp0, kScan, kScan, kEndOfImage}), false, true},
        Case{"jpeg_cut_in_the_scan", join({kStart, kApp0, kScan}), false, false},
        Case{"jpeg_cut_in_a_segment", join({kStart, without_tail(kApp0, 1)}), false, false},
        Case{"jpeg_without_scan", join({kStart, kApp0, kEndOfImage}), false, false},
        Case{"jpeg_garbage_after_the_start", join({kStart, {0x12, 0x34, 0x56}, kEndOfImage}), false, false},
        Case{"jpeg_wrong_start", join({{0xFF, 0xD9}, kApp0, kScan, kEndOfImage}), false, false},
        Case{"jpeg_empty", Bytes{}, false, false},
        Case{"jpeg_given_a_png", join({kSignature, kHeader, kEnd}), false, false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ov::media
