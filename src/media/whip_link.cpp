/*
 * Keeps one shared WhipLink on a webrtcbin as object data under a single key, and hands out copies
 * of that pointer.
 */
#include "media/whip_link.hpp"

namespace ov::media {
namespace {

constexpr const char* kKey = "orvane-whip-link";

}  // namespace

void attach_whip_link(GstElement* webrtcbin) {
    // Deleted when the element is finalised or the key is set again. Copies already handed out
    // stay valid.
    g_object_set_data_full(G_OBJECT(webrtcbin), kKey, new std::shared_ptr<WhipLink>(std::make_shared<WhipLink>()),
                           [](gpointer data) { delete static_cast<std::shared_ptr<WhipLink>*>(data); });
}

std::shared_ptr<WhipLink> whip_link_of(GstElement* webrtcbin) {
    const auto* link = static_cast<const std::shared_ptr<WhipLink>*>(g_object_get_data(G_OBJECT(webrtcbin), kKey));
    return link ? *link : nullptr;
}

}  // namespace ov::media
