// errors.cpp - maps core errors to Python exception classes and prefixes conversion TypeErrors.
#include "python/errors.hpp"

#include "python/py_ref.hpp"

namespace quarn::python {

std::nullptr_t raise_error(Error error, const std::string& context) {
    const PyErrSpec spec = error_to_pyerr(std::move(error), context);
    PyObject* type = PyExc_ValueError;
    switch (spec.cls) {
        case PyErrClass::IOError: type = PyExc_OSError; break;
        case PyErrClass::MemoryError: type = PyExc_MemoryError; break;
        case PyErrClass::ValueError: type = PyExc_ValueError; break;
    }
    return raise(type, spec.message);
}

std::nullptr_t raise(PyObject* type, const std::string& message) {
    // Messages quote user paths, which may hold any bytes; never fail on decoding them.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                   "surrogateescape"));
    if (!text) return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(traceback);
    PyRef message = PyRef::steal(value ? PyObject_Str(value) : PyUnicode_FromString(""));
    if (!message) return;
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
}

}  // namespace quarn::python
