// The module entry point: the sub-interpreter guard, the logging bridge and
// the registration of the classes, of h264_encoder() and of frames().

#include <atomic>
#include <string>

#include "media/h264_choice.hpp"
#include "media/warm_overlay.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/frames_iter.hpp"
#include "python/log_bridge.hpp"
#include "python/unwinder.hpp"

namespace ov::py {
namespace {

// Stays -1 until the first import, then holds the id of the only interpreter allowed to import the
// module.
std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // guarded by the interpreter lock; kept for the process
LogBridge* g_bridge = nullptr;

// Returns the name of the chosen H.264 encoder family as a str.
PyObject* h264_encoder(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        const std::string_view family = choose_h264_encoder();
        return PyUnicode_FromStringAndSize(family.data(), static_cast<Py_ssize_t>(family.size()));
    });
}

// An atexit hook. After shut_down, write drops every record, so no record reaches Python while the
// interpreter finalises.
PyObject* on_exit(PyObject*, PyObject*) {
    if (g_bridge != nullptr) g_bridge->shut_down();
    Py_RETURN_NONE;
}

// An atexit hook that stops keeping warm overlays.
PyObject* release_kept_overlays(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        media::keep_warm_overlays(false);
        Py_RETURN_NONE;
    });
}

PyMethodDef kH264Encoder = {"h264_encoder", h264_encoder, METH_NOARGS, "h264_encoder()\n--\n\n"};
// This entry and _release_kept_overlays are only wrapped and registered with atexit; they are
// never added to the module.
PyMethodDef kOnExit = {"_stop_logging", on_exit, METH_NOARGS, nullptr};
PyMethodDef kFrames = {"frames", as_method(frames), METH_VARARGS | METH_KEYWORDS,
                       "frames(source, format=\"RGB\")\n--\n\n"
                       "Every frame of a media file, an image folder, a URL (rtsp://..., udp://@:PORT) or a Src.\n"
                       "Files and folders are read as fast as the machine goes, without dropping a frame; live\n"
                       "sources drop the oldest frame when the program falls behind. Close it, or use it in a\n"
                       "with statement, to stop the pipeline."};
PyMethodDef kReleaseKeptOverlays = {"_release_kept_overlays", release_kept_overlays, METH_NOARGS, nullptr};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "orvane_video", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Appends to __all__ and then adds the attribute. A false return leaves a Python exception set.
// AddObjectRef takes its own reference, so the caller still releases value.
bool add_name(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    const PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

// The bridge is installed before the atexit hook that stops it. The result of register() is
// checked only for being non-null.
bool install_logging() {
    PyRef name = PyRef::steal(PyUnicode_FromString("logging"));
    PyRef logging = name ? PyRef::steal(PyImport_Import(name.get())) : PyRef();
    if (!logging) {
        const std::string cause = pending_error_text();
        raise_internal_fault("Failed to initialize python logging: " + cause);
        return false;
    }
    g_bridge = install_log_bridge(std::move(logging));
    // Stop forwarding before the interpreter finalises.
    const PyRef atexit_name = PyRef::steal(PyUnicode_FromString("atexit"));
    const PyRef atexit = atexit_name ? PyRef::steal(PyImport_Import(atexit_name.get())) : PyRef();
    const PyRef hook = PyRef::steal(PyCFunction_New(&kOnExit, nullptr));
    if (!atexit || !hook) return false;
    return static_cast<bool>(PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
}

// Test-pattern overlays of ended streams serve the next ones while the
// interpreter lives (a few ms of every open()); they go before it finalises.
bool keep_overlays_until_exit() {
    const PyRef atexit_name = PyRef::steal(PyUnicode_FromString("atexit"));
    const PyRef atexit = atexit_name ? PyRef::steal(PyImport_Import(atexit_name.get())) : PyRef();
    const PyRef hook = PyRef::steal(PyCFunction_New(&kReleaseKeptOverlays, nullptr));
    if (!atexit || !hook) return false;
    if (!PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()))) return false;
    // Overlays are kept only once their release at exit is registered.
    media::keep_warm_overlays(true);
    return true;
}

PyObject* create_module() {
    // Before any library that GStreamer loads can throw.
    if (!share_unwinder() &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "orvane_video: the C++ unwinder could not be shared with GStreamer's plugins; "
                     "a C++ plugin that throws may crash the process",
                     1) < 0) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_Create(&kModule));
    if (!module) return nullptr;
    if (!install_logging()) return nullptr;
    if (!keep_overlays_until_exit()) return nullptr;

    PyRef all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    // Every class from 0 to kClassCount goes into both the module and __all__. A type that cannot
    // be built aborts the import with its error set.
    for (int i = 0; i < kClassCount; ++i) {
        const auto id = static_cast<ClassId>(i);
        PyTypeObject* type = type_object(id);
        if (type == nullptr) return nullptr;
        if (!add_name(module.get(), all.get(), class_name(id), reinterpret_cast<PyObject*>(type))) return nullptr;
    }
    const PyRef module_name = PyRef::steal(PyUnicode_FromString("orvane_video"));
    // The module name becomes the function's __module__.
    const PyRef function = PyRef::steal(PyCFunction_NewEx(&kH264Encoder, module.get(), module_name.get()));
    if (!function || !add_name(module.get(), all.get(), "h264_encoder", function.get())) return nullptr;
    // Not in __all__: a star import brings the same names as before.
    const PyRef reader = PyRef::steal(PyCFunction_NewEx(&kFrames, module.get(), module_name.get()));
    if (!reader || PyModule_AddObjectRef(module.get(), "frames", reader.get()) < 0) return nullptr;

    // The extra reference is kept for the process, so a later init in the same interpreter returns
    // this object.
    g_module = PyRef::borrow(module.get()).release();
    return module.release();
}

}  // namespace
}  // namespace ov::py

PyMODINIT_FUNC PyInit_orvane_video() {
    using namespace ov::py;
    return guarded([]() -> PyObject* {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) return nullptr;
        int64_t expected = -1;
        // The first import stores its interpreter id. On failure, expected holds the stored id.
        // For example, after interpreter 0 imports, interpreter 1 finds 0 != 1 and gets
        // ImportError, while a new init in interpreter 0 passes.
        if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_SetString(PyExc_ImportError,
                            "orvane_video does not support sub-interpreters: it is already loaded in another "
                            "interpreter of this process");
            return nullptr;
        }
        // A re-import in the same interpreter, such as after removal from sys.modules, reuses the
        // module rather than installing logging and the atexit hooks again.
        if (g_module != nullptr) return PyRef::borrow(g_module).release();
        return create_module();
    });
}
