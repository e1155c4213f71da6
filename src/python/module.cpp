// module.cpp - PyInit__quarn: one interpreter per process, the module created once, exports registered in order, the
// signal check installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/errors.hpp"
#include "python/exports.hpp"
#include "python/interrupts.hpp"
#include "python/numpy_export.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

// Appends `name` to the module's __all__ (creating the list on first use), then sets the attribute.
// Steals `object`. Returns 0, or -1 with a Python error set.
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

// A function object bound to the module for each row, in order, each exported. The rows live for the
// life of the process, as function objects require.
int add_functions(PyObject* module, BindingRun run) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyRef owned_name = PyRef::steal(module_name);
    for (const PyMethodDef& row : run) {
        PyMethodDef* def = const_cast<PyMethodDef*>(&row);  // CPython never writes through it
        if (add_export(module, row.ml_name, PyCFunction_NewEx(def, module, module_name)) < 0) return -1;
    }
    return 0;
}

// The public order of exports.hpp: the classes, then the functions.
int register_all(PyObject* module) {
    struct ClassExport {
        const char* name;
        PyTypeObject* (*type)();
    };
#define QUARN_CLASS_ROW(name, type) ClassExport{name, &type},
#define QUARN_RUN_ROW(run) &run,
    static constexpr ClassExport kClasses[] = {QUARN_MODULE_CLASSES(QUARN_CLASS_ROW)};
    static constexpr BindingRun (*kFunctionRuns[])() = {QUARN_MODULE_FUNCTION_RUNS(QUARN_RUN_ROW)};
#undef QUARN_CLASS_ROW
#undef QUARN_RUN_ROW
    for (const ClassExport& c : kClasses) {
        PyTypeObject* type = c.type();
        if (!type || add_export(module, c.name, Py_NewRef(reinterpret_cast<PyObject*>(type))) < 0) return -1;
    }
    for (BindingRun (*run)() : kFunctionRuns) {
        if (add_functions(module, run()) < 0) return -1;
    }
    return 0;
}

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
    if (!prepare_numpy() || register_all(module.get()) < 0 || !install_signal_check()) return nullptr;

    PyObject* stored = nullptr;
    if (!module_cell.compare_exchange_strong(stored, module.get())) return Py_NewRef(stored);
    return Py_NewRef(module.release());  // the cell keeps one reference for the life of the process
}

}  // namespace

}  // namespace quarn::python

PyMODINIT_FUNC PyInit__quarn(void) {
    return quarn::python::Entry<&quarn::python::init_module>::call();
}
