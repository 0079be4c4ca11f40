// Frame without copying: the buffer protocol and __array_interface__ over the
// frame's bytes, so numpy (and memoryview) see a picture rather than a blob.
// Packed formats become (height, width[, channels]) with the real row stride;
// planar and semi-planar formats are their bytes, described by Frame.planes.

#include <cstring>
#include <optional>
#include <string_view>

#include "python/frame_types.hpp"
#include "python/to_python.hpp"

namespace ov::py {
namespace {

// Describes one interleaved pixel format. Channels times itemsize is the pixel stride and, times
// width, the bytes a row uses. The two format strings go to buffer-protocol and array-interface
// consumers respectively.
struct PackedFormat {
    std::string_view name;
    Py_ssize_t channels;
    Py_ssize_t itemsize;
    const char* buffer_format;  // struct module syntax
    const char* typestr;        // numpy array interface syntax
};

// Looked up by exact name against frame.format. GRAY16 items are 2 bytes with an explicit byte
// order. A format not listed here, such as a planar one, gets the flat byte view.
constexpr PackedFormat kPacked[] = {
    {"RGB", 3, 1, "B", "|u1"},      {"BGR", 3, 1, "B", "|u1"},         {"RGBA", 4, 1, "B", "|u1"},
    {"BGRA", 4, 1, "B", "|u1"},     {"ARGB", 4, 1, "B", "|u1"},        {"ABGR", 4, 1, "B", "|u1"},
    {"RGBx", 4, 1, "B", "|u1"},     {"BGRx", 4, 1, "B", "|u1"},        {"xRGB", 4, 1, "B", "|u1"},
    {"xBGR", 4, 1, "B", "|u1"},     {"GRAY8", 1, 1, "B", "|u1"},       {"GRAY16_LE", 1, 2, "<H", "<u2"},
    {"GRAY16_BE", 1, 2, ">H", ">u2"},
};

// The packed layout of a frame when its bytes really hold one: a single plane
// whose rows fit in the data.
std::optional<PackedFormat> packed_layout(const FrameValue& frame) {
    for (const PackedFormat& packed : kPacked) {
        if (packed.name != frame.format) continue;
        // A matched name with more than one plane or a zero dimension is still not viewed as a
        // picture. A zero height would also make height - 1 wrap in the size check below.
        if (frame.planes.size() != 1 || frame.width == 0 || frame.height == 0) return std::nullopt;
        const engine::PlaneLayout& plane = frame.planes[0];
        // 64-bit so large widths cannot overflow. For example, width 640 in RGB gives 640 * 3 * 1
        // = 1920 bytes per row.
        const auto row_bytes = static_cast<int64_t>(frame.width) * packed.channels * packed.itemsize;
        // The stride must hold a whole row and be a multiple of the item size, so every row starts
        // on an item boundary.
        if (plane.stride < row_bytes || plane.stride % packed.itemsize != 0) return std::nullopt;
        const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(frame.data.get()));
        // The last row needs only row_bytes, not a full stride, so a final row without padding
        // still fits. For example, 640x480 RGB with stride 1920 and offset 0 needs 1920 * 479 +
        // 1920 = 921600 bytes.
        const uint64_t needed =
            plane.offset + static_cast<uint64_t>(plane.stride) * (frame.height - 1) + static_cast<uint64_t>(row_bytes);
        if (needed > size) return std::nullopt;
        return packed;
    }
    return std::nullopt;
}

// Fills the frame's shape and strides for its packed layout; the dimension count.
int fill_packed_shape(FrameValue& frame, const PackedFormat& packed) {
    // Three extents are always stored; the returned dimension count decides how many consumers
    // read. The arrays live in the frame so the pointers handed out stay valid after this call.
    frame.view_shape = {static_cast<Py_ssize_t>(frame.height), static_cast<Py_ssize_t>(frame.width),
                        packed.channels};
    frame.view_strides = {static_cast<Py_ssize_t>(frame.planes[0].stride), packed.channels * packed.itemsize,
                          packed.itemsize};
    // GRAY formats, with one channel, become (height, width); the others become (height, width,
    // channels).
    return packed.channels > 1 ? 3 : 2;
}

// One dimension spanning the whole bytes object with stride 1. The trailing zeros are never read
// because the dimension count is 1.
void fill_flat_shape(FrameValue& frame) {
    frame.view_shape = {PyBytes_GET_SIZE(frame.data.get()), 0, 0};
    frame.view_strides = {1, 0, 0};
}

}  // namespace

int frame_get_buffer(PyObject* self, Py_buffer* view, int flags) {
    return guarded([&]() -> int {
        // Cleared first so every error return leaves no reference for the caller to release.
        view->obj = nullptr;
        if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
            PyErr_SetString(PyExc_BufferError, "Frame data is read-only");
            return -1;
        }
        FrameValue& frame = unbox<FrameValue>(self);
        char* bytes = PyBytes_AS_STRING(frame.data.get());
        const Py_ssize_t size = PyBytes_GET_SIZE(frame.data.get());
        const auto packed = packed_layout(frame);

        view->readonly = 1;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        // Falls back to flat bytes when the layout is not packed or when the consumer did not ask
        // for a shape (PyBUF_ND).
        if (!packed || (flags & PyBUF_ND) != PyBUF_ND) {
            // The plain bytes: every format, and consumers that want no shape.
            fill_flat_shape(frame);
            view->buf = bytes;
            view->len = size;
            view->itemsize = 1;
            view->ndim = 1;
            view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("B") : nullptr;
            view->shape = (flags & PyBUF_ND) == PyBUF_ND ? frame.view_shape.data() : nullptr;
            view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? frame.view_strides.data() : nullptr;
            // The view holds a reference to the frame, which keeps its bytes and shape arrays
            // alive until the buffer is released.
            view->obj = PyRef::borrow(self).release();
            return 0;
        }
        const int ndim = fill_packed_shape(frame, *packed);
        // Rows are padded when the row stride exceeds width times the pixel stride. For example, a
        // 2-pixel RGB row padded to 8 bytes has 8 != 2 * 3.
        const bool padded = frame.view_strides[0] != frame.view_shape[1] * frame.view_strides[1];
        // A consumer that asks for no strides assumes contiguous rows and would misread the
        // padding, so the request is refused.
        if (padded && (flags & PyBUF_STRIDES) != PyBUF_STRIDES) {
            PyErr_SetString(PyExc_BufferError, "Frame rows are padded: ask for a strided buffer");
            return -1;
        }
        view->buf = bytes + frame.planes[0].offset;
        view->itemsize = packed->itemsize;
        view->ndim = ndim;
        // The logical size excludes padding. For example, a 2x2 RGB frame with stride 8 has len
        // 12, while its rows span 14 bytes.
        view->len = frame.view_shape[0] * frame.view_shape[1] * packed->channels * packed->itemsize;
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(packed->buffer_format) : nullptr;
        view->shape = frame.view_shape.data();
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? frame.view_strides.data() : nullptr;
        view->obj = PyRef::borrow(self).release();
        return 0;
    });
}

// Builds the version 3 dict that numpy reads. It uses the same packed-or-flat decision as the
// buffer protocol, so both describe the frame alike.
PyObject* frame_array_interface(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        FrameValue& frame = unbox<FrameValue>(self);
        const auto packed = packed_layout(frame);
        int ndim = 1;
        const char* typestr = "|u1";
        uint64_t offset = 0;
        if (packed) {
            ndim = fill_packed_shape(frame, *packed);
            typestr = packed->typestr;
            offset = frame.planes[0].offset;
        } else {
            fill_flat_shape(frame);
        }
        PyRef shape = PyRef::steal(PyTuple_New(ndim));
        PyRef strides = PyRef::steal(PyTuple_New(ndim));
        if (!shape || !strides) return nullptr;
        for (int i = 0; i < ndim; ++i) {
            // Only the first ndim entries are copied, so the flat layout's unused zeros never
            // appear.
            PyRef extent = PyRef::steal(PyLong_FromSsize_t(frame.view_shape[static_cast<size_t>(i)]));
            PyRef step = PyRef::steal(PyLong_FromSsize_t(frame.view_strides[static_cast<size_t>(i)]));
            if (!extent || !step) return nullptr;
            PyTuple_SET_ITEM(shape.get(), i, extent.release());
            PyTuple_SET_ITEM(strides.get(), i, step.release());
        }
        // The address points past the plane offset, so numpy starts at the first pixel, not at the
        // start of the bytes object.
        const auto address = reinterpret_cast<uintptr_t>(PyBytes_AS_STRING(frame.data.get()) + offset);
        PyRef pointer = PyRef::steal(PyLong_FromSize_t(address));
        if (!pointer) return nullptr;
        // The view is read-only: the bytes object behind it is immutable.
        return Py_BuildValue("{s:O,s:s,s:(O,O),s:O,s:i}", "shape", shape.get(), "typestr", typestr, "data",
                             pointer.get(), Py_True, "strides", strides.get(), "version", 3);
    });
}

// One (offset, stride, width, height) tuple per plane. The offset is packed as unsigned long long,
// the stride as int, and the width and height as unsigned int. A frame with no planes gives an
// empty tuple.
PyObject* frame_planes(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const FrameValue& frame = unbox<FrameValue>(self);
        PyRef planes = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(frame.planes.size())));
        if (!planes) return nullptr;
        for (size_t i = 0; i < frame.planes.size(); ++i) {
            const engine::PlaneLayout& plane = frame.planes[i];
            PyRef item = PyRef::steal(Py_BuildValue("(KiII)", static_cast<unsigned long long>(plane.offset),
                                                    plane.stride, plane.width, plane.height));
            if (!item) return nullptr;
            // PyTuple_SET_ITEM steals the reference, hence the release.
            PyTuple_SET_ITEM(planes.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return planes.release();
    });
}

}  // namespace ov::py
