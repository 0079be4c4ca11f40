#pragma once

// The buffer protocol on the way in: a view held for as long as one call
// reads the program's memory, released when it goes out of scope.

#include <string>

#include "python/pyref.hpp"

namespace ov::py {

class BufferView {
public:
    BufferView() = default;
    // Releases with the interpreter lock held: destroy it where it is held.
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Asks `object` for its memory with shape, strides and sample format.
    // False with an exception set; a TypeError names `argument` as binding
    // errors do ("argument 'frame': a bytes-like object is required, ...").
    bool acquire(PyObject* object, const char* argument);

    // Lets the program's object go before the view goes out of scope.
    void release();

    const Py_buffer& get() const { return view_; }
    bool c_contiguous() const;
    // The sample type in numpy's words ("uint8", "float64"), or the buffer
    // format in quotes when it has no such name.
    std::string sample_type() const;
    // "(240, 320, 3)"
    std::string shape_text() const;

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace ov::py
