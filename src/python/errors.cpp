/*
 * Turns messages into pending Python exceptions and reads pending ones back. Every raise goes
 * through one helper that decodes the message as UTF-8; the internal-fault type is created once
 * and reused. The readers take the pending exception off the interpreter in the form the running
 * Python version offers, so callers can reword it or attach it as context.
 */
#include "python/errors.hpp"

#include <string>

#include "python/classes.hpp"

namespace ov::py {
namespace {

// Messages may quote user text, NUL characters included.
std::nullptr_t raise(PyObject* type, std::string_view message) {
    // Bad UTF-8 is replaced rather than rejected, and the explicit length keeps NULs. If decoding
    // still fails, its own error stays pending instead.
    const PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

}  // namespace

PyObject* internal_fault_type() {
    // Created under the interpreter lock on first use and kept for the process.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "orvane_video.InternalFault",
        "An invariant of the engine failed. Derives from BaseException on purpose.",
        PyExc_BaseException, nullptr);
    return type;
}

std::nullptr_t raise_internal_fault(std::string_view message) {
    PyObject* type = internal_fault_type();
    // If the type could not be created, SystemError is raised in place of the creation error.
    return raise(type != nullptr ? type : PyExc_SystemError, message);
}

void raise_internal_fault_text(const char* message) { raise_internal_fault(message); }

std::nullptr_t raise_runtime_error(std::string_view message) { return raise(PyExc_RuntimeError, message); }
std::nullptr_t raise_type_error(std::string_view message) { return raise(PyExc_TypeError, message); }
std::nullptr_t raise_overflow_error(std::string_view message) { return raise(PyExc_OverflowError, message); }

std::string type_name(PyObject* obj) {
    const PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (const char* utf8 = PyUnicode_AsUTF8(name.get())) return utf8;
    }
    // A failed lookup is cleared, and the C slot name, which may carry a dotted module prefix, is
    // used.
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
}

std::string pending_error_text() {
#if PY_VERSION_HEX >= 0x030C0000
    const PyRef value = PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *raw_value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &raw_value, &traceback);
    PyErr_NormalizeException(&type, &raw_value, &traceback);
    const PyRef type_ref = PyRef::steal(type), traceback_ref = PyRef::steal(traceback);
    const PyRef value = PyRef::steal(raw_value);
#endif
    if (!value) return "";
    const PyRef text = PyRef::steal(PyObject_Str(value.get()));
    if (text) {
        if (const char* utf8 = PyUnicode_AsUTF8(text.get())) return utf8;
    }
    // When str() fails, "" comes back with no exception left pending.
    PyErr_Clear();
    return "";
}

PyRef take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *raw_value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &raw_value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &raw_value, &traceback);
    const PyRef type_ref = PyRef::steal(type), traceback_ref = PyRef::steal(traceback);
    PyRef value = PyRef::steal(raw_value);
    // The traceback is stored on the value, so the returned object alone carries it, as on 3.12.
    if (value && traceback_ref) PyException_SetTraceback(value.get(), traceback_ref.get());
    return value;
#endif
}

std::nullptr_t raise_keyboard_interrupt(PyRef context) {
    PyRef interrupt = PyRef::steal(PyObject_CallFunction(PyExc_KeyboardInterrupt, "s", "interrupted"));
    if (!interrupt) return nullptr;  // the failure to make it is raised instead
    if (context) PyException_SetContext(interrupt.get(), context.release());  // steals the reference
    PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.get());
    return nullptr;
}

}  // namespace ov::py
