// error_mapping.hpp - which Python exception a core error becomes, and its message; plain C++, so it is tested without an interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quarn::python {

// The exception classes core errors become; raise_error turns each into CPython's class object.
enum class ExceptionClass : std::uint8_t { OSError, MemoryError, ValueError };

struct PythonException {
    ExceptionClass cls;
    std::string message;
    // For an OS error: its number and, where known, the file, raised as Python's own OSError(errno, message
    // [, filename]), whose class follows the number (FileExistsError for EEXIST) and whose text ends with the file.
    int os_errno = 0;
    std::string filename;
};

// The exception for `error` raised by an entry point whose context is `context` ("Failed to load
// x.nii", "to_f32"): the message is the context, ": " and the error's detail, in the kind's own
// wording where it has one ("{}: invalid NIfTI magic bytes [31, 139, 8, 0]").
// An OS error (an `Io` error with a number) is raised as open() raises it: OSError(errno, message[, filename]),
// the file left out of the message.
PythonException error_to_pyerr(Error error, std::string_view context);

// The exception of an entry point that raises a text of its own, `prefix` followed by the error's display text
// ("save_mgzip failed: I/O error: ..."), as `cls`; an OS error becomes OSError(errno, that text, filename) instead,
// the file again left out of the text.
PythonException display_to_pyerr(const Error& error, std::string_view prefix, ExceptionClass cls);

}  // namespace quarn::python
