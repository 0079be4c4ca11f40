#pragma once

// orvane_video.frames(): a module-level function (frames_iter.cpp).

#include "python/pyref.hpp"

namespace ov::py {

PyObject* frames(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace ov::py
