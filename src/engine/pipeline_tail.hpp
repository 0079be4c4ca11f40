#pragma once

// The last steps of building a pipeline: the source's first-buffer line and
// watchdog, the PLAYING request, WHIP negotiations, the encoded-byte counter
// and the statistics loop.

#include <string_view>
#include <vector>

#include "core/pipeline_config.hpp"
#include "core/result.hpp"
#include "core/sink.hpp"
#include "core/source.hpp"
#include "core/stream_error.hpp"
#include "engine/running_stream.hpp"

namespace ov::engine {

// On the "src" pad of "src_bin", when the pipeline holds one: logs
// "[<label> src] Streaming" at the first buffer, and starts the source
// watchdog when `watchdog` is set and "src_bin" is a bin.
void watch_source(GstElement* pipeline, std::string_view label, bool watchdog, const StreamLife& life);

// Debug graphs, PLAYING, the WHEP source's subscription, WHIP, then the byte
// counter and statistics loop. `watch_after_whip`: start the watchdog once
// WHEP and WHIP are connected. The encoder's
// bytes are added to `counter` when one is given (a rebuilt pipeline goes on
// counting for its stream), else to a new one.
Result<ByteCounter, StreamError> finish_pipeline(GstElement* pipeline, const SourceKind& source,
                                                 const std::vector<SinkKind>& sinks,
                                                 const PipelineConfig& config, std::string_view label,
                                                 bool watch_after_whip, const StreamLife& life,
                                                 ByteCounter counter = nullptr);

// Set once the first buffer leaves "src_bin" (at once when there is none): the
// pipeline delivers video past its source.
std::shared_ptr<std::atomic<bool>> watch_source_flow(GstElement* pipeline);

// Publishes "webrtcbin_<index>" of the pipeline to the sink's endpoint.
std::optional<StreamError> negotiate_whip_sink(GstElement* pipeline, const sink::Whip& sink, size_t index,
                                               const PipelineConfig& config, const char* missing_format,
                                               const StopFlag& stop);

}  // namespace ov::engine
