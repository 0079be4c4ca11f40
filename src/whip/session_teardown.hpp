#pragma once

// The server side of a published session: the resource the endpoint made for
// it (the 201's Location) is kept on the webrtcbin, and whoever takes the
// element down sends DELETE to it (RFC 9725), so the server does not keep a
// ghost publisher until its own ICE time-out.
//
// Collecting only reads element data and never logs, so it may run under an
// engine lock; deleting talks to the network and logs, so it runs without one.

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

#include "core/stop_signal.hpp"

namespace ov::whip {

struct WhipSession {
    std::string url;
    std::optional<std::string> token;
    const char* protocol = "WHIP";  // or "WHEP" for a subscriber's session, in log lines
};

// Remembers the session on the element, replacing one kept before.
void keep_whip_session(GstElement* webrtcbin, WhipSession session);

// Takes the sessions kept on `element` and on every element inside it, so
// each is deleted once.
std::vector<WhipSession> collect_whip_sessions(GstElement* element);

// Sends one DELETE per session, at most 2 s each (sooner when `stop` is
// raised); failures are logged at debug. Returns the sessions whose DELETE
// reached no server (refused, unreachable, timed out), which a caller about
// to publish again may send once more; an answer of any status counts as
// delivered.
std::vector<WhipSession> delete_whip_sessions(const std::vector<WhipSession>& sessions,
                                              const StopSignal* stop = nullptr);

}  // namespace ov::whip
