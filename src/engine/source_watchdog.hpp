#pragma once

#include <gst/gst.h>

#include "core/stop_signal.hpp"

namespace ov::engine {

// Watches the "src" pad of a source bin; when no buffer passed for more than
// ten seconds while the pipeline plays, posts "Source timed out — no data
// received" as an error on the pipeline. Runs among `life`'s threads, holds
// the pipeline weakly and ends at once when the stop signal rises. A bin
// without a "src" pad is not watched.
void start_source_watchdog(GstElement* source_bin, GstElement* pipeline, const StreamLife& life);

}  // namespace ov::engine
