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

// Whether the calling thread runs one of quarn's entry points and holds the interpreter lock: quarn's own record, the
// only one to go by, since PyGILState_Check answers yes on every thread once a sub-interpreter exists.
inline thread_local bool t_call_holds_lock = false;

// Records, while it lives, that the thread runs an entry point holding the lock (Entry). A call made by a signal
// handler that an outer call of ours ran holds the lock that call released: the outer release is not this call's, and
// comes back with the record when it ends.
class CallHoldsLock {
public:
    CallHoldsLock() : held_(t_call_holds_lock), released_(t_released_lock) {
        t_call_holds_lock = true;
        t_released_lock = nullptr;
    }
    ~CallHoldsLock() {
        t_released_lock = released_;
        t_call_holds_lock = held_;
    }
    CallHoldsLock(const CallHoldsLock&) = delete;
    CallHoldsLock& operator=(const CallHoldsLock&) = delete;

private:
    bool held_;
    ReleasedLock* released_;
};

// Records, while it lives, that the thread released the lock: `released`, for the check to take it back with, or
// nullptr where no handler may run. The record it replaces comes back at the end, after the lock (or, for a thread
// CPython ends at exit while it takes the lock back, as its frames unwind).
class ReleaseRecorded {
public:
    explicit ReleaseRecorded(ReleasedLock* released)
        : held_(t_call_holds_lock), outer_(t_released_lock) {
        t_call_holds_lock = false;
        t_released_lock = released;
    }
    ~ReleaseRecorded() {
        t_released_lock = outer_;
        t_call_holds_lock = held_;
    }
    ReleaseRecorded(const ReleaseRecorded&) = delete;
    ReleaseRecorded& operator=(const ReleaseRecorded&) = delete;

private:
    bool held_;
    ReleasedLock* outer_;
};

// Installs the check the core asks after an interrupted system call and while it waits for other threads (see
// platform/interruption.hpp): on Python's main thread, the only one that runs signal handlers, inside a call of ours
// that holds the lock or released it (t_call_holds_lock, t_released_lock), it runs them with the lock held, as
// Python's own calls do after EINTR (PEP 475), and ends the call where one raises; elsewhere it asks nothing. In a
// forked child the main thread is the forking one, as Python makes it. Call while the module is made, holding the
// lock. False with a Python error set where the main thread cannot be told.
bool install_signal_check();

}  // namespace quarn::python
