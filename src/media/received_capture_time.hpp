#pragma once

// Capture times that an RTP receiver learns from its sender, turned into our
// source timestamps (nanoseconds since the Unix epoch) on the packets before
// they are depayloaded.

#include <gst/gst.h>

#include <cstdint>

namespace ov::media {

// On a pad behind an RTP session manager that attaches the sender's times
// from RTCP sender reports: those count from 1900 (NTP) and are moved to the
// Unix epoch; a time before 1970 is dropped (the frame then gets the
// wall-clock fallback).
void rebase_sender_report_times(GstPad* pad);

// On a pad of received RTP packets: a packet that carries the absolute
// capture time extension under the identifier that `webrtcbin` was told of
// (announce_abs_capture_time) gets that time, in place of a sender report's;
// the others have their sender report times moved as above.
void read_received_capture_times(GstPad* pad, GstElement* webrtcbin);

// The identifier under which the sender puts the absolute capture time, once
// the answer says so; until then no packet is read for it.
void announce_abs_capture_time(GstElement* webrtcbin, uint8_t extension_id);

}  // namespace ov::media
