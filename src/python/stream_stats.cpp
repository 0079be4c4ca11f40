// Stream.stats(): a snapshot of what the stream is doing, read from atomics,
// flags and element properties, so it never waits for the pipeline.

#include <chrono>
#include <cmath>
#include <variant>
#include <vector>

#include "engine/whip_status.hpp"

#include "python/errors.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

const char* state_of(engine::StreamCore& core, const engine::RunningStreamPtr& running) {
    if (!running) return "closed";
    if (running->failed.load()) return "failed";
    if (without_gil([&] { return core.thread_finished(); })) return "ended";
    if (running->reconnecting.load()) return "reconnecting";
    return "playing";
}

// Sets d[key] = value, stealing value; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
    const PyRef owned = PyRef::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* counts(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* count_list(const std::vector<std::atomic<uint64_t>>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyRef count = PyRef::steal(counts(values[i].load()));
        if (!count) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), count.release());
    }
    return list.release();
}

// "sinks" keeps its first meaning, the buffers that entered each sink (RTP
// packets for an RTP sink), for programs that read it; "sink_frames" counts
// frames whatever the sink takes.
PyObject* frames_dict(const engine::StreamCounters& counters) {
    PyRef frames = PyRef::steal(PyDict_New());
    if (!frames) return nullptr;
    if (!put(frames.get(), "source", counts(counters.source_frames.load())) ||
        !put(frames.get(), "encoded", counts(counters.encoded_frames.load())) ||
        !put(frames.get(), "sinks", count_list(counters.sink_frames)) ||
        !put(frames.get(), "sink_frames", count_list(counters.sink_units))) {
        return nullptr;
    }
    return frames.release();
}

// Frames dropped by design, per stage: the leaky queues of live branches and
// of the shared encoder, the raw app sink, which keeps the newest frame, and
// the files of an image folder that were not whole images.
// Only an image folder can skip files, so only its stats name them.
PyObject* drops_dict(const engine::DropCounters& drops, bool image_folder) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !put(dict.get(), "live_queues", counts(drops.live_queues.load())) ||
        !put(dict.get(), "app_sink", counts(drops.app_sink_dropped()))) {
        return nullptr;
    }
    if (image_folder && !put(dict.get(), "bad_images", counts(drops.bad_images.load()))) return nullptr;
    return dict.release();
}

PyObject* measured(double value) {
    if (std::isnan(value)) Py_RETURN_NONE;
    return PyFloat_FromDouble(value);
}

// One dict per WHIP sink: its index, connection state, round-trip time and
// loss fraction as the receiver last reported them (None before the first
// report), and the bitrate congestion control asks for (None before it ran).
PyObject* whip_list(const std::vector<engine::WhipStatus>& links) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(links.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < links.size(); ++i) {
        const engine::WhipStatus& link = links[i];
        PyRef entry = PyRef::steal(PyDict_New());
        if (!entry) return nullptr;
        PyObject* target = nullptr;
        if (link.target_kbps > 0) {
            target = PyLong_FromUnsignedLong(link.target_kbps);
        } else {
            target = PyRef::borrow(Py_None).release();
        }
        if (!put(entry.get(), "sink", PyLong_FromSize_t(link.index)) ||
            !put(entry.get(), "connection", PyUnicode_FromString(link.connection.c_str())) ||
            !put(entry.get(), "rtt_ms", measured(link.rtt_ms)) ||
            !put(entry.get(), "loss_fraction", measured(link.loss_fraction)) ||
            !put(entry.get(), "target_kbps", target)) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    return list.release();
}

// What one open period moved; `now` is the close for a closed stream.
bool put_counters(PyObject* stats, const engine::StreamCounters& counters, const engine::DropCountersPtr& drops,
                  bool image_folder, const engine::ByteCounter& encoded_bytes, uint32_t bitrate_kbps,
                  std::chrono::steady_clock::time_point now, const std::vector<engine::WhipStatus>& links) {
    const double up = std::chrono::duration<double>(now - counters.opened).count();
    return put(stats, "uptime_s", PyFloat_FromDouble(up)) &&
           put(stats, "reconnections", counts(counters.reconnections.load())) &&
           put(stats, "frames", frames_dict(counters)) &&
           put(stats, "drops", drops ? drops_dict(*drops, image_folder) : PyDict_New()) &&
           put(stats, "encoded_bytes", counts(encoded_bytes ? encoded_bytes->load() : 0)) &&
           put(stats, "bitrate_kbps", PyLong_FromUnsignedLong(bitrate_kbps)) &&
           put(stats, "whip", whip_list(links)) &&
           put(stats, "rtp_packets", count_list(counters.sink_rtp_packets)) &&
           put(stats, "encoded_kbps", PyFloat_FromDouble(counters.encoded_kbps(now)));
}

}  // namespace

PyObject* stream_stats(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        engine::StreamCore& core = core_of(self);
        const engine::RunningStreamPtr running = without_gil([&] { return core.running(); });
        PyRef stats = PyRef::steal(PyDict_New());
        if (!stats) return nullptr;
        if (!put(stats.get(), "state", PyUnicode_FromString(state_of(core, running)))) return nullptr;
        const bool image_folder = std::holds_alternative<source::Images>(core.source());
        if (!running) {
            // A closed stream keeps the last period's counters (none before it
            // was ever opened).
            const auto closed = without_gil([&] { return core.closed_counters(); });
            if (closed && !put_counters(stats.get(), *closed->counters, closed->drops, image_folder, closed->encoded_bytes,
                                        closed->bitrate, closed->closed, {})) {
                return nullptr;
            }
            return stats.release();
        }
        if (!running->counters) return stats.release();
        std::vector<engine::WhipStatus> links;
        {
            const GilRelease unlocked;  // the element reads take only the elements' own short locks
            links = engine::whip_status(*running);
        }
        // The bitrate asked of the encoder now: congestion control's target
        // when a WHIP sink runs it, else the configured one.
        uint32_t bitrate_kbps = running->config.bitrate;
        for (const auto& link : links) {
            if (link.target_kbps > 0) bitrate_kbps = link.target_kbps;
        }
        if (!put_counters(stats.get(), *running->counters, running->drops, image_folder, running->encoded_bytes, bitrate_kbps,
                          std::chrono::steady_clock::now(), links)) {
            return nullptr;
        }
        return stats.release();
    });
}

}  // namespace ov::py
