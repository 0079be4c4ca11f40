#pragma once

// The Python Stream: its value is the engine's stream state; the methods live
// in stream_lifecycle.cpp (open, close, run, ...) and stream_frames.cpp (send
// and receive).

#include <memory>

#include "engine/stream_core.hpp"
#include "python/classes.hpp"

namespace ov::py {

struct StreamValue {
    // Behind a pointer: the state holds locks and threads and never moves.
    std::unique_ptr<engine::StreamCore> core;
};

inline engine::StreamCore& core_of(PyObject* self) { return *unbox<StreamValue>(self).core; }

// "stream not open — call open() first or use as a context manager"
std::nullptr_t raise_not_open();

// Takes the supervision thread out of its slot and waits for it with the
// interpreter lock released. Returns false with RuntimeError set when the
// thread failed ("stream thread panicked", or the stream's error).
bool join_supervision(engine::StreamCore& core, const engine::RunningStream* owner = nullptr);

PyObject* stream_open(PyObject* self, PyObject*);
PyObject* stream_close(PyObject* self, PyObject*);
PyObject* stream_restart(PyObject* self, PyObject*);
PyObject* stream_run(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_enter(PyObject* self, PyObject*);
PyObject* stream_exit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_send_frame(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_send_encoded(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_recv_frame(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_recv_encoded(PyObject* self, PyObject* args, PyObject* kwargs);
// Blocking pushes of any buffer-protocol object (stream_push.cpp).
PyObject* stream_push(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stream_push_encoded(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* stream_stats(PyObject* self, PyObject*);

// Iteration over the frames of an app sink (stream_iteration.cpp).
PyObject* stream_iter(PyObject* self);
PyObject* stream_next(PyObject* self);
// Stream.encoded(): an iterator over the access units of Sink.app_encoded.
PyObject* stream_encoded(PyObject* self, PyObject*);

// A Frame or EncodedFrame for a pulled sample; None when the sample holds no
// usable buffer. New reference, or nullptr with an exception set.
PyObject* frame_from_sample(GstSample* sample);
PyObject* encoded_frame_from_sample(GstSample* sample);
bool has_encoded_app_sink(const SinkSet& sinks);

// Opens the stream unless it is open; false with an exception set on failure.
bool open_stream(engine::StreamCore& core);

// Stops an open stream whose object is being destroyed.
void stop_abandoned(engine::StreamCore& core);

}  // namespace ov::py
