// open, close, restart, run and the context manager of Stream. Every wait on
// the engine (building, joining, shutting down, sleeping) runs with the
// interpreter lock released; slots are only touched with it held.

#include <chrono>
#include <thread>

#include "core/config_from_options.hpp"
#include "python/binding.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "engine/start_job.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

using Clock = std::chrono::steady_clock;
// How often a wait of open() looks for Ctrl+C.
constexpr std::chrono::milliseconds kSignalCheck{100};

// close() without the Python wrapper: false with an exception set on failure.
bool close_stream(engine::StreamCore& core) {
    // While the stream still counts as open, so another thread can pull what comes out.
    if (const engine::RunningStreamPtr open = without_gil([&] { return core.running(); })) {
        // Order matters here: the drain comes before take_running below, which removes the stream
        // from the core.
        const GilRelease unlocked;
        core.drain_input(*open);
    }
    // A null result means nothing was left to take, and closing an already closed stream counts as
    // success.
    const engine::RunningStreamPtr running = without_gil([&] { return core.take_running(); });
    if (!running) return true;
    // The stop flag is raised before the controller is joined, so the join below waits for a
    // thread that has been told to stop.
    running->stop->store(true);
    // Passing this stream as owner joins only its own controller. On failure the controller's
    // error is already set as a RuntimeError, and that is what close reports.
    if (!join_supervision(core, running.get())) {
        // The stream failed; its pipeline still goes to NULL before it is dropped.
        const GilRelease unlocked;
        engine::StreamCore::stop(*running);
        return false;
    }
    std::optional<StreamError> error;
    {
        const GilRelease unlocked;
        // The shut-down error is carried out of the unlocked block because raising it needs the
        // interpreter lock held.
        error = engine::StreamCore::shut_down(*running);
    }
    if (error) {
        raise_runtime_error(error->text());
        return false;
    }
    return true;
}

// The result is wrapped in an optional so stream_run can pick between it and nullopt in one
// conditional. A duration longer than what remains before time_point::max() throws rather than
// overflowing the addition.
std::optional<Clock::time_point> deadline_after(double seconds) {
    const auto duration = seconds_to_duration(seconds);
    const auto now = Clock::now();
    if (duration > Clock::time_point::max() - now) throw InternalFault("overflow when adding duration to instant");
    return now + std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace

// An already open stream returns success with nothing rebuilt; restart relies on close() running
// first.
bool open_stream(engine::StreamCore& core) {
    if (without_gil([&] { return core.is_open(); })) return true;
    auto config = make_pipeline_config(core.options());
    if (!config) {
        raise_runtime_error(config.error());
        return false;
    }
    std::optional<engine::StartJob::Outcome> started;
    {
        // On a thread of its own, so that Ctrl+C ends an open() whose source
        // blocks in the kernel.
        engine::StartJob job(core, config.value());
        // Waits in 100 ms slices with the lock released, checking for Ctrl+C between slices.
        for (;;) {
            bool done = false;
            {
                const GilRelease unlocked;
                done = job.wait_for(kSignalCheck);
            }
            if (done) break;
            if (PyErr_CheckSignals() < 0) {
                // On Ctrl+C the job is interrupted after every 50 ms wait until it finishes. Any
                // stream it still produced is discarded, and the KeyboardInterrupt set by
                // PyErr_CheckSignals is the error returned.
                const GilRelease unlocked;
                while (!job.wait_for(kSignalCheck / 2)) job.interrupt();
                if (auto outcome = job.take()) engine::StreamCore::discard(std::move(outcome).value());
                return false;
            }
        }
        const GilRelease unlocked;
        started.emplace(job.take());
    }
    if (!*started) {
        raise_runtime_error(started->error().text());
        return false;
    }
    {
        const GilRelease unlocked;
        // Whatever install hands back is no longer held by the core, so it is discarded here with
        // the lock released.
        if (auto lost = core.install(std::move(*started).value())) engine::StreamCore::discard(std::move(*lost));
    }
    return true;
}

// Returns nullptr_t so callers can write return raise_not_open(); from a function returning
// PyObject*.
std::nullptr_t raise_not_open() {
    return raise_runtime_error("stream not open \u2014 call open() first or use as a context manager");
}

bool join_supervision(engine::StreamCore& core, const engine::RunningStream* owner) {
    // Only the controller belonging to `owner` is taken. If there is none, or it was already
    // joined, there is nothing to report.
    std::unique_ptr<engine::StreamController> thread = without_gil([&] { return core.take_thread(owner); });
    if (!thread) return true;
    engine::ControllerOutcome outcome;
    {
        const GilRelease unlocked;
        outcome = thread->join();
    }
    // A panic is reported instead of any error the controller returned.
    if (outcome.panicked) {
        raise_runtime_error("stream thread panicked");
        return false;
    }
    if (outcome.error) {
        raise_runtime_error(outcome.error->text());
        return false;
    }
    return true;
}

// Unlike close_stream, this reports nothing: the join's outcome is dropped and the pipeline goes
// through stop, not shut_down.
void stop_abandoned(engine::StreamCore& core) {
    const engine::RunningStreamPtr running = without_gil([&] { return core.take_running(); });
    std::unique_ptr<engine::StreamController> thread = without_gil([&] { return core.take_thread(); });
    if (!running) return;
    running->stop->store(true);
    const GilRelease unlocked;
    if (thread) thread->join();
    engine::StreamCore::stop(*running);
}

PyObject* stream_open(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!open_stream(core_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* stream_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!close_stream(core_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* stream_restart(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Open is attempted only after a successful close, so a failed close keeps its own error.
        if (!close_stream(core_of(self)) || !open_stream(core_of(self))) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* stream_enter(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!open_stream(core_of(self))) return nullptr;
        return PyRef::borrow(self).release();
    });
}

PyObject* stream_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 3> params{"_exc_type", "_exc_val", "_exc_tb"};
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> slots{};
        // All three __exit__ arguments are bound as required and then ignored.
        if (!bind_arguments({"Stream.__exit__()", params, 3}, args, kwargs, slots)) return nullptr;
        if (!close_stream(core_of(self))) return nullptr;
        // False tells Python not to suppress an exception raised in the with body.
        Py_RETURN_FALSE;
    });
}

PyObject* stream_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 1> params{"seconds"};
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 1> slots{};
        if (!bind_arguments({"Stream.run()", params, 0}, args, kwargs, slots)) return nullptr;
        std::optional<double> seconds;
        if (!convert_arg(slots[0], "seconds", seconds)) return nullptr;
        engine::StreamCore& core = core_of(self);
        const engine::RunningStreamPtr running = without_gil([&] { return core.running(); });
        if (!running) return raise_not_open();
        // Without seconds, the loop runs until the controller thread finishes. With run(2.5), the
        // stop flag is raised after about 25 passes of 100 ms.
        const auto deadline = seconds ? deadline_after(*seconds) : std::nullopt;

        bool interrupted = false;
        for (;;) {
            if (deadline && Clock::now() >= *deadline) {
                running->stop->store(true);
                break;
            }
            if (without_gil([&] { return core.thread_finished(); })) break;
            // The first Ctrl+C is cleared and turned into a stop request. Later signals are not
            // checked here, so the loop still waits for the thread to wind down.
            if (!interrupted && PyErr_CheckSignals() < 0) {
                PyErr_Clear();
                running->stop->store(true);
                interrupted = true;
            }
            const GilRelease unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const bool closed = close_stream(core);
        if (interrupted) {
            // A close that failed (a file it could not finish) still reaches the program.
            PyRef close_error = closed ? PyRef{} : take_pending_exception();
            PyErr_Clear();
            return raise_keyboard_interrupt(std::move(close_error));
        }
        if (!closed) return nullptr;
        Py_RETURN_NONE;
    });
}

}  // namespace ov::py
