// convert.hpp - NumPy arrays in and out of images: the only code that touches NumPy's C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn::python {

// Loads NumPy's C API table; false with a Python error when NumPy cannot be imported.
bool prepare_numpy();

}  // namespace quarn::python
