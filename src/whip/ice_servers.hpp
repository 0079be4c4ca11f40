#pragma once

// ICE servers a WHIP endpoint announces in Link headers (RFC 9725:
// rel="ice-server", STUN and TURN URIs with username and credential).
//
// Gathering ends before the POST and the session is non-trickle, so servers
// learnt from an answer cannot help the session that answer belongs to. They
// are remembered per endpoint and used by the next negotiation with it: a
// rebuilt branch, a full reconnection, the next open().

#include <gst/gst.h>

#include <string>
#include <vector>

namespace ov::whip {

// The servers of the Link header values, as webrtcbin takes them:
// "stun://host:port", "turn://user:credential@host:port?transport=udp".
// Links of other relations and URIs of other schemes are left out.
std::vector<std::string> ice_servers_from_links(const std::vector<std::string>& link_values);

// Replaces what is remembered for `endpoint` (an empty list forgets it).
void remember_ice_servers(const std::string& endpoint, std::vector<std::string> servers);
std::vector<std::string> remembered_ice_servers(const std::string& endpoint);

// The first STUN server becomes "stun-server"; every TURN server is added.
void apply_ice_servers(GstElement* webrtcbin, const std::vector<std::string>& servers);

}  // namespace ov::whip
