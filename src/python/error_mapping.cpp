// error_mapping.cpp - the table from error kind to Python exception class and message form.
#include "python/error_mapping.hpp"

#include <cstddef>
#include <iterator>

#include "error/format.hpp"

namespace quarn::python {

namespace {

struct KindMapping {
    ErrorKind kind;
    ExceptionClass cls;
    // Filled with the context, then the error's detail (the core's one text of the payload).
    const char* message;
};

constexpr KindMapping kMappings[] = {
    {ErrorKind::Io, ExceptionClass::OSError, "{}: {}"},
    {ErrorKind::InvalidMagic, ExceptionClass::ValueError, "{}: invalid NIfTI magic bytes {}"},
    {ErrorKind::UnsupportedDataType, ExceptionClass::ValueError, "{}: unsupported data type code {}"},
    {ErrorKind::InvalidDimensions, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::DataTypeMismatch, ExceptionClass::ValueError, "{}: data type mismatch ({})"},
    {ErrorKind::InvalidAffine, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::DecompressionFailed, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::ShapeMismatch, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::InvalidCropRegion, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::AllocationFailed, ExceptionClass::MemoryError, "{}: {}"},
    {ErrorKind::InvalidFileFormat, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::TransformFailed, ExceptionClass::ValueError, "{}: {}"},  // detail: "{operation} failed: {message}"
    {ErrorKind::ConfigurationError, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::IterationExhausted, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::InvalidOrientation, ExceptionClass::ValueError, "{}: {}"},
    {ErrorKind::ArrayNotContiguous, ExceptionClass::ValueError, "{}: {}"},
};

// Rows are looked up by ordinal: every kind has its row, in order.
constexpr bool rows_in_ordinal_order() {
    for (std::size_t i = 0; i < std::size(kMappings); ++i) {
        if (static_cast<std::size_t>(kMappings[i].kind) != i) return false;
    }
    return static_cast<std::size_t>(ErrorKind::ArrayNotContiguous) + 1 == std::size(kMappings);
}
static_assert(rows_in_ordinal_order());

// A failed system call, whose number Python turns into the OSError subclass.
bool is_os_error(const Error& error) { return error.kind() == ErrorKind::Io && error.io().os_errno != 0; }

}  // namespace

PythonException error_to_pyerr(Error error, std::string_view context) {
    const KindMapping& row = kMappings[static_cast<std::size_t>(error.kind())];
    // An OS error keeps its number, so Python raises the subclass open() would (FileNotFoundError, ...).
    if (is_os_error(error)) {
        const IoError& io = error.io();
        return {row.cls, format("{}: {}", context, io.text_before_file()), io.os_errno, io.path};
    }
    return {row.cls, format(row.message, context, error.detail()), 0, {}};
}

PythonException display_to_pyerr(const Error& error, std::string_view prefix, ExceptionClass cls) {
    if (is_os_error(error))
        return {ExceptionClass::OSError, format("{}{}", prefix, error.display_before_file()), error.io().os_errno,
                error.io().path};
    return {cls, format("{}{}", prefix, error.display()), 0, {}};
}

}  // namespace quarn::python
