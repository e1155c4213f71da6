// py_ref.hpp - an owning handle for one Python object reference, released on every exit path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <iterator>
#include <utility>

namespace quarn::python {

// Set on a thread that CPython ended while it took the interpreter lock back (a daemon thread at
// interpreter exit): the frames it then unwinds run without the lock and must leave reference counts alone.
inline thread_local bool t_lock_lost = false;

// Holds a strong reference; `release()` hands it back to the caller (to return it or let a
// CPython call steal it).
class PyRef {
public:
    PyRef() = default;
    // Adopts a new reference (the result of a CPython call); nullptr stays empty.
    static PyRef steal(PyObject* object) { return PyRef(object); }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() {
        if (!t_lock_lost) Py_XDECREF(object_);
    }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A new list holding make_item(value) for each value; nullptr with the error of the first item that fails.
template <class Values, class MakeItem>
PyObject* new_list(const Values& values, MakeItem make_item) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& value : values) {
        PyObject* item = make_item(value);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

}  // namespace quarn::python
