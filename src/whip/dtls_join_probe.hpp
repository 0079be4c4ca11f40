#pragma once

// Hooks a DtlsRecordJoiner in front of every DTLS/SRTP demultiplexer inside a
// webrtcbin, those it has and those it makes later, so a handshake flight
// that the peer cut across datagrams reaches the DTLS receiver whole.

#include <gst/gst.h>

namespace ov::whip {

void join_cut_dtls_records(GstElement* webrtcbin);

}  // namespace ov::whip
