// module.cpp - the _quarn extension module: initialisation and registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef quarn_module = {
    PyModuleDef_HEAD_INIT, "_quarn", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quarn(void) {
    PyObject* module = PyModule_Create(&quarn_module);
    if (!module) return nullptr;
    PyObject* all = PyList_New(0);
    if (!all || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
