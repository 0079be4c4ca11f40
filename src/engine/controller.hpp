#pragma once

// The controller of an open stream: one thread of ours ("ov-control") running
// its own GMainContext. Every bus message of the current pipeline arrives
// there through one bus watch, and every timer (the drop summary, the WHIP
// peer check) is a source on that context; close() raises the stop signal,
// which quits the loop at once. The controller alone acts on bus events: it
// ends the stream at end of stream, fails it, takes failed branches out, and
// runs the reconnection, after which it watches the new pipeline's bus.
//
// States: Playing (watching the bus), Repairing (a reconnection runs: the
// `reconnecting` flag is up and pushes wait for its end), and the two ends,
// Ended (end of stream, a quiet source timeout, or closed) and Failed (an
// error with no policy, or the policy gave up).

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/stream_error.hpp"
#include "engine/running_stream.hpp"

namespace ov::engine {

// What a finished controller reports.
struct ControllerOutcome {
    std::optional<StreamError> error;
    bool panicked = false;  // ended by an internal fault
};

class StreamController {
public:
    explicit StreamController(RunningStreamPtr stream);
    ~StreamController();  // joins: the stop signal has been raised by then, or the stream ended
    StreamController(const StreamController&) = delete;
    StreamController& operator=(const StreamController&) = delete;

    bool finished() const { return state_->finished.load(); }
    // Whether this controller runs `stream` (and not another open period's).
    bool controls(const RunningStream& stream) const { return stop_ == stream.stop; }
    // Waits for the thread; call without holding locks others need to finish,
    // and without the interpreter lock.
    ControllerOutcome join();

private:
    struct State {
        std::atomic<bool> finished{false};
        ControllerOutcome outcome;  // written by the thread before `finished`
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<StopSignal> stop_;
    std::thread thread_;
};

// The controller's body, on the calling thread: runs until the stream ends.
std::optional<StreamError> control(const RunningStreamPtr& stream);

}  // namespace ov::engine
