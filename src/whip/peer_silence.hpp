#pragma once

// A peer that stops answering, noticed in seconds. libnice may take most of
// a minute to fail a pair whose peer vanished, but a receiving WebRTC peer
// sends RTCP (receiver reports, feedback) about once a second for as long as
// it lives. Every datagram from the peer is stamped on its way into the DTLS
// demultiplexer; a peer that has reported once and then falls silent for
// longer than the silence limit is lost.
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

    // A datagram from the peer. Gaps count once `counting` (connected).
    void heard(int64_t now_ns, bool counting);
    // How long the peer has been silent, when that is past the limit; never
    // before the peer has sent something after the connection came up.
    std::optional<std::chrono::nanoseconds> overdue(int64_t now_ns) const;
    std::chrono::nanoseconds limit() const;

private:
    std::atomic<int64_t> last_heard_{0};
    std::atomic<int64_t> longest_gap_{0};
    std::atomic<bool> heard_since_connected_{false};
};

// Stamps the peer's datagrams for `monitor`'s element; the record lives as
// long as the element.
void watch_peer_silence(GstElement* webrtcbin, std::shared_ptr<ConnectionMonitor> monitor);

struct SilentPeer {
    gst::ElementPtr webrtcbin;
    std::chrono::nanoseconds silence;
};

// The elements inside `pipeline` whose peer is overdue, each claiming its
// element's one loss report. Never logs: may run under an engine lock.
std::vector<SilentPeer> claim_silent_peers(GstElement* pipeline);

// Logs and posts the loss report of each claimed element ("WHIP connection
// lost"). Call without engine locks.
void report_silent_peers(const std::vector<SilentPeer>& peers);

}  // namespace ov::whip
