#pragma once

// The gate in front of a depayloader: packets that are not RTP the stream's
// codec can take are dropped there, counted, and reported at most once every
// few seconds, so a flood of garbage neither ends the stream nor the log.
// Packets of another synchronisation source than the stream's are dropped
// too, until one source sends a run of packets (a restarted sender).

#include <gst/gst.h>

#include "core/enums.hpp"

namespace ov::media {

void drop_invalid_rtp(GstPad* pad, Codec codec);

}  // namespace ov::media
