// errors.hpp - raising Python exceptions from core errors, and the guard that keeps C++ exceptions out of CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/error.hpp"
#include "platform/threads/call_width.hpp"
#include "python/error_mapping.hpp"
#include "python/interrupts.hpp"

namespace quarn::python {

// Every raising function here keeps an exception that is already set instead: a signal handler run while the
// call waited raised it (KeyboardInterrupt), and the failure the call then reports is its doing.

// Raises the exception error_to_pyerr picks for `error` under `context`; returns nullptr so a
// wrapper can `return raise_error(...)`.
std::nullptr_t raise_error(Error error, std::string_view context);

// Raises `prefix` and the error's display text as `cls`, or, for an OS error, as OSError(errno, that text,
// filename), whose class follows the number (display_to_pyerr).
std::nullptr_t raise_displayed(const Error& error, std::string_view prefix, ExceptionClass cls);

// Raises type(os_errno, message, filename): with OSError as `type`, the subclass the number stands for, with its
// number and file set, as Python's own file functions raise them; a subclass given stays that class.
std::nullptr_t raise_os_error(int os_errno, PyObject* type, const std::string& message, const std::string& filename);

// Raises `type` with a message; returns nullptr for the same reason. Besides the system's own ASCII text, a
// message holds paths as the bytes extract_path made of them: it is decoded as os.fsdecode does (file-system
// encoding, surrogate escapes), so it shows each path as the caller's str spells it, whatever its bytes.
std::nullptr_t raise(PyObject* type, const std::string& message);

// The same for a message that quotes a str argument other than a path (a dtype name, an orientation code),
// whose text the converters read as UTF-8.
std::nullptr_t raise_quoting_text(PyObject* type, const std::string& message);

// If the pending exception is a TypeError, replaces it by "argument '{name}': {message}".
void prefix_type_error(const char* name);

// Every entry point CPython calls runs through Entry<&body>::call, one public call of the core's (the
// calling thread's CPUs read at most once for it): a std::bad_alloc becomes MemoryError and any other
// C++ exception a SystemError, so none unwinds into the interpreter.
// The one exception let through is the forced unwind of a thread CPython ends at interpreter exit
// (pthread_exit while taking the lock back); it is why `call` is not noexcept. A result made while
// an exception is set (a signal handler raised it while the call waited, and the call still
// finished) is dropped and the exception raised, as Python raises it after any call.
template <auto Body>
struct Entry;

template <class R, class... A, R (*Body)(A...)>
struct Entry<Body> {
    static R call(A... args) {
        const CallHoldsLock held;
        const PublicCall public_call;
        try {
            R result = Body(args...);
            if constexpr (std::is_pointer_v<R>) {
                if (result != nullptr && PyErr_Occurred()) {
                    Py_DECREF(result);
                    return nullptr;
                }
            } else {
                if (result != R(-1) && PyErr_Occurred()) return R(-1);
            }
            return result;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_SystemError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        }
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return R(-1);
        }
    }
};

// Casts an entry to the PyCFunction slot type of a method table (CPython calls it by its flags).
template <class F>
PyCFunction as_pycfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quarn::python
