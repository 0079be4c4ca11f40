#pragma once

// Repairs after failures, under a stream's reconnect policy: the full rebuild
// of the pipeline, and the rebuild of one failed branch of a multi-sink stream
// on a thread of its own.

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "core/stream_error.hpp"
#include "engine/running_stream.hpp"
#include "whip/session_teardown.hpp"

namespace ov::engine {

// Waits `delay` on the stop signal; false when the signal ended it.
bool wait_retry_delay(std::chrono::nanoseconds delay, const StopSignal& stop);

// Removes "branch_<index>" from the pipeline (see media::remove_branch) and
// hands back the WHIP sessions it published, for deleting once the caller has
// let go of the pipeline cell. Call with the cell locked.
std::vector<whip::WhipSession> remove_branch_keeping_sessions(GstElement* pipeline, size_t index);

// Rebuilds the whole pipeline until it works, the policy gives up (the error)
// or the stream is stopped (success). Runs on the controller's thread, with
// the stream's `reconnecting` flag up. `failed_generation` is the pipeline
// that failed: when the cell holds another one, it was repaired already and
// nothing is done. A rebuilt pipeline counts as working only once video
// leaves its source; a failure before that is a failed attempt.
std::optional<StreamError> reconnect_pipeline(RunningStream& stream, const ReconnectPolicy& policy,
                                              uint64_t failed_generation);

// Builds the pipeline again around the codec its network input turned out
// to carry, when the caller left the codec out: the first pipeline stopped at
// the input's first video, so nothing was written yet and no segment begins.
// Runs on the controller's thread; an error when the new build fails.
std::optional<StreamError> follow_input_codec(RunningStream& stream, Codec input, uint64_t generation);

// Finishes the file of sink `index`, whose picture changed size, and goes on
// in the next segment (rec.1.mp4 after rec.mp4, as after a reconnection).
// Runs on the controller's thread; a failure is logged, the stream goes on.
void continue_recording(RunningStream& stream, size_t index, uint64_t generation);

// Takes a failed branch of a multi-sink stream off its tee, lets a file
// branch finish its file, removes it, and, under a reconnect policy, starts
// its rebuild. Call without the cell lock.
void drop_failed_branch(const RunningStreamPtr& stream, size_t index, uint64_t generation);

// Starts a detached thread that rebuilds "branch_<index>" of the running
// pipeline. At most one rebuild per branch runs at a time: a second request
// for the same branch while one is in progress is ignored.
// `undelivered`: sessions of the branch whose DELETE reached no server; sent
// again before each new offer.
void start_branch_rebuild(const RunningStreamPtr& stream, size_t index, uint64_t generation,
                          std::vector<whip::WhipSession> undelivered = {});

}  // namespace ov::engine
