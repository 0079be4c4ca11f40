#pragma once

// Text overlays that keep their fonts between streams. Each timeoverlay loads
// its own fonts (a font map of its own, matched through fontconfig) when it
// renders its first frame: a few ms of every open() of the test pattern. An
// overlay whose stream has ended is handed to the next stream instead, fonts
// loaded.

#include <vector>

#include "gst/element.hpp"

namespace ov::media {

// A timeoverlay with `properties` set: one that an ended stream left behind
// when there is one, else a new one. The caller adds it to its bin as usual;
// once that bin has let go of it (the pipeline is gone), it may serve again.
gst::ElementResult take_warm_overlay(const std::vector<gst::Property>& properties);

// Whether overlays are kept at all. Off until switched on: the module does so
// for the life of the interpreter, while a program that shuts GStreamer down
// itself (the C++ tests, under the leaks tracer) must find none left alive.
// Switching off lets go of those kept.
void keep_warm_overlays(bool keep);

}  // namespace ov::media
