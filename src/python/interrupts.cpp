// interrupts.cpp - Python's signal handlers run from the core's interrupted waits, on the main thread alone.
#include "python/interrupts.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform/interruption.hpp"
#include "python/args.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

// Python's main thread (threading.main_thread()), whose ident PyThread_get_thread_ident gives without the lock.
std::atomic<unsigned long> main_thread{0};

// In a child forked by any thread, Python makes the forking thread its main thread, the one that runs its signal
// handlers; so does quarn, whose record would otherwise name a thread the child does not have.
void forking_thread_is_main() { main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

// The signal check of the core. Only the main thread runs Python's handlers, and only inside a call of ours, whose
// record says whether it holds the lock or released it. No other thread takes the lock here, since CPython ends a
// thread that takes it back at interpreter exit by unwinding it, which frames of the pool that catch everything would
// stop. Once a handler raised, the call's later interruptions end it at once.
bool run_signal_handlers() {
    if (PyThread_get_thread_ident() != main_thread.load(std::memory_order_relaxed)) return false;
    if (ReleasedLock* released = t_released_lock) {
        if (!released->handler_raised) {
            reacquire_gil(released->state);
            released->handler_raised = PyErr_CheckSignals() < 0;
            released->state = PyEval_SaveThread();
        }
        return released->handler_raised;
    }
    if (t_call_holds_lock) return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0;
    return false;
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
    static const int fork_handler = ::pthread_atfork(nullptr, nullptr, &forking_thread_is_main);
    if (fork_handler != 0) {
        errno = fork_handler;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    set_signal_check(&run_signal_handlers);
    return true;
}

}  // namespace quarn::python
