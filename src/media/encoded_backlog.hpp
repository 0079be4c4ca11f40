#pragma once

// The encoded application sink keeps every access unit until the program
// pulls it: nothing may be lost, so its queue has no bound. A program that
// falls far behind hears about it once instead.

#include <gst/gst.h>

namespace ov::media {

// Watches the buffers entering `appsink` and warns once when the newest is
// more than ten seconds of video ahead of the last one the program took.
void watch_encoded_backlog(GstElement* appsink);
// Tells the watch of `appsink` (if it has one) that the program took `buffer`.
void note_encoded_taken(GstElement* appsink, GstBuffer* buffer);

}  // namespace ov::media
