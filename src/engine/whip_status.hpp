#pragma once

// The state of each WHIP sink of a stream, as its webrtcbin and statistics
// loop last saw it, for Stream.stats().

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/running_stream.hpp"

namespace ov::engine {

struct WhipStatus {
    size_t index;            // the sink's index
    std::string connection;  // the peer connection state ("new", "connecting", "connected", ...)
    double rtt_ms;           // NaN until the receiver reported
    double loss_fraction;    // NaN until the receiver reported
    uint32_t target_kbps;    // 0 until congestion control ran
};

// Never waits: while the pipeline is being swapped, the list is empty.
std::vector<WhipStatus> whip_status(RunningStream& stream);

}  // namespace ov::engine
