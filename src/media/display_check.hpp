#pragma once

// Whether a window can be shown at all. Without a reachable display the
// automatic video sink falls back to a framebuffer sink that crashes the
// process on GStreamer 1.22, so the display sink is refused at build time.

#include <string>

#include "core/result.hpp"
#include "gst/handle.hpp"

namespace ov::media {

// A window video sink that has opened the display, or why none could. The
// caller keeps it open while the real sink opens its own connection: a
// virtual X server resets when its last client leaves, and would refuse
// connections for a moment.
Result<gst::ElementPtr, std::string> open_display();

// Ties the open display sink to the lifetime of `owner`.
void hold_display(GstElement* owner, gst::ElementPtr display);

}  // namespace ov::media
