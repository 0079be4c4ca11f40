// push and push_encoded of Stream: the blocking companions of send_frame and
// send_encoded. They take any object with the buffer protocol, copy it once
// into the frame's own buffer, and wait while the application source is full
// instead of dropping the frame.

#include <fmt/format.h>

#include <bit>
#include <chrono>

#include "core/log.hpp"
#include "engine/app_frame_layout.hpp"
#include "engine/frame_exchange.hpp"
#include "python/binding.hpp"
#include "python/buffer_view.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

using Clock = std::chrono::steady_clock;
// How long one stretch of waiting runs without the interpreter lock before
// the wait looks for Ctrl+C.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);

std::string expected_shape(const engine::AppFrameLayout& layout) {
    std::string sizes = std::to_string(layout.padded_size);
    if (layout.tight_size != 0 && layout.tight_size != layout.padded_size) {
        sizes = fmt::format("{} or {}", layout.tight_size, layout.padded_size);
    }
    if (!layout.packed) return fmt::format("{} bytes", sizes);
    const char* sample = layout.packed->sample_bytes == 1 ? "uint8" : "uint16";
    if (layout.packed->channels == 1) {
        return fmt::format("({}, {}) {} or {} bytes", layout.height(), layout.width(), sample, sizes);
    }
    return fmt::format("({}, {}, {}) {} or {} bytes", layout.height(), layout.width(), layout.packed->channels,
                       sample, sizes);
}

bool big_endian_samples(const Py_buffer& view) {
    const char order = view.format != nullptr ? view.format[0] : '@';
    if (order == '>' || order == '!') return true;
    if (order == '<') return false;
    return std::endian::native == std::endian::big;
}

// The array shape of a packed format: (height, width, channels), or (height,
// width) for one channel, of unsigned samples of the format's size and order.
bool matches_packed(const BufferView& buffer, const engine::AppFrameLayout& layout) {
    const Py_buffer& view = buffer.get();
    const auto& packed = *layout.packed;
    const bool shape = (view.ndim == 3 && view.shape[2] == static_cast<Py_ssize_t>(packed.channels)) ||
                       (view.ndim == 2 && packed.channels == 1);
    if (!shape || view.shape[0] != static_cast<Py_ssize_t>(layout.height()) ||
        view.shape[1] != static_cast<Py_ssize_t>(layout.width())) {
        return false;
    }
    if (buffer.sample_type() != (packed.sample_bytes == 1 ? "uint8" : "uint16")) return false;
    return packed.sample_bytes == 1 || big_endian_samples(view) == packed.big_endian;
}

std::nullptr_t wrong_frame(const char* full_name, const engine::AppFrameLayout& layout, const BufferView& buffer) {
    const Py_buffer& view = buffer.get();
    std::string got = view.ndim <= 1 && view.itemsize == 1 ? fmt::format("{} bytes", view.len)
                                                             : fmt::format("{} {}", buffer.shape_text(), buffer.sample_type());
    // Arrays of a packed format may have any strides; everything else is read as bytes.
    const bool any_strides = layout.packed && view.ndim >= 2;
    if (!buffer.c_contiguous() && !any_strides) got = "non-contiguous " + got;
    return raise_type_error(fmt::format("{}: expected {}, got {}", full_name, expected_shape(layout), got));
}

// Copies the program's frame into a buffer of the stream: raw frames into
// the pool's buffers with GStreamer's strides, encoded units as they are.
// Reads the program's memory without the interpreter lock: the view keeps it
// from being resized or freed meanwhile.
struct FrameCopier {
    engine::PushKind kind;
    const BufferView& data;
    const engine::AppFrameLayout* layout;  // raw frames only
    bool as_array;

    // Call with the running slot held (the pool belongs to the open period).
    gst::BufferPtr copy(engine::RunningStream& running) const {
        const Py_buffer& view = data.get();
        if (kind == engine::PushKind::Encoded) {
            return gst::BufferPtr::take(view.len == 0 ? gst_buffer_new()
                                                      : gst_buffer_new_memdup(view.buf, static_cast<size_t>(view.len)));
        }
        if (!as_array) {
            return engine::fill_frame(running.frame_pool, *layout,
                                      std::span(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)));
        }
        engine::PictureView picture{static_cast<const uint8_t*>(view.buf),
                                    {view.strides[0], view.strides[1], view.ndim == 3 ? view.strides[2] : view.itemsize}};
        return engine::fill_frame(running.frame_pool, *layout, picture);
    }
};

enum class WaitEnd { Pushed, NotOpen, Ended, TimedOut, KeepWaiting };

struct PushRequest {
    engine::PushKind kind;
    std::optional<uint64_t> timestamp_ns;
    std::optional<Clock::time_point> deadline;
};

// Offers the frame until it is taken or something ends the wait, for at most
// one stretch. Runs without the interpreter lock. The bus is left to the
// supervision (a push that polls would take messages it acts on): a failure
// reaches the push as the end of the supervision, a repair as a source that
// runs again. A buffer the source refused is gone with it; the frame is
// copied again for the next attempt.
WaitEnd wait_and_offer(engine::StreamCore& core, const FrameCopier& copier, gst::BufferPtr& buffer,
                       const PushRequest& request, engine::RunningStreamPtr& seen) {
    const auto stretch_end = Clock::now() + kSignalCheck;
    // The stream waited on, kept alive for its waker, which close() raising
    // its stop signal calls.
    engine::RunningStreamPtr waited;
    std::optional<ScopedWaker> waker;
    for (;;) {
        engine::RunningStreamPtr running;
        engine::OfferOutcome outcome = engine::OfferOutcome::Full;
        uint64_t changes_seen = 0;
        {
            const log::QuietLock slot(core.running_mutex());
            running = core.running_locked();
            // run()'s time limit and close() stop the stream before they take it
            // out of its slot: to this push that is a closed stream.
            if (!running || running->input_ended.load() || running->stop->load()) return WaitEnd::NotOpen;
            seen = running;
            // Read before the offer: room made after it wakes the wait below.
            changes_seen = running->changes->count();
            if (core.thread_finished()) return WaitEnd::Ended;
            if (!buffer) buffer = copier.copy(*running);
            if (!buffer) throw InternalFault("a pushed frame could not be copied into a buffer");
            outcome = engine::offer(*running, buffer, request.timestamp_ns, request.kind);
        }
        if (outcome == engine::OfferOutcome::Accepted) return WaitEnd::Pushed;
        // A close() in progress ends the input, and the stream ends with it:
        // to this push that is a closed stream, not one that ended by itself.
        if (running->input_ended.load() || running->stop->load()) return WaitEnd::NotOpen;
        // close() raises the stop signal before it takes the controller: a
        // controller gone by now may be close()'s doing.
        if (core.thread_finished()) {
            return running->input_ended.load() || running->stop->load() ? WaitEnd::NotOpen : WaitEnd::Ended;
        }
        const auto now = Clock::now();
        if (request.deadline && now >= *request.deadline) return WaitEnd::TimedOut;
        if (now >= stretch_end) return WaitEnd::KeepWaiting;
        // Woken by a buffer leaving the source, a pipeline swapped in, a
        // repair's start or end, the end of the controller, and close().
        if (waited != running) {
            waker.reset();
            waited = running;
            waker.emplace(*running->stop, [changes = running->changes] { changes->notify(); });
            if (running->stop->load()) return WaitEnd::NotOpen;  // raised before the waker was in place
        }
        running->changes->wait_past(changes_seen, request.deadline ? std::min(stretch_end, *request.deadline) : stretch_end);
    }
}

// Waits with the interpreter lock taken back between stretches, so Ctrl+C
// ends the wait with KeyboardInterrupt.
PyObject* push_blocking(engine::StreamCore& core, const FrameCopier& copier, const PushRequest& request,
                        const char* full_name, std::optional<uint64_t> timeout_ms) {
    gst::BufferPtr buffer;
    engine::RunningStreamPtr seen;
    for (;;) {
        if (PyErr_CheckSignals() < 0) return nullptr;
        WaitEnd end = WaitEnd::KeepWaiting;
        {
            const GilRelease unlocked;
            end = wait_and_offer(core, copier, buffer, request, seen);
        }
        switch (end) {
            case WaitEnd::Pushed:
                Py_RETURN_NONE;
            case WaitEnd::NotOpen:
                return raise_not_open();
            case WaitEnd::Ended:
                if (!join_supervision(core, seen.get())) return nullptr;
                return raise_runtime_error(fmt::format("{}: the stream has ended", full_name));
            case WaitEnd::TimedOut:
                PyErr_SetString(PyExc_TimeoutError,
                                fmt::format("{}: timed out after {} ms waiting for the application source to take the frame",
                                            full_name, timeout_ms.value_or(0))
                                    .c_str());
                return nullptr;
            case WaitEnd::KeepWaiting:
                break;
        }
    }
}

std::optional<Clock::time_point> deadline_after(std::optional<uint64_t> timeout_ms) {
    if (!timeout_ms) return std::nullopt;
    // Beyond a year is as good as forever, and keeps the clock from overflowing.
    constexpr uint64_t kLongestMs = 365ULL * 24 * 3600 * 1000;
    if (*timeout_ms > kLongestMs) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(*timeout_ms);
}

PyObject* push(PyObject* self, PyObject* args, PyObject* kwargs, engine::PushKind kind) {
    const bool raw = kind == engine::PushKind::Frame;
    const char* full_name = raw ? "Stream.push()" : "Stream.push_encoded()";
    const char* first = raw ? "frame" : "data";
    const std::array<const char*, 3> params{first, "timestamp_ns", "timeout_ms"};
    std::array<PyObject*, 3> slots{};
    if (!bind_arguments({full_name, params, 1}, args, kwargs, slots)) return nullptr;
    std::optional<uint64_t> timestamp_ns;
    std::optional<uint64_t> timeout_ms;
    if (!convert_arg(slots[1], "timestamp_ns", timestamp_ns) || !convert_arg(slots[2], "timeout_ms", timeout_ms)) {
        return nullptr;
    }
    engine::StreamCore& core = core_of(self);
    const SourceKind& source = core.source();
    if (raw && !std::holds_alternative<source::App>(source)) return raise_runtime_error("push requires Src.app()");
    if (!raw && !std::holds_alternative<source::AppEncoded>(source)) {
        return raise_runtime_error("push_encoded requires Src.app_encoded()");
    }
    BufferView data;
    if (!data.acquire(slots[0], first)) return nullptr;

    std::optional<engine::AppFrameLayout> layout;
    bool as_array = false;
    if (raw) {
        layout = engine::app_frame_layout(source);
        if (!layout) return raise_runtime_error(fmt::format("{}: the source's raw format is unknown", full_name));
        as_array = layout->packed && data.get().ndim >= 2;
        const bool fits = as_array ? matches_packed(data, *layout)
                                   : data.c_contiguous() && (data.get().ndim <= 1 ? data.get().itemsize == 1 : true) &&
                                         (static_cast<size_t>(data.get().len) == layout->padded_size ||
                                          static_cast<size_t>(data.get().len) == layout->tight_size);
        if (!fits) return wrong_frame(full_name, *layout, data);
    } else if (!data.c_contiguous()) {
        return raise_type_error(fmt::format("{}: expected contiguous bytes, got a non-contiguous {} {}", full_name,
                                            data.shape_text(), data.sample_type()));
    }

    const PushRequest request{kind, timestamp_ns, deadline_after(timeout_ms)};
    const FrameCopier copier{kind, data, layout ? &*layout : nullptr, as_array};
    return push_blocking(core, copier, request, full_name, timeout_ms);
}

}  // namespace

PyObject* stream_push(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return push(self, args, kwargs, engine::PushKind::Frame); });
}

PyObject* stream_push_encoded(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* { return push(self, args, kwargs, engine::PushKind::Encoded); });
}

}  // namespace ov::py
