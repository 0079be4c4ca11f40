#pragma once

// Assembles the whole pipeline of a stream from its source, sinks and config,
// asks it to play and completes every WHIP negotiation.

#include <vector>

#include "core/pipeline_config.hpp"
#include "core/result.hpp"
#include "core/sink.hpp"
#include "core/source.hpp"
#include "core/stream_error.hpp"
#include "engine/running_stream.hpp"

namespace ov::engine {

struct BuiltPipeline {
    gst::ElementPtr pipeline;
    ByteCounter encoded_bytes;  // bytes produced by the element named "encoder"
    std::shared_ptr<std::atomic<bool>> source_flowing;  // set at the first buffer out of "src_bin"
};

// The threads that watch the new pipeline wait on `life`'s stop signal and are
// joined with its threads. `encoded_bytes`: the counter to go on adding to (a
// rebuild), or none for a new one.
Result<BuiltPipeline, StreamError> build_pipeline(const SourceKind& source, const std::vector<SinkKind>& sinks,
                                                  const PipelineConfig& config, const StreamLife& life,
                                                  ByteCounter encoded_bytes = nullptr);

// The codec a built pipeline sends: the input's own when the caller left the
// codec out and the input's was known, else the configured one.
Codec output_codec(GstElement* pipeline, Codec configured);

// Sets a pipeline to NULL; used wherever one is dropped.
void stop_pipeline(GstElement* pipeline);

// Running time of a live pipeline is wall-clock time since the Unix epoch, so
// presentation timestamps stamped by live sources are capture times.
void use_wall_clock(GstElement* pipeline);

}  // namespace ov::engine
