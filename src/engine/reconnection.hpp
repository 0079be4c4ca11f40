#pragma once

// The steps of the repairs after failures, under a stream's reconnect policy:
// the full rebuild of the pipeline and the rebuild of one failed branch of a
// multi-sink stream. The blocking steps run on the stream's worker, one at a
// time; the controller runs the policy (attempts, retry delays) between them
// and swaps a rebuilt pipeline in.

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/stream_error.hpp"
#include "engine/pipeline_builder.hpp"
#include "engine/running_stream.hpp"
#include "whip/session_teardown.hpp"

namespace ov::engine {

double seconds(std::chrono::nanoseconds duration);
// Whether the policy allows attempt number `next_attempt`.
bool attempts_left(const ReconnectPolicy& policy, uint32_t next_attempt);
// The program feeds the stream itself.
bool is_app_source(const SourceKind& source);

// Removes "branch_<index>" from the pipeline (see media::remove_branch) and
// hands back the WHIP sessions it published, for deleting once the caller has
// let go of the pipeline cell. Call with the cell locked.
std::vector<whip::WhipSession> remove_branch_keeping_sessions(GstElement* pipeline, size_t index);

// Lets the files of the pipeline of `generation` finish, then stops it and
// deletes its WHIP sessions. A stop request leaves a pipeline whose files are
// not finished running, so that close() finishes them. Nothing when the cell
// holds another pipeline by now. On the worker.
void retire_pipeline(RunningStream& stream, uint64_t generation);

// Builds the stream's pipeline again for its current config, each file sink
// in its next segment when `next_segment`. On the worker.
Result<BuiltPipeline, StreamError> build_again(RunningStream& stream, bool next_segment);

// Builds the pipeline again around the codec its network input turned out
// to carry, when the caller left the codec out: retires the pipeline of
// `generation` (which stopped at the input's first video, so nothing was
// written yet and no segment begins) and builds the next. Nothing when the
// stream stopped meanwhile. On the worker.
std::optional<Result<BuiltPipeline, StreamError>> build_for_input(RunningStream& stream, Codec input,
                                                                  uint64_t generation);

// Holds `built` in the cell as its next generation, which it returns, unless
// the stream is stopping: then nothing (and `built` still holds it).
std::optional<uint64_t> swap_in(RunningStream& stream, gst::ElementPtr& built);

// A pipeline built for a stream that is closing meanwhile: nobody else will
// ever see it. Sets it to NULL and deletes its WHIP sessions.
void discard_pipeline(gst::ElementPtr pipeline);

enum class Arrival { Video, Failed, Stopped };

struct Verdict {
    Arrival arrival;
    std::string failure;
};

// Waits until the rebuilt pipeline of `generation` delivers video past its
// source, fails, or the stream is stopped. Reads its bus, where the first
// video also posts a message (see watch_source_flow) and the stop signal
// posts one, so the wait wakes for each of the three. A rebuilt pipeline
// counts as working only once video leaves its source. On the worker, while
// the controller does not watch that bus.
Verdict await_video(RunningStream& stream, uint64_t generation, const std::atomic<bool>& flowing);

// Finishes the file of sink `index`, whose picture changed size, and goes on
// in the next segment (rec.1.mp4 after rec.mp4, as after a reconnection).
// Runs on the controller's thread; a failure is logged, the stream goes on.
void continue_recording(RunningStream& stream, size_t index, uint64_t generation);

// Takes a failed branch of a multi-sink stream off its tee, lets a file
// branch finish its file and removes it. Hands back the sessions of the
// branch whose DELETE reached no server, or nothing when the pipeline of
// `generation` is gone or holds no such branch. Call without the cell lock,
// on the worker.
std::optional<std::vector<whip::WhipSession>> drop_branch(RunningStream& stream, size_t index, uint64_t generation);

enum class AttemptEnd {
    Failed,  // the branch is out again; another attempt may follow
    Over,    // rebuilt, or there is nothing left to rebuild (pipeline replaced, internal fault)
};

struct BranchAttempt {
    AttemptEnd end;
    // Sessions of the branch whose DELETE reached no server (a restarting
    // server not listening yet): sent again before the next offer, since a
    // server that takes one publisher per stream would refuse it while the
    // old session lives.
    std::vector<whip::WhipSession> undelivered;
};

// One attempt at building "branch_<index>" into the pipeline of `generation`
// again, its WHIP negotiation included. On the worker.
BranchAttempt attempt_branch_rebuild(RunningStream& stream, size_t index, uint64_t generation,
                                     std::vector<whip::WhipSession> undelivered);

}  // namespace ov::engine
