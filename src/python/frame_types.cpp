/*
 * Describes the Python types Frame and EncodedFrame as type specs over boxed FrameValue and
 * EncodedFrameValue. Every attribute is a getset getter. `data` returns a new reference to the
 * stored bytes object, and the other fields are converted on each access through to_python inside
 * guarded. Frame adds the planes, array-interface and buffer-protocol entries. Construction from
 * Python is refused, and dealloc destroys the boxed value.
 */
#include "python/frame_types.hpp"

#include "python/to_python.hpp"

namespace ov::py {
namespace {

template <class Value>
PyObject* get_data(PyObject* self, void*) {
    // Borrowing then releasing yields a new strong reference, which a getter must return.
    return PyRef::borrow(unbox<Value>(self).data.get()).release();
}

template <class Value, auto Member>
PyObject* get_value(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return to_python(unbox<Value>(self).*Member); });
}

PyGetSetDef kFrameFields[] = {
    {"data", get_data<FrameValue>, nullptr, nullptr, nullptr},
    {"width", get_value<FrameValue, &FrameValue::width>, nullptr, nullptr, nullptr},
    {"height", get_value<FrameValue, &FrameValue::height>, nullptr, nullptr, nullptr},
    {"format", get_value<FrameValue, &FrameValue::format>, nullptr, nullptr, nullptr},
    {"timestamp_ns", get_value<FrameValue, &FrameValue::timestamp_ns>, nullptr, nullptr, nullptr},
    {"planes", frame_planes, nullptr,
     "Where each plane lies in data: a tuple of (offset, stride, width, height) per plane, in bytes and samples.",
     nullptr},
    {"__array_interface__", frame_array_interface, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kEncodedFrameFields[] = {
    {"data", get_data<EncodedFrameValue>, nullptr, nullptr, nullptr},
    {"timestamp_ns", get_value<EncodedFrameValue, &EncodedFrameValue::timestamp_ns>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only Frame fills Py_bf_getbuffer, so memoryview() accepts a Frame, while an EncodedFrame's bytes
// are reached only through `data`.
PyType_Slot kFrameSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FrameValue>)},
    {Py_tp_getset, kFrameFields},
    {Py_bf_getbuffer, reinterpret_cast<void*>(frame_get_buffer)},
    {0, nullptr},
};

PyType_Slot kEncodedFrameSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<EncodedFrameValue>)},
    {Py_tp_getset, kEncodedFrameFields},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, neither type can be subclassed from Python.
PyType_Spec kFrameSpec = {"builtins.Frame", sizeof(Box<FrameValue>), 0, Py_TPFLAGS_DEFAULT, kFrameSlots};
PyType_Spec kEncodedFrameSpec = {"builtins.EncodedFrame", sizeof(Box<EncodedFrameValue>), 0, Py_TPFLAGS_DEFAULT,
                                 kEncodedFrameSlots};

}  // namespace

PyType_Spec* frame_spec() { return &kFrameSpec; }
PyType_Spec* encoded_frame_spec() { return &kEncodedFrameSpec; }

}  // namespace ov::py
