#pragma once

// A peer that stops answering, noticed in seconds. libnice may take most of
// a minute to fail a pair whose peer vanished, but a receiving WebRTC peer
// sends RTCP (receiver reports, feedback) about once a second for as long as
// it lives and has been sent media. Every datagram from the peer is stamped on
// its way into the DTLS demultiplexer; once the connection is up and media
// has gone out, a peer silent for longer than the silence limit (counted from
// its last datagram, or from the connection) is lost.
//
// The limit is 3 s, or twice the longest gap between the peer's datagrams
// seen so far when that is longer, so a peer that reports rarely is judged by
// its own rhythm rather than by ours.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gst/handle.hpp"
#include "whip/connection_monitor.hpp"

namespace ov::whip {

// The pure bookkeeping, on a steady clock in nanoseconds; lock-free, so the
// streaming thread that stamps and the thread that judges never wait.
class PeerSilence {
public:
    static constexpr std::chrono::nanoseconds kMinimumLimit = std::chrono::seconds(3);

    // A datagram from the peer.
    void heard(int64_t now_ns);
    // The connection came up (at most once); silence counts from here at the latest.
    void connected(int64_t now_ns);
    // Media went out to the peer: from now on it has something to report on.
    void sent();
    bool is_connected() const { return connected_.load(); }
    // How long the peer has been silent, when that is past the limit; never
    // before the connection is up and media has gone out.
    std::optional<std::chrono::nanoseconds> overdue(int64_t now_ns) const;
    std::chrono::nanoseconds limit() const;

private:
    std::atomic<int64_t> last_heard_{0};
    std::atomic<int64_t> longest_gap_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> sent_{false};
};

// Stamps the peer's datagrams for `monitor`'s element; the record lives as
// long as the element.
void watch_peer_silence(GstElement* webrtcbin, std::shared_ptr<ConnectionMonitor> monitor);

struct SilentPeer {
    gst::ElementPtr webrtcbin;
    std::chrono::nanoseconds silence;
    const char* protocol;  // "WHIP" or "WHEP"
};

// The elements inside `pipeline` whose peer is overdue, each claiming its
// element's one loss report. Never logs: may run under an engine lock.
std::vector<SilentPeer> claim_silent_peers(GstElement* pipeline);

// Logs and posts the loss report of each claimed element ("WHIP connection
// lost", or WHEP). Call without engine locks.
void report_silent_peers(const std::vector<SilentPeer>& peers);

}  // namespace ov::whip
