/*
 * Wraps one Py_buffer. acquire fills it and marks it held; release and the destructor give it back
 * at most once; the text helpers describe the view's sample format and shape.
 */
#include "python/buffer_view.hpp"

#include <fmt/format.h>

#include <string_view>

#include "python/errors.hpp"

namespace ov::py {

BufferView::~BufferView() { release(); }

void BufferView::release() {
    // The flag lets an early release be followed by the destructor without releasing twice.
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

bool BufferView::acquire(PyObject* object, const char* argument) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0) {
        held_ = true;
        return true;
    }
    // Only a TypeError is reworded with the argument's name. Any other error stays pending as it
    // was raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        const std::string text = pending_error_text();
        PyErr_Clear();
        raise_type_error(fmt::format("argument '{}': {}", argument, text));
    }
    return false;
}

bool BufferView::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

std::string BufferView::sample_type() const {
    // A null format means unsigned bytes under the buffer protocol.
    std::string_view format = view_.format != nullptr ? view_.format : "B";
    const std::string_view original = format;
    // Byte-order and alignment prefixes are dropped. "<d" with itemsize 8 gives "float64". A
    // longer format such as "2i" falls through to the quoted original.
    while (!format.empty() && std::string_view("@=<>!|").find(format.front()) != std::string_view::npos) {
        format.remove_prefix(1);
    }
    const auto bits = view_.itemsize * 8;
    if (format.size() == 1) {
        const char code = format.front();
        if (std::string_view("BHILQN").find(code) != std::string_view::npos) return fmt::format("uint{}", bits);
        if (std::string_view("bhilqn").find(code) != std::string_view::npos) return fmt::format("int{}", bits);
        if (std::string_view("efd").find(code) != std::string_view::npos) return fmt::format("float{}", bits);
        if (code == '?') return "bool";
    }
    return fmt::format("'{}'", original);
}

std::string BufferView::shape_text() const {
    if (view_.ndim == 0) return "()";
    std::string out = "(";
    for (int axis = 0; axis < view_.ndim; ++axis) {
        if (axis > 0) out += ", ";
        out += std::to_string(view_.shape[axis]);
    }
    // A single axis keeps the trailing comma of a Python tuple: "(5,)".
    return out + (view_.ndim == 1 ? ",)" : ")");
}

}  // namespace ov::py
