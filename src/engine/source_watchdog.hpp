#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

#include "core/stop_signal.hpp"

namespace ov::engine {

// Watches the "src" pad of a source bin; when no buffer passed for more than
// ten seconds while the pipeline plays, posts "Source timed out — no data
// received" as an error on the pipeline. Runs as one of `life`'s timers (on
// the stream's controller), holds the pipeline weakly and ends with the
// stream. A bin without a "src" pad, or a life without timers, is not watched.
void start_source_watchdog(GstElement* source_bin, GstElement* pipeline, const StreamLife& life);

// For a stored input, which never falls silent once it plays: when no buffer
// has left the source (`flowing` stays unset) ten seconds after the start, a
// damaged file that neither plays nor fails is reported as the watchdog
// reports a silent source. Stops watching at the first buffer.
void start_first_data_watchdog(GstElement* pipeline, std::shared_ptr<std::atomic<bool>> flowing,
                               const StreamLife& life);

}  // namespace ov::engine
