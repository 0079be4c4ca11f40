#include "whip/session_teardown.hpp"

#include "core/log.hpp"
#include "whip/http_post.hpp"
#include "gst/handle.hpp"

namespace ov::whip {
namespace {

constexpr const char* kSessionKey = "orvane-whip-session";
constexpr long kDeleteLimitMs = 2'000;

void take_from(GstElement* element, std::vector<WhipSession>& out) {
    auto* kept = static_cast<WhipSession*>(g_object_steal_data(G_OBJECT(element), kSessionKey));
    if (kept == nullptr) return;
    out.push_back(std::move(*kept));
    delete kept;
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
    const gst::IteratorPtr elements = gst::IteratorPtr::take(gst_bin_iterate_recurse(GST_BIN(element)));
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(elements.get(), &item)) {
            case GST_ITERATOR_OK:
                take_from(GST_ELEMENT(g_value_get_object(&item)), sessions);
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(elements.get());  // what was taken is gone, so nothing is taken twice
                break;
            default:
                done = true;
        }
    }
    g_value_unset(&item);
    return sessions;
}

void delete_whip_sessions(const std::vector<WhipSession>& sessions, const StopSignal* stop) {
    for (const WhipSession& session : sessions) {
        try {
            if (auto error = delete_resource(session.url, session.token, kDeleteLimitMs, stop)) {
                OV_DEBUG(log::kWhip, "[WHIP] session DELETE failed: {}", *error);
            } else {
                OV_DEBUG(log::kWhip, "[WHIP] session deleted: {}", normalised_url(session.url).value_or(""));
            }
        } catch (...) {
            // Teardown is best effort; a failure here must not stop the caller's.
        }
    }
}

}  // namespace ov::whip
