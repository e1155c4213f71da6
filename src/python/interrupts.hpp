// interrupts.hpp - Python's signal handlers, run where a call waits on the system: the check the core asks after an
// interrupted system call, and what a call that released the interpreter lock leaves for it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn::python {

// A call's release of the interpreter lock, while it lasts: the thread state to take the lock back with, and whether a
// signal handler the call ran meanwhile raised (its exception is then set on the thread, and the call ends).
struct ReleasedLock {
    PyThreadState* state = nullptr;
    bool handler_raised = false;
};

// The calling thread's release, or nullptr while it holds the lock or runs no call of ours.
inline thread_local ReleasedLock* t_released_lock = nullptr;

// Installs the check the core asks after an interrupted system call and while it waits for other threads (see
// platform/interruption.hpp): on Python's main thread, the only one that runs signal handlers, it runs them with the
// lock held, as Python's own calls do after EINTR (PEP 475), and ends the call where one raises; elsewhere it asks
// nothing. Call while the module is made, holding the lock. False with a Python error set where the main thread
// cannot be told.
bool install_signal_check();

}  // namespace quarn::python
