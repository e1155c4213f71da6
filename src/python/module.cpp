// module.cpp - PyInit__quarn: one interpreter per process, the module created once, exports registered in order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/register.hpp"

namespace quarn::python {

int add_export(PyObject* module, const char* name, PyObject* object) {
    PyRef owned = PyRef::steal(object);
    if (!owned) return -1;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (!all) {
        PyRef fresh = PyRef::steal(PyList_New(0));
        if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return -1;
        all = fresh.get();
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return -1;
    return PyObject_SetAttr(module, text.get(), owned.get());
}

int add_functions(PyObject* module, PyMethodDef* definitions) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyRef owned_name = PyRef::steal(module_name);
    for (PyMethodDef* def = definitions; def->ml_name; ++def) {
        if (add_export(module, def->ml_name, PyCFunction_NewEx(def, module, module_name)) < 0) return -1;
    }
    return 0;
}

namespace {

// The admitted interpreter's id; -1 until the first import claims the process.
std::atomic<std::int64_t> admitted_interpreter{-1};
// The module, created once and kept until the process ends.
std::atomic<PyObject*> module_cell{nullptr};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quarn",
    "",
    0,  // no per-module state; 0 (not -1) lets a re-import call init again and get the same object
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The public order: the classes, then the functions; each area adds one contiguous run of it.
int register_all(PyObject* module) {
    using Registration = int (*)(PyObject*);
    static constexpr Registration runs[] = {
        register_image,  // NiftiImage
        // TrainingDataLoader, FastLoader, TransformPipeline
        // z_normalization .. reorient
        register_io,  // load .. set_cache_size
    };
    for (Registration run : runs) {
        if (run(module) < 0) return -1;
    }
    return 0;
}

PyObject* init_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "interpreter id unavailable: an exception was expected but none was set");
        }
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!admitted_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quarn._quarn does not support sub-interpreters: it can be imported only by the first "
                        "interpreter that loaded it in this process");
        return nullptr;
    }
    if (PyObject* existing = module_cell.load()) return Py_NewRef(existing);

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
    if (!module) return nullptr;
    if (!prepare_numpy() || register_all(module.get()) < 0) return nullptr;

    PyObject* stored = nullptr;
    if (!module_cell.compare_exchange_strong(stored, module.get())) return Py_NewRef(stored);
    return Py_NewRef(module.release());  // the cell keeps one reference for the life of the process
}

}  // namespace

}  // namespace quarn::python

PyMODINIT_FUNC PyInit__quarn(void) {
    return quarn::python::Entry<&quarn::python::init_module>::call();
}
