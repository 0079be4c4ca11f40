// Stream.stats(): a snapshot of what the stream is doing, read from atomics
// and flags only, so it never waits for the pipeline.

#include <chrono>

#include "python/errors.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

const char* state_of(engine::StreamCore& core, const engine::RunningStreamPtr& running) {
    if (!running) return "closed";
    if (running->failed.load()) return "failed";
    if (core.thread_finished()) return "ended";
    if (running->reconnecting.load()) return "reconnecting";
    return "playing";
}

// Sets d[key] = value, stealing value; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
    const PyRef owned = PyRef::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* counts(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* frames_dict(const engine::StreamCounters& counters) {
    PyRef frames = PyRef::steal(PyDict_New());
    PyRef sinks = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(counters.sink_frames.size())));
    if (!frames || !sinks) return nullptr;
    for (size_t i = 0; i < counters.sink_frames.size(); ++i) {
        PyRef count = PyRef::steal(counts(counters.sink_frames[i].load()));
        if (!count) return nullptr;
        PyList_SET_ITEM(sinks.get(), static_cast<Py_ssize_t>(i), count.release());
    }
    if (!put(frames.get(), "source", counts(counters.source_frames.load())) ||
        !put(frames.get(), "encoded", counts(counters.encoded_frames.load())) ||
        !put(frames.get(), "sinks", sinks.release())) {
        return nullptr;
    }
    return frames.release();
}

}  // namespace

PyObject* stream_stats(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        engine::StreamCore& core = core_of(self);
        const engine::RunningStreamPtr running = core.running();
        PyRef stats = PyRef::steal(PyDict_New());
        if (!stats) return nullptr;
        if (!put(stats.get(), "state", PyUnicode_FromString(state_of(core, running)))) return nullptr;
        if (!running || !running->counters) return stats.release();
        const engine::StreamCounters& counters = *running->counters;
        const double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - counters.opened).count();
        if (!put(stats.get(), "uptime_s", PyFloat_FromDouble(up)) ||
            !put(stats.get(), "reconnections", counts(counters.reconnections.load())) ||
            !put(stats.get(), "frames", frames_dict(counters)) ||
            !put(stats.get(), "encoded_bytes", counts(running->encoded_bytes ? running->encoded_bytes->load() : 0)) ||
            !put(stats.get(), "bitrate_kbps", PyLong_FromUnsignedLong(running->config.bitrate))) {
            return nullptr;
        }
        return stats.release();
    });
}

}  // namespace ov::py
