#pragma once

#include <gst/gst.h>

#include "core/stop_signal.hpp"

namespace ov::engine {

// Watches the "src" pad of a source bin; when no buffer passed for more than
// ten seconds while the pipeline plays, posts "Source timed out — no data
// received" as an error on the pipeline. Runs as one of `life`'s timers (on
// the stream's controller), holds the pipeline weakly and ends with the
// stream. A bin without a "src" pad, or a life without timers, is not watched.
void start_source_watchdog(GstElement* source_bin, GstElement* pipeline, const StreamLife& life);

}  // namespace ov::engine
