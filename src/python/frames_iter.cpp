// orvane_video.frames(source, format="RGB"): every frame of a file, an image
// folder, a live URL or a Src, as an iterator that is also a context manager.
// Each wait is a slice of at most 100 ms with the interpreter lock released,
// so Ctrl+C and close() from another thread end it at once.

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

#include "core/source_location.hpp"
#include "engine/frame_exchange.hpp"
#include "engine/frame_reader.hpp"
#include "engine/rgb_from_yuv.hpp"
#include "gst/mapped_buffer.hpp"
#include "media/source_timestamp.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/frame_types.hpp"
#include "python/frames_iter.hpp"
#include "python/stream_type.hpp"

namespace ov::py {
namespace {

constexpr std::chrono::milliseconds kSlice{100};

struct FramesValue {
    // Closed, never reset, while the object lives: a next() on another thread
    // may still be using it.
    std::unique_ptr<engine::FrameReader> reader;
    std::string format;
    // Protects to_rgb, whose scaler keeps state between frames. Taken with the
    // interpreter lock released and let go before it is taken back.
    std::mutex to_rgb_mutex;
    engine::RgbFromYuv to_rgb;
};

engine::FrameReader* reader_of(PyObject* self) { return unbox<FramesValue>(self).reader.get(); }

void close_reader(PyObject* self) {
    engine::FrameReader* reader = reader_of(self);
    if (reader == nullptr) return;
    const GilRelease unlocked;
    reader->close();
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A Src as it is; a str or os.PathLike as a path or URL.
std::optional<SourceKind> source_argument(PyObject* value) {
    if (PyObject_TypeCheck(value, type_object(ClassId::Src))) return unbox<SourceKind>(value);
    if (!PyUnicode_Check(value) && !PyObject_HasAttrString(value, "__fspath__")) {
        raise_type_error(fmt::format("argument 'source': '{}' object cannot be converted to 'Src', 'str' or 'PathLike'",
                                     type_name(value)));
        return std::nullopt;
    }
    const PyRef path = PyRef::steal(PyOS_FSPath(value));
    if (!path) return std::nullopt;
    if (!PyUnicode_Check(path.get())) {
        raise_type_error(fmt::format("argument 'source': '{}' object cannot be converted to 'str'",
                                     type_name(path.get())));
        return std::nullopt;
    }
    auto text = to_text(path.get(), "source");
    if (!text) return std::nullopt;
    auto source = source_from_location(*text, is_directory(*text));
    if (!source) {
        raise_runtime_error(StreamError::build_failed(OV_BUILD_ERROR(source.error())).text());
        return std::nullopt;
    }
    return std::move(source).value();
}

// An RGB or BGR frame from an I420 sample, converted straight into the bytes
// the frame holds (rows padded to 4 bytes, as GStreamer lays out RGB).
PyObject* rgb_frame_from_yuv(GstSample* sample, const GstVideoInfo& info, FramesValue& value) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer == nullptr) Py_RETURN_NONE;
    const auto width = static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
    const auto height = static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
    const size_t stride = (size_t{width} * 3 + 3) & ~size_t{3};
    PyRef data = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(stride * height)));
    if (!data) return nullptr;
    auto* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(data.get()));
    const gst::MappedVideoFrame mapped(info, buffer);
    if (!mapped.ok()) Py_RETURN_NONE;
    bool converted = false;
    {
        // The bytes are not yet the program's: no other thread can see them.
        const GilRelease unlocked;
        const std::lock_guard lock(value.to_rgb_mutex);
        converted = value.to_rgb.convert(mapped.frame(), value.format == "BGR", out, static_cast<int>(stride));
    }
    if (!converted) Py_RETURN_NONE;
    for (uint32_t y = 0; stride > size_t{width} * 3 && y < height; ++y) {
        std::memset(out + y * stride + size_t{width} * 3, 0, stride - size_t{width} * 3);
    }
    std::vector<engine::PlaneLayout> planes{{0, static_cast<int32_t>(stride), width, height}};
    return make_frame(
        FrameValue{std::move(data), width, height, value.format, media::source_timestamp(buffer), std::move(planes)});
}

PyObject* frame_for_program(FramesValue& value, GstSample* sample) {
    if (value.format == "RGB" || value.format == "BGR") {
        GstCaps* caps = gst_sample_get_caps(sample);
        GstVideoInfo info;
        if (caps != nullptr && gst_video_info_from_caps(&info, caps) && engine::RgbFromYuv::takes(info)) {
            return rgb_frame_from_yuv(sample, info, value);
        }
    }
    return frame_from_sample(sample);
}

PyObject* frames_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        engine::FrameReader* reader = reader_of(self);
        if (reader == nullptr) return nullptr;
        for (;;) {
            engine::FrameReader::Next next = without_gil([&] { return reader->next(kSlice); });
            if (auto* frame = std::get_if<engine::FrameReader::Frame>(&next)) {
                PyRef item = PyRef::steal(frame_for_program(unbox<FramesValue>(self), frame->sample.get()));
                if (!item) return nullptr;
                if (item.get() != Py_None) return item.release();
                continue;
            }
            if (std::holds_alternative<engine::FrameReader::Ended>(next)) {
                close_reader(self);
                return nullptr;
            }
            if (auto* error = std::get_if<StreamError>(&next)) {
                close_reader(self);
                return raise_runtime_error(error->text());
            }
            if (PyErr_CheckSignals() < 0) return nullptr;
        }
    });
}

PyObject* frames_iter(PyObject* self) { return PyRef::borrow(self).release(); }

PyObject* frames_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        close_reader(self);
        Py_RETURN_NONE;
    });
}

PyObject* frames_enter(PyObject* self, PyObject*) { return PyRef::borrow(self).release(); }

PyObject* frames_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 3> params{"_exc_type", "_exc_val", "_exc_tb"};
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 3> slots{};
        if (!bind_arguments({"FrameReader.__exit__()", params, 3}, args, kwargs, slots)) return nullptr;
        close_reader(self);
        Py_RETURN_NONE;
    });
}

PyObject* frames_dropped(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        engine::FrameReader* reader = reader_of(self);
        return PyLong_FromUnsignedLongLong(reader == nullptr ? 0 : reader->dropped());
    });
}

// Dropped without close(): the pipeline stops here rather than run on unread.
void frames_dealloc(PyObject* self) {
    close_reader(self);
    box_dealloc<FramesValue>(self);
}

PyMethodDef kMethods[] = {
    {"close", frames_close, METH_NOARGS,
     "close($self)\n--\n\nStop reading: the pipeline stops and the iteration ends. Idempotent."},
    {"__enter__", frames_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(frames_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"dropped", frames_dropped, nullptr,
     "Frames a live source delivered while the program was busy and the queue full (always 0 for files).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The frames of frames(); also a context manager that closes them.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frames_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(frames_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(frames_next)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"builtins.FrameReader", sizeof(Box<FramesValue>), 0, Py_TPFLAGS_DEFAULT, kSlots};

// Made on first use and kept for the life of the process; guarded by the interpreter lock.
PyTypeObject* frames_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpec));
    return type;
}

}  // namespace

PyObject* frames(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 2> params{"source", "format"};
    return guarded([&]() -> PyObject* {
        std::array<PyObject*, 2> slots{};
        if (!bind_arguments({"frames()", params, 1}, args, kwargs, slots)) return nullptr;
        std::string format = "RGB";
        if (!convert_arg(slots[1], "format", format)) return nullptr;
        auto source = source_argument(slots[0]);
        if (!source) return nullptr;
        PyTypeObject* type = frames_type();
        if (type == nullptr) return nullptr;

        auto opened = without_gil([&] { return engine::FrameReader::open(*source, format); });
        if (!opened) return raise_runtime_error(opened.error().text());
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) {
            const GilRelease unlocked;
            opened.value()->close();
            return nullptr;
        }
        new (&reinterpret_cast<Box<FramesValue>*>(obj)->value) FramesValue{std::move(opened).value(), format, {}, {}};
        return obj;
    });
}

}  // namespace ov::py
