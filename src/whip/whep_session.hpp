#pragma once

// Subscribing a receive-only webrtcbin to a WHEP endpoint: the mirror of
// negotiate_whip, with the same HTTP exchange, error texts, ICE tuning,
// connection monitoring and session teardown.

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/stop_signal.hpp"

namespace ov::whip {

struct WhepTarget {
    std::string url;
    std::optional<std::string> token;
};

// Adds one receive-only video transceiver, POSTs the offer with every
// candidate in it, applies the answer and blocks until the peer connection is
// up. nullopt on success, else the error text ("WHEP server rejected offer:
// 401 Unauthorized — ...", the HTTP client's texts, the waits' texts). The
// session's Location is kept on the element for its DELETE; once connected
// the element reports a lost connection ("WHEP connection lost" and the like)
// as an error message on the bus.
std::optional<std::string> negotiate_whep(GstElement* webrtcbin, const WhepTarget& target,
                                          std::chrono::nanoseconds disconnect_grace,
                                          std::shared_ptr<const StopSignal> stop);

}  // namespace ov::whip
