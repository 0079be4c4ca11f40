/*
 * Writes and finds the capture-time SEI in H.264/H.265 access units framed either by start codes
 * or by 4-byte lengths. capture_time_sei builds a user-data-unregistered message holding the UUID
 * and a big-endian nanosecond time, escapes it and frames it. first_slice_offset finds where such
 * a unit can be inserted. read_capture_time_sei unescapes SEI units and walks their messages.
 * for_each_nal is the splitter both readers share.
 */
#include "media/capture_time_sei.hpp"

#include <algorithm>

namespace ov::media {
namespace {

constexpr uint8_t kUserDataUnregistered = 5;
// A 16-byte UUID and an 8-byte time make 24 bytes, small enough for a single SEI size byte.
constexpr size_t kPayloadSize = 16 + 8;

struct NalUnit {
    // Pointing at the framing rather than the header lets a unit inserted at this offset land
    // before the whole framed NAL.
    size_t offset;  // of its framing (start code or length)
    std::span<const uint8_t> bytes;  // header and payload
};

// Calls `visit(NalUnit)` for each NAL unit until it returns false.
template <class Visit>
void for_each_nal(std::span<const uint8_t> data, NalFraming framing, Visit visit) {
    if (framing == NalFraming::Length4) {
        size_t at = 0;
        while (at + 4 <= data.size()) {
            const size_t size = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) |
                                size_t{data[at + 3]};
            // Cannot underflow because the loop guarantees at + 4 <= size; a length that runs past
            // the end ends the walk silently.
            if (size > data.size() - at - 4) return;
            if (!visit(NalUnit{at, data.subspan(at + 4, size)})) return;
            at += 4 + size;
        }
        return;
    }
    // Start codes: 00 00 01, or 00 00 00 01 (the leading zero belongs to the framing).
    const auto next_start = [&](size_t from) -> size_t {
        for (size_t i = from; i + 3 <= data.size(); ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
        }
        // data.size() stands for "no further start code" and ends the outer loop.
        return data.size();
    };
    size_t start = next_start(0);
    while (start < data.size()) {
        // With a 4-byte start code 00 00 00 01, the offset moves back onto the extra zero so the
        // whole code counts as framing.
        const size_t framing_offset = start > 0 && data[start - 1] == 0 ? start - 1 : start;
        const size_t begin = start + 3;
        const size_t next = next_start(begin);
        size_t end = next;
        while (end > begin && next < data.size() && data[end - 1] == 0) --end;  // trailing zeros
        if (!visit(NalUnit{framing_offset, data.subspan(begin, end - begin)})) return;
        start = next;
    }
}

bool is_slice(Codec codec, uint8_t header) {
    // H.265 keeps the type in bits 1..6 of the first header byte, and types 0..31 are VCL; in
    // H.264, types 1..5 are coded slices.
    if (codec == Codec::H265) return ((header >> 1) & 0x3F) <= 31;
    const uint8_t type = header & 0x1F;
    return type >= 1 && type <= 5;
}

bool is_sei(Codec codec, uint8_t header) {
    if (codec == Codec::H265) {
        const uint8_t type = (header >> 1) & 0x3F;
        // 39 is prefix SEI, 40 is suffix SEI.
        return type == 39 || type == 40;
    }
    return (header & 0x1F) == 6;
}

size_t header_size(Codec codec) { return codec == Codec::H265 ? 2 : 1; }

// Inserts emulation prevention bytes: no 00 00 followed by 00..03 in a NAL unit.
void append_escaped(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        // Example: 00 00 01 becomes 00 00 03 01, and the zero count restarts after the inserted
        // 03.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

std::vector<uint8_t> unescaped(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (const uint8_t byte : payload) {
        // The reverse of append_escaped: 00 00 03 01 reads back as 00 00 01.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// An SEI value coded as a run of 0xFF bytes and a last byte below it.
std::optional<size_t> read_sei_number(std::span<const uint8_t> rbsp, size_t& at) {
    size_t value = 0;
    while (at < rbsp.size()) {
        const uint8_t byte = rbsp[at++];
        // Example: FF 05 adds up to 260; running out of bytes on an FF gives nullopt.
        value += byte;
        if (byte != 0xFF) return value;
    }
    return std::nullopt;
}

}  // namespace

bool carries_capture_time_sei(Codec codec) { return codec == Codec::H264 || codec == Codec::H265; }

std::vector<uint8_t> capture_time_sei(Codec codec, uint64_t timestamp_ns, NalFraming framing) {
    std::vector<uint8_t> rbsp{kUserDataUnregistered, kPayloadSize};
    rbsp.insert(rbsp.end(), kCaptureTimeSeiUuid.begin(), kCaptureTimeSeiUuid.end());
    for (int shift = 56; shift >= 0; shift -= 8) rbsp.push_back(static_cast<uint8_t>(timestamp_ns >> shift));
    rbsp.push_back(0x80);  // rbsp_trailing_bits

    std::vector<uint8_t> nal;
    // Room for the header plus the worst case of escape bytes.
    nal.reserve(2 + rbsp.size() + rbsp.size() / 2);
    if (codec == Codec::H265) {
        nal.push_back(39 << 1);  // prefix SEI, layer 0
        nal.push_back(1);  // temporal id 0
    } else {
        nal.push_back(6);
    }
    append_escaped(nal, rbsp);

    std::vector<uint8_t> framed;
    framed.reserve(4 + nal.size());
    // Length framing stores the NAL size big-endian; ByteStream writes 00 00 00 01 in the same
    // four bytes.
    const auto size = static_cast<uint32_t>(nal.size());
    const bool start_code = framing == NalFraming::ByteStream;
    framed.push_back(start_code ? 0 : static_cast<uint8_t>(size >> 24));
    framed.push_back(start_code ? 0 : static_cast<uint8_t>(size >> 16));
    framed.push_back(start_code ? 0 : static_cast<uint8_t>(size >> 8));
    framed.push_back(start_code ? 1 : static_cast<uint8_t>(size));
    framed.insert(framed.end(), nal.begin(), nal.end());
    return framed;
}

std::optional<size_t> first_slice_offset(Codec codec, std::span<const uint8_t> access_unit, NalFraming framing) {
    std::optional<size_t> found;
    for_each_nal(access_unit, framing, [&](const NalUnit& nal) {
        if (nal.bytes.empty() || !is_slice(codec, nal.bytes[0])) return true;
        found = nal.offset;
        return false;
    });
    return found;
}

std::optional<uint64_t> read_capture_time_sei(Codec codec, std::span<const uint8_t> access_unit, NalFraming framing) {
    std::optional<uint64_t> found;
    for_each_nal(access_unit, framing, [&](const NalUnit& nal) {
        // A unit needs at least one byte after its header to hold a message.
        if (nal.bytes.size() <= header_size(codec) || !is_sei(codec, nal.bytes[0])) return true;
        const std::vector<uint8_t> rbsp = unescaped(nal.bytes.subspan(header_size(codec)));
        size_t at = 0;
        // Messages until the trailing bits.
        while (at < rbsp.size() && rbsp[at] != 0x80) {
            const auto type = read_sei_number(rbsp, at);
            const auto size = read_sei_number(rbsp, at);
            // A malformed message abandons this NAL only; returning true below moves on to the
            // next one.
            if (!type || !size || *size > rbsp.size() - at) break;
            const auto payload = std::span<const uint8_t>(rbsp).subspan(at, *size);
            if (*type == kUserDataUnregistered && payload.size() >= kPayloadSize &&
                std::equal(kCaptureTimeSeiUuid.begin(), kCaptureTimeSeiUuid.end(), payload.begin())) {
                uint64_t value = 0;
                // Bytes 16..23 after the UUID hold the time, most significant byte first.
                for (size_t i = 16; i < 24; ++i) value = (value << 8) | payload[i];
                found = value;
                // The first matching message wins and stops the walk.
                return false;
            }
            at += *size;
        }
        return true;
    });
    return found;
}

}  // namespace ov::media
