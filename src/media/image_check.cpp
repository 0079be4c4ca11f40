/*
 * Checks the structure of an in-memory PNG or JPEG without decoding it. The PNG walk follows chunk
 * lengths and checks each chunk's CRC against a table built once. The JPEG walk follows marker
 * segment lengths and skips the entropy-coded data after each SOS. Both return false on any input
 * that is cut short.
 */
#include "media/image_check.hpp"

#include <array>
#include <cstring>

namespace ov::media {
namespace {

uint32_t big_endian_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The CRC-32 of PNG chunks (ISO 3309, reflected polynomial 0xEDB88320).
const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// Starts from all ones, folds in each byte through the table, and inverts the result; the PNG walk
// passes it the chunk type and data, not the length.
uint32_t crc32(const uint8_t* data, size_t size) {
    const auto& table = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Markers that stand alone, without a length: TEM and the restart markers.
bool is_standalone_marker(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

}  // namespace

bool is_whole_png(const uint8_t* data, size_t size) {
    if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) return false;
    size_t at = sizeof kPngSignature;
    bool first = true;
    // Twelve bytes is the smallest chunk: length, type and CRC with no data. `at` only moves past
    // chunks already proven to fit, so `size - at` never wraps.
    while (size - at >= 12) {
        const uint32_t length = big_endian_u32(data + at);
        if (length > size - at - 12) return false;
        const uint8_t* type = data + at + 4;
        if (crc32(type, size_t{length} + 4) != big_endian_u32(type + 4 + length)) return false;
        if (first && std::memcmp(type, "IHDR", 4) != 0) return false;
        if (std::memcmp(type, "IEND", 4) == 0) return !first;
        first = false;
        at += size_t{length} + 12;
    }
    return false;
}

bool is_whole_jpeg(const uint8_t* data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t at = 2;
    bool scanned = false;
    while (at < size) {
        if (data[at] != 0xFF) return false;
        while (at < size && data[at] == 0xFF) ++at;  // fill bytes
        if (at >= size) return false;
        const uint8_t marker = data[at++];
        // EOI counts only after at least one scan, so a file of headers alone is not whole.
        if (marker == 0xD9) return scanned;
        // A zero after 0xFF belongs inside entropy data only, and a second SOI would start another
        // image.
        if (marker == 0x00 || marker == 0xD8) return false;
        if (is_standalone_marker(marker)) continue;
        if (size - at < 2) return false;
        const size_t length = (size_t{data[at]} << 8) | data[at + 1];
        // The length counts its own two bytes, so anything below 2 is malformed.
        if (length < 2 || length > size - at) return false;
        at += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data runs to the next marker that is neither a
        // stuffed zero nor a restart marker.
        scanned = true;
        while (true) {
            if (at + 1 >= size) return false;
            // The scan ends at 0xFF followed by anything but 00, a restart marker or another 0xFF.
            // `at` stays on that 0xFF so that the outer loop reads the marker.
            if (data[at] == 0xFF && data[at + 1] != 0x00 && !(data[at + 1] >= 0xD0 && data[at + 1] <= 0xD7) &&
                data[at + 1] != 0xFF) {
                break;
            }
            ++at;
        }
    }
    return false;
}

}  // namespace ov::media
