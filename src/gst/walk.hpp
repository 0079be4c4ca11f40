#pragma once

// Walks over the elements of a bin or the sink pads of an element. GStreamer's
// iterators ask the walker to start over when the bin or element changed
// meanwhile; `restart` is called then (to forget what was gathered so far),
// and the walk begins again from the first item.

#include <gst/gst.h>

#include <functional>

namespace ov::gst {

enum class Walk { Continue, Stop };

using Restart = std::function<void()>;

// Every element of `bin`; with `recurse`, also those inside its bins, however deep.
void for_each_element(GstBin* bin, bool recurse, const std::function<Walk(GstElement*)>& visit,
                      const Restart& restart = {});

// Every sink pad of `element`.
void for_each_sink_pad(GstElement* element, const std::function<Walk(GstPad*)>& visit, const Restart& restart = {});

}  // namespace ov::gst
