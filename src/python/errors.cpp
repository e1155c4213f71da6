// errors.cpp - raises core errors as Python exceptions and prefixes conversion TypeErrors.
#include "python/errors.hpp"

#include "python/error_mapping.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

// type(errno, message[, filename]): OSError picks the subclass the number stands for, as Python's own file
// functions raise them. Message and file name are decoded as `raise` decodes paths.
std::nullptr_t raise_about_file(const PythonException& exception, PyObject* type = PyExc_OSError) {
    PyRef text = PyRef::steal(
        PyUnicode_DecodeFSDefaultAndSize(exception.message.data(), static_cast<Py_ssize_t>(exception.message.size())));
    if (!text) return nullptr;
    PyRef raised;
    if (exception.filename.empty()) {
        raised = PyRef::steal(PyObject_CallFunction(type, "iO", exception.os_errno, text.get()));
    } else {
        PyRef filename = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(
            exception.filename.data(), static_cast<Py_ssize_t>(exception.filename.size())));
        if (!filename) return nullptr;
        raised = PyRef::steal(PyObject_CallFunction(type, "iOO", exception.os_errno, text.get(), filename.get()));
    }
    if (!raised) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
    return nullptr;
}

std::nullptr_t raise_exception(const PythonException& exception) {
    if (PyErr_Occurred()) return nullptr;  // a signal handler's exception, which ended the call: it stays
    if (exception.os_errno != 0) return raise_about_file(exception);
    PyObject* type = PyExc_ValueError;
    switch (exception.cls) {
        case ExceptionClass::OSError: type = PyExc_OSError; break;  // IOError is OSError in Python 3
        case ExceptionClass::MemoryError: type = PyExc_MemoryError; break;
        case ExceptionClass::ValueError: type = PyExc_ValueError; break;
    }
    return raise(type, exception.message);
}

}  // namespace

std::nullptr_t raise_error(Error error, std::string_view context) {
    return raise_exception(error_to_pyerr(std::move(error), context));
}

std::nullptr_t raise_displayed(const Error& error, std::string_view prefix, ExceptionClass cls) {
    return raise_exception(display_to_pyerr(error, prefix, cls));
}

std::nullptr_t raise_os_error(int os_errno, PyObject* type, const std::string& message, const std::string& filename) {
    if (PyErr_Occurred()) return nullptr;
    return raise_about_file(PythonException{ExceptionClass::OSError, message, os_errno, filename}, type);
}

namespace {

// `text` is a new reference, or nullptr with the decoder's error set.
std::nullptr_t raise_text(PyObject* type, PyObject* text) {
    const PyRef owned = PyRef::steal(text);
    if (owned) PyErr_SetObject(type, owned.get());
    return nullptr;
}

}  // namespace

std::nullptr_t raise(PyObject* type, const std::string& message) {
    if (PyErr_Occurred()) return nullptr;
    // Paths may hold any bytes: surrogate escapes keep each one, so decoding never fails.
    return raise_text(type, PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
}

std::nullptr_t raise_quoting_text(PyObject* type, const std::string& message) {
    if (PyErr_Occurred()) return nullptr;
    return raise_text(type, PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                 "surrogateescape"));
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
