// register.hpp - the registration entry of each binding area; module init calls them in the public order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn::python {

// Appends `name` to the module's __all__ (creating the list on first use), then sets the attribute.
// Steals `object`. Returns 0, or -1 with a Python error set.
int add_export(PyObject* module, const char* name, PyObject* object);

// Creates a function object bound to the module for each definition, in table order, and exports it.
int add_functions(PyObject* module, PyMethodDef* definitions);

// Each area adds one contiguous run of the module's public order (classes first, then the
// functions); module.cpp lists the runs. All return 0, or -1 with a Python error set.
int register_image(PyObject* module);  // class NiftiImage
int register_io(PyObject* module);     // load, load_cached, clear_decompression_cache, set_cache_size

}  // namespace quarn::python
