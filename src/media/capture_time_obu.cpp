#include "media/capture_time_obu.hpp"

#include <algorithm>

#include "media/capture_time_sei.hpp"

namespace ov::media {
namespace {

constexpr uint8_t kObuMetadata = 5;
constexpr uint64_t kMetadataItutT35 = 4;
// Country code 0xFF says an extension byte follows; 0x00 there names no country.
constexpr uint8_t kCountryCode = 0xFF;
constexpr uint8_t kCountryCodeExtension = 0x00;

struct Obu {
    size_t offset;  // of its header
    uint8_t type;
    std::span<const uint8_t> payload;
};

// A LEB128 number of at most 8 bytes, as AV1 codes sizes and metadata types.
std::optional<uint64_t> read_leb128(std::span<const uint8_t> data, size_t& at) {
    uint64_t value = 0;
    for (int i = 0; i < 8 && at < data.size(); ++i) {
        const uint8_t byte = data[at++];
        value |= uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Calls `visit(Obu)` for each OBU until it returns false. Returns false when
// the data is not a run of whole OBUs. An OBU without a size field runs to
// the end of the data.
template <class Visit>
bool for_each_obu(std::span<const uint8_t> data, Visit visit) {
    size_t at = 0;
    while (at < data.size()) {
        const size_t offset = at;
        const uint8_t header = data[at++];
        if ((header & 0x80) != 0) return false;  // forbidden bit
        const bool extension = (header & 0x04) != 0;
        const bool has_size = (header & 0x02) != 0;
        if (extension && at++ >= data.size()) return false;
        size_t size = data.size() - at;
        if (has_size) {
            const auto coded = read_leb128(data, at);
            if (!coded || *coded > data.size() - at) return false;
            size = static_cast<size_t>(*coded);
        }
        if (!visit(Obu{offset, static_cast<uint8_t>((header >> 3) & 0x0F), data.subspan(at, size)})) return true;
        at += size;
    }
    return true;
}

bool is_frame(uint8_t type) {
    // Frame header, tile group, frame, redundant frame header, tile list.
    return type == 3 || type == 4 || type == 6 || type == 7 || type == 8;
}

}  // namespace

std::vector<uint8_t> capture_time_obu(uint64_t timestamp_ns) {
    std::vector<uint8_t> payload{static_cast<uint8_t>(kMetadataItutT35), kCountryCode, kCountryCodeExtension};
    payload.insert(payload.end(), kCaptureTimeSeiUuid.begin(), kCaptureTimeSeiUuid.end());
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(timestamp_ns >> shift));
    payload.push_back(0x80);  // trailing bits

    // Header: type 5, no extension, with a size field. 28 bytes fit in one LEB128 byte.
    std::vector<uint8_t> obu{static_cast<uint8_t>(kObuMetadata << 3 | 0x02), static_cast<uint8_t>(payload.size())};
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

std::optional<size_t> first_frame_obu_offset(std::span<const uint8_t> temporal_unit) {
    std::optional<size_t> found;
    const bool whole = for_each_obu(temporal_unit, [&](const Obu& obu) {
        if (!is_frame(obu.type)) return true;
        found = obu.offset;
        return false;
    });
    return whole ? found : std::nullopt;
}

std::optional<uint64_t> read_capture_time_obu(std::span<const uint8_t> temporal_unit) {
    std::optional<uint64_t> found;
    for_each_obu(temporal_unit, [&](const Obu& obu) {
        if (obu.type != kObuMetadata) return true;
        size_t at = 0;
        const auto type = read_leb128(obu.payload, at);
        if (!type || *type != kMetadataItutT35) return true;
        const auto body = obu.payload.subspan(at);
        constexpr size_t kBodySize = 2 + 16 + 8;
        if (body.size() < kBodySize || body[0] != kCountryCode || body[1] != kCountryCodeExtension ||
            !std::equal(kCaptureTimeSeiUuid.begin(), kCaptureTimeSeiUuid.end(), body.begin() + 2)) {
            return true;
        }
        uint64_t value = 0;
        for (size_t i = 18; i < kBodySize; ++i) value = (value << 8) | body[i];
        found = value;
        return false;
    });
    return found;
}

}  // namespace ov::media
