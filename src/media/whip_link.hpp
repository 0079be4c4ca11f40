#pragma once

// What a WHIP sink's statistics loop last learned about its link, kept on the
// sink's webrtcbin so that a stream's statistics can read it without waiting
// for the element. Written by one thread (the loop), read by any.

#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

namespace ov::media {

struct WhipLink {
    std::atomic<double> rtt_ms{NAN};         // round-trip time from the receiver's reports
    std::atomic<double> loss_fraction{NAN};  // share of packets the receiver reports lost, 0..1
    std::atomic<uint32_t> target_kbps{0};    // the bitrate congestion control asks of the encoder
};

// Gives the webrtcbin its link record; call once, when the element is made.
void attach_whip_link(GstElement* webrtcbin);
// The record of a webrtcbin, or null when it has none.
std::shared_ptr<WhipLink> whip_link_of(GstElement* webrtcbin);

}  // namespace ov::media
