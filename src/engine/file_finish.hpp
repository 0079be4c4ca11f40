#pragma once

// Finishing the files of a pipeline or branch that failed: its source may
// never send another end of stream, so one goes straight into each file
// branch, and the muxers write their indexes before the pipeline is dropped.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/sink.hpp"
#include "core/stop_signal.hpp"
#include "gst/handle.hpp"

namespace ov::engine {

inline constexpr std::chrono::seconds kFileFinishWait{5};

// Sends end of stream into the input of every file sink's branch (or sink
// bin) of `pipeline` whose file holds data (a muxer that received nothing has
// nothing to finish), and waits up to kFileFinishWait for it to reach the
// files; stops waiting when `stop` is set. The text of a failure names the
// files that did not finish.
std::optional<std::string> finish_failed_files(GstElement* pipeline, const std::vector<SinkKind>& sinks,
                                               const StopSignal& stop);

// The same for one branch already taken off its tee.
std::optional<std::string> finish_branch_file(GstElement* branch, const StopSignal& stop);

}  // namespace ov::engine
