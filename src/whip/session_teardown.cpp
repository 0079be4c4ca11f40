/*
 * Stores a published session's resource on its webrtcbin as object data, then takes it back for
 * DELETE. keep_whip_session stores a heap copy, which the object frees when the copy is replaced
 * or the element is finalised. collect_whip_sessions steals those copies from an element and from
 * every element inside it, so a second collection finds nothing. delete_whip_sessions then sends
 * the requests.
 */
#include "whip/session_teardown.hpp"

#include <memory>

#include "core/log.hpp"
#include "whip/http_post.hpp"
#include "gst/handle.hpp"
#include "gst/walk.hpp"

namespace ov::whip {
namespace {

constexpr const char* kSessionKey = "orvane-whip-session";
constexpr long kDeleteLimitMs = 2'000;

void take_from(GstElement* element, std::vector<WhipSession>& out) {
    // Stealing detaches the data without running its destroy function, so the unique_ptr becomes
    // its only owner and frees the copy after the session is moved out.
    const std::unique_ptr<WhipSession> kept(static_cast<WhipSession*>(g_object_steal_data(G_OBJECT(element), kSessionKey)));
    if (kept) out.push_back(std::move(*kept));
}

}  // namespace

void keep_whip_session(GstElement* webrtcbin, WhipSession session) {
    g_object_set_data_full(G_OBJECT(webrtcbin), kSessionKey, new WhipSession(std::move(session)),
                           [](gpointer data) { delete static_cast<WhipSession*>(data); });
}

std::vector<WhipSession> collect_whip_sessions(GstElement* element) {
    std::vector<WhipSession> sessions;
    if (element == nullptr) return sessions;
    take_from(element, sessions);
    if (!GST_IS_BIN(element)) return sessions;
    // A walk started over takes nothing twice: what was taken is gone.
    gst::for_each_element(GST_BIN(element), true, [&](GstElement* inner) {
        take_from(inner, sessions);
        return gst::Walk::Continue;
    });
    return sessions;
}

std::vector<WhipSession> delete_whip_sessions(const std::vector<WhipSession>& sessions, const StopSignal* stop) {
    std::vector<WhipSession> undelivered;
    for (const WhipSession& session : sessions) {
        try {
            // An error starting with "status " means a server answered and counts as delivered.
            // Any other error hands the session back to the caller.
            if (auto error = delete_resource(session.url, session.token, kDeleteLimitMs, stop)) {
                OV_DEBUG(log::kWhip, "[{}] session DELETE failed: {}", session.protocol, *error);
                // delete_resource words a server's answer as "status <code> ...".
                if (!error->starts_with("status ")) undelivered.push_back(session);
            } else {
                OV_DEBUG(log::kWhip, "[{}] session deleted: {}", session.protocol, normalised_url(session.url).value_or(""));
            }
        } catch (...) {
            // Teardown is best effort; a failure here must not stop the caller's.
        }
    }
    return undelivered;
}

}  // namespace ov::whip
