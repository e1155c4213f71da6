// interrupts.cpp - Python's signal handlers run from the core's interrupted waits, on the main thread alone.
#include "python/interrupts.hpp"

#include <atomic>

#include "platform/interruption.hpp"
#include "python/args.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

// Python's main thread (threading.main_thread()), whose ident PyThread_get_thread_ident gives without the lock.
std::atomic<unsigned long> main_thread{0};

// The signal check of the core. Only the main thread runs Python's handlers; no other thread takes the lock here,
// since CPython ends a thread that takes it back at interpreter exit by unwinding it, which frames of the pool that
// catch everything would stop. Once a handler raised, the call's later interruptions end it at once.
bool run_signal_handlers() {
    if (PyThread_get_thread_ident() != main_thread.load(std::memory_order_relaxed)) return false;
    if (PyGILState_Check()) return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0;
    ReleasedLock* released = t_released_lock;
    if (released == nullptr) return false;
    if (!released->handler_raised) {
        reacquire_gil(released->state);
        released->handler_raised = PyErr_CheckSignals() < 0;
        released->state = PyEval_SaveThread();
    }
    return released->handler_raised;
}

}  // namespace

bool install_signal_check() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    PyRef thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!thread) return false;
    PyRef ident = PyRef::steal(PyObject_GetAttrString(thread.get(), "ident"));
    if (!ident) return false;
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    main_thread.store(value, std::memory_order_relaxed);
    set_signal_check(&run_signal_handlers);
    return true;
}

}  // namespace quarn::python
