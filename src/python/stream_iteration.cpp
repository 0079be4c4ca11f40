// `for frame in stream`: frames of the raw app sink (or access units of the
// encoded one when the stream has no raw app sink) for as long as the stream
// runs. Each wait is a short slice with the interpreter lock released, so
// close() on another thread and Ctrl+C end the loop at once; end of stream
// ends it, and the stream's error is raised. Stream.encoded() iterates the
// access units the same way, with a type checkers can tell apart.

#include <variant>

#include "engine/frame_exchange.hpp"
#include "python/errors.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

constexpr uint64_t kSliceNs = 100'000'000;

bool has_raw_app_sink(const SinkSet& sinks) {
    for (const auto& sink : sink_list(sinks)) {
        if (std::holds_alternative<sink::App>(sink)) return true;
    }
    return false;
}

}  // namespace

PyObject* stream_iter(PyObject* self) {
    return guarded([&]() -> PyObject* {
        if (!open_stream(core_of(self))) return nullptr;
        return PyRef::borrow(self).release();
    });
}

namespace {

// The next item of the raw app sink (`raw`) or of the encoded one; null at
// the end, with the stream's error set if it failed.
PyObject* next_item(PyObject* self, bool raw) {
    engine::StreamCore& core = core_of(self);
    const char* sink_name = raw ? "appsink" : "appsink_encoded";
    for (;;) {
        const engine::RunningStreamPtr running = without_gil([&] { return core.running(); });
        if (!running) return nullptr;  // closed: the iteration is over
        // Once the stream has ended, what the sink still holds is drained
        // without waiting before the end (or the error) is reported.
        const bool ended = without_gil([&] { return core.thread_finished(); });
        gst::SamplePtr sample;
        {
            const GilRelease unlocked;
            sample = engine::pull_sample(*running, sink_name, ended ? 0 : kSliceNs);
        }
        if (sample) {
            PyRef item = PyRef::steal(raw ? frame_from_sample(sample.get()) : encoded_frame_from_sample(sample.get()));
            if (!item) return nullptr;
            if (item.get() != Py_None) return item.release();
            continue;
        }
        if (ended) {
            join_supervision(core, running.get());  // raises the stream's error, if any
            return nullptr;
        }
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
}

// The callable behind Stream.encoded(): the next access unit, or None (the
// iterator's sentinel) at the end.
PyObject* next_encoded(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyObject* item = next_item(self, false);
        if (item == nullptr && PyErr_Occurred() == nullptr) Py_RETURN_NONE;
        return item;
    });
}

PyMethodDef kNextEncoded = {"next_encoded", next_encoded, METH_NOARGS, nullptr};

}  // namespace

PyObject* stream_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        engine::StreamCore& core = core_of(self);
        const bool raw = has_raw_app_sink(core.sinks());
        if (!raw && !has_encoded_app_sink(core.sinks())) {
            return raise_runtime_error("iterating a stream requires Sink.app() or Sink.app_encoded()");
        }
        return next_item(self, raw);
    });
}

PyObject* stream_encoded(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        engine::StreamCore& core = core_of(self);
        if (!has_encoded_app_sink(core.sinks())) {
            return raise_runtime_error("Stream.encoded() requires Sink.app_encoded()");
        }
        if (!open_stream(core)) return nullptr;
        const PyRef next = PyRef::steal(PyCFunction_New(&kNextEncoded, self));
        if (!next) return nullptr;
        return PyCallIter_New(next.get(), Py_None);
    });
}

}  // namespace ov::py
