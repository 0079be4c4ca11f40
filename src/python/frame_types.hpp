#pragma once

// Frame and EncodedFrame: what the receive methods hand to Python. Read-only,
// made only by the module; `data` is the same bytes object on every access.

#include <cstdint>
#include <optional>
#include <string>

#include <array>
#include <vector>

#include "engine/frame_exchange.hpp"
#include "python/classes.hpp"

namespace ov::py {

struct FrameValue {
    PyRef data;  // bytes
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;
    std::optional<uint64_t> timestamp_ns;
    std::vector<engine::PlaneLayout> planes;
    // Shape and strides handed out by the buffer protocol; they must outlive
    // every view, so they live with the frame.
    std::array<Py_ssize_t, 3> view_shape{};
    std::array<Py_ssize_t, 3> view_strides{};
};

struct EncodedFrameValue {
    PyRef data;  // bytes
    std::optional<uint64_t> timestamp_ns;
};

// The buffer protocol, __array_interface__ and planes of Frame (frame_view.cpp).
int frame_get_buffer(PyObject* self, Py_buffer* view, int flags);
PyObject* frame_array_interface(PyObject* self, void*);
PyObject* frame_planes(PyObject* self, void*);

inline PyObject* make_frame(FrameValue value) { return make_instance(ClassId::Frame, std::move(value)); }
inline PyObject* make_encoded_frame(EncodedFrameValue value) {
    return make_instance(ClassId::EncodedFrame, std::move(value));
}

}  // namespace ov::py
