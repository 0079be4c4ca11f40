/*
 * Classifies bytes by walking their DTLS record headers, and the joiner uses that verdict to keep
 * a datagram whose last record runs past its end, append each later datagram to it, and hand the
 * joined bytes on once the records end exactly. The held bytes, the time holding began and the
 * last joined bytes all live in the joiner, so each offer is judged against what earlier offers
 * left held.
 */
#include "whip/dtls_record_joiner.hpp"

namespace ov::whip {
namespace {

constexpr size_t kHeaderSize = 13;

bool starts_a_record(std::span<const uint8_t> bytes) {
    if (bytes.size() < 3) return false;
    const uint8_t type = bytes[0];
    return type >= 20 && type <= 25 && bytes[1] == 0xFE && (bytes[2] == 0xFF || bytes[2] == 0xFD);
}

}  // namespace

RecordWalk walk_dtls_records(std::span<const uint8_t> bytes) {
    if (!starts_a_record(bytes)) return RecordWalk::NotDtls;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const auto rest = bytes.subspan(offset);
        if (!starts_a_record(rest)) return RecordWalk::NotDtls;
        if (rest.size() < kHeaderSize) return RecordWalk::Incomplete;
        // Bytes 11 and 12 are the big-endian record length: 0x06, 0xA4 gives 1700, so the next
        // header is looked for 1713 bytes further on.
        const size_t length = (static_cast<size_t>(rest[11]) << 8) | rest[12];
        offset += kHeaderSize + length;
    }
    return offset == bytes.size() ? RecordWalk::Whole : RecordWalk::Incomplete;
}

DtlsRecordJoiner::Verdict DtlsRecordJoiner::offer(std::span<const uint8_t> datagram, Clock::time_point now) {
    if (!held_.empty()) {
        // Held bytes older than three seconds, or a total past 64 KiB, are dropped, and the new
        // datagram is judged alone below.
        if (now - held_since_ > kMaxWait || held_.size() + datagram.size() > kMaxHeld) {
            held_.clear();
        } else {
            held_.insert(held_.end(), datagram.begin(), datagram.end());
            switch (walk_dtls_records(held_)) {
                case RecordWalk::Whole:
                    joined_.swap(held_);
                    held_.clear();
                    return Verdict::Joined;
                case RecordWalk::Incomplete:
                    return Verdict::Hold;
                case RecordWalk::NotDtls:
                    // Not the rest of the held records: the held ones are lost,
                    // and this datagram is judged on its own.
                    held_.clear();
                    break;
            }
        }
    }
    // Whole and NotDtls both pass; only a datagram whose last record is cut starts a new hold.
    if (walk_dtls_records(datagram) != RecordWalk::Incomplete) return Verdict::Pass;
    held_.assign(datagram.begin(), datagram.end());
    held_since_ = now;
    return Verdict::Hold;
}

}  // namespace ov::whip
