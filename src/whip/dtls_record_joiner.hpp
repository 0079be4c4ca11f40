#pragma once

// Puts DTLS records back together that a peer cut across datagrams.
//
// Some WebRTC stacks flush their DTLS output in fixed 1500-byte reads and send
// each read as its own datagram. A handshake flight that does not fit (a DTLS
// 1.3 ClientHello with post-quantum key shares is about 1.7 KB) then reaches us
// as a datagram whose last record runs past its end, followed, often a second
// later, by the rest of that record. A DTLS receiver drops both halves, the
// peer retransmits the same cut flight, and the handshake never completes.
//
// The joiner holds a datagram whose last DTLS record is incomplete and appends
// what follows until every record is whole, then hands the joined bytes on as
// one datagram. Everything else passes unchanged. Pure logic, no GStreamer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::whip {

class DtlsRecordJoiner {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        Pass,    // hand the datagram on unchanged
        Hold,    // the datagram is kept; hand nothing on
        Joined,  // hand joined() on instead of the datagram
    };

    Verdict offer(std::span<const uint8_t> datagram, Clock::time_point now);
    // The joined datagram after Verdict::Joined; valid until the next offer().
    std::span<const uint8_t> joined() const { return joined_; }

    // Held bytes are dropped beyond this size or after this long without the rest.
    static constexpr size_t kMaxHeld = 64 * 1024;
    static constexpr Clock::duration kMaxWait = std::chrono::seconds(3);

private:
    std::vector<uint8_t> held_;
    std::vector<uint8_t> joined_;
    Clock::time_point held_since_{};
};

enum class RecordWalk { Whole, Incomplete, NotDtls };

// Walks the DTLS 1.0/1.2 record headers of `bytes` (content type 20..25,
// version 0xFEFF or 0xFEFD, 13-byte header): Whole when the records end
// exactly at the end of the bytes, Incomplete when the last one runs past it,
// NotDtls when the bytes do not start with such a record.
RecordWalk walk_dtls_records(std::span<const uint8_t> bytes);

}  // namespace ov::whip
