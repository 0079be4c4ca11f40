#pragma once

#include <gst/gst.h>

namespace ov::engine {

// In a pipeline with several sinks a failing branch must not take the others
// down: the next buffer the tee pushes into it would return the error, and the
// tee would hand it back to the source, which stops. A branch whose sink
// vanished (a WHIP peer gone) may also stop taking anything at all, and one
// tee thread feeds every branch in turn. So the moment an element inside
// "branch_<n>" posts an error, the tee stops sending that branch anything
// (buffers, events, serialized queries) and the branch's queue leaks, which
// frees a push already waiting in it. The error message itself goes on to the
// controller as usual, which takes the branch off the tee.
void isolate_failing_branches(GstElement* pipeline);

// Cuts the tee off from `branch` at once, as the first error inside it does.
void isolate_branch(GstElement* branch);

}  // namespace ov::engine
