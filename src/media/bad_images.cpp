/*
 * Counts skipped images and hands the count to a listener. Skips before any listener are kept in
 * `unheard_` and delivered as one number when a listener arrives. The tally rides on an element as
 * GObject data, so the stream can find it later.
 */
#include "media/bad_images.hpp"

#include <utility>

namespace ov::media {
namespace {

constexpr const char* kTallyKey = "orvane-bad-image-tally";

}  // namespace

void BadImageTally::note_skipped() {
    const std::lock_guard lock(mutex_);
    if (listener_) {
        // With a listener present, each skip is reported at once as a count of 1.
        listener_(1);
    } else {
        ++unheard_;
    }
}

void BadImageTally::listen(BadImageListener listener) {
    const std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    // Example: three skips before listen() gives the new listener a single call with 3, then the
    // backlog is cleared.
    if (listener_ && unheard_ > 0) listener_(unheard_);
    unheard_ = 0;
}

void attach_bad_image_tally(GstElement* element, const BadImageTallyPtr& tally) {
    // The heap copy of the shared pointer keeps the tally alive as long as the element holds the
    // data; the destroy function deletes the copy when the element drops or replaces it.
    g_object_set_data_full(G_OBJECT(element), kTallyKey, new BadImageTallyPtr(tally),
                           [](gpointer data) { delete static_cast<BadImageTallyPtr*>(data); });
}

bool listen_for_bad_images(GstElement* element, BadImageListener listener) {
    const auto* tally = static_cast<const BadImageTallyPtr*>(g_object_get_data(G_OBJECT(element), kTallyKey));
    if (tally == nullptr) return false;
    (*tally)->listen(std::move(listener));
    return true;
}

}  // namespace ov::media
