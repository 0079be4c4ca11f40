#pragma once

// Images of a folder that could not be used and were skipped. The source bin
// counts them from its first buffer on; the stream learns the count once it
// has found the bin, which may be after the first images went by.

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ov::media {

// Told how many images were skipped since it last heard, on a streaming
// thread or the caller of `listen_for_bad_images`. Must not block.
using BadImageListener = std::function<void(uint64_t skipped)>;

class BadImageTally {
public:
    void note_skipped();
    void listen(BadImageListener listener);

private:
    // Guards the two fields below; a leaf lock. The listener only adds to a
    // counter, so calling it under the lock costs nothing.
    std::mutex mutex_;
    uint64_t unheard_ = 0;  // skipped before anyone listened
    BadImageListener listener_;
};

using BadImageTallyPtr = std::shared_ptr<BadImageTally>;

// Gives `element` the tally (it holds a reference).
void attach_bad_image_tally(GstElement* element, const BadImageTallyPtr& tally);
// Hands `listener` to the tally of `element`; false when it has none.
bool listen_for_bad_images(GstElement* element, BadImageListener listener);

}  // namespace ov::media
