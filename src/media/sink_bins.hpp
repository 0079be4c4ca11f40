#pragma once

// Sink bins ("sink_bin_<i>"), the branches that hang them on a tee
// ("branch_<i>"), and removal of a failed branch from a running pipeline.

#include <cstddef>
#include <string>

#include "core/enums.hpp"
#include "core/pipeline_config.hpp"
#include "core/sink.hpp"
#include "gst/element.hpp"

namespace ov::media {

// What a sink kind wants at its input; Fake takes anything (reported as Raw).
OutputKind wanted_input(const SinkKind& sink);

gst::ElementResult build_sink_bin(const SinkKind& sink, Codec codec, bool live, size_t index);
// `pushed_source`: the program pushes the frames and its pushes wait for room
// (an application source). A file branch then holds the tee back instead of
// dropping, so every pushed frame reaches the file; live sinks still drop.
gst::ElementResult build_branch(const SinkKind& sink, size_t index, bool input_encoded, Codec codec, bool live,
                                bool pushed_source = false);
gst::Status link_tee_branch(GstElement* tee, GstElement* branch);
// Call with the pipeline's lock held; a branch that is gone is ignored.
void remove_branch(GstElement* pipeline, size_t index);
// remove_branch in two steps, so a file branch can finish its file between
// them: takes "branch_<index>" off its tee (null when there is none), then
// stops it and takes it out of the pipeline.
gst::ElementPtr detach_branch(GstElement* pipeline, size_t index);
void discard_branch(GstElement* branch);
// The muxer and file sink of an MP4 recording, added to `bin` and linked;
// `input` is the muxer's video input.
struct Mp4Writer {
    gst::ElementPtr mux;
    gst::ElementPtr filesink;
    gst::PadPtr input;
};
Result<Mp4Writer, BuildError> add_mp4_writer(GstElement* bin, const std::string& location);

// Logs "[<label> sink] Streaming" once, at the first buffer on the "sink" pad.
void add_first_buffer_sink_log(GstElement* element, std::string label);

}  // namespace ov::media
