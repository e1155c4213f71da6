// python_error_mapping_test.cpp - every error kind's Python exception class and message form.
#include <gtest/gtest.h>

#include <cerrno>

#include "python/error_mapping.hpp"

namespace quarn::python {
namespace {

TEST(PythonErrorMapping, EveryKindClassAndMessage) {
    struct Case {
        Error error;
        ExceptionClass cls;
        const char* message;  // with the context "ctx"
    };
    const auto V = ExceptionClass::ValueError;
    const Case cases[] = {
        // The kind never shows, nor "I/O error: ".
        {Error::io_message(IoErrorKind::UnexpectedEof, "header too short to detect version"), ExceptionClass::OSError,
         "ctx: header too short to detect version"},
        {Error::io(IoError::of_kind(IoErrorKind::UnexpectedEof)), ExceptionClass::OSError,
         "ctx: unexpected end of file"},
        {Error::invalid_magic({31, 139, 8, 0}), V, "ctx: invalid NIfTI magic bytes [31, 139, 8, 0]"},
        {Error::unsupported_data_type(3), V, "ctx: unsupported data type code 3"},
        {Error::unsupported_data_type(static_cast<std::int16_t>(-1)), V, "ctx: unsupported data type code -1"},
        {Error::invalid_dimensions("dimension 2 is zero"), V, "ctx: dimension 2 is zero"},
        {Error::data_type_mismatch("i16", "f64"), V, "ctx: data type mismatch (expected i16, got f64)"},
        {Error::invalid_affine("m"), V, "ctx: m"},
        {Error::decompression_failed("m"), V, "ctx: m"},
        {Error::shape_mismatch("m"), V, "ctx: m"},
        {Error::invalid_crop_region("m"), V, "ctx: m"},
        {Error::allocation_failed("m"), ExceptionClass::MemoryError, "ctx: m"},
        {Error::invalid_file_format("m"), V, "ctx: m"},
        {Error::transform_failed("resample", "bad"), V, "ctx: resample failed: bad"},
        {Error::configuration("m"), V, "ctx: m"},
        {Error::iteration_exhausted("m"), V, "ctx: m"},
        {Error::invalid_orientation("m"), V, "ctx: m"},
        {Error::array_not_contiguous("m"), V, "ctx: m"},
    };
    bool seen[static_cast<int>(ErrorKind::ArrayNotContiguous) + 1] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        seen[static_cast<int>(c.error.kind())] = true;
        const PythonException e = error_to_pyerr(c.error, "ctx");
        EXPECT_EQ(e.cls, c.cls);
        EXPECT_EQ(e.message, c.message);
    }
    for (bool kind_seen : seen) EXPECT_TRUE(kind_seen);
}

TEST(PythonErrorMapping, ContextAsGivenEvenEmpty) {
    EXPECT_EQ(error_to_pyerr(Error::shape_mismatch("m"), "").message, ": m");
    EXPECT_EQ(error_to_pyerr(Error::io_errno(2), "Failed to load a b.nii").message,
              "Failed to load a b.nii: No such file or directory (os error 2)");
}

// An OS error keeps its number for Python, which picks the OSError subclass from it; the file it names goes to
// `filename`, not into the message (Python appends it).
TEST(PythonErrorMapping, OsErrorsKeepTheirNumberAndFile) {
    struct Case {
        const char* what;
        Error error;
        int os_errno;
        const char* filename;
        const char* message;          // error_to_pyerr with the context "ctx"
        const char* display_message;  // display_to_pyerr with the prefix "p: "
    };
    const Case cases[] = {
        {"a number only", Error::io_errno(ENOENT), ENOENT, "", "ctx: No such file or directory (os error 2)",
         "p: I/O error: No such file or directory (os error 2)"},
        {"a number and a file", Error::io_errno_at(EISDIR, "out/x.nii"), EISDIR, "out/x.nii",
         "ctx: Is a directory (os error 21)", "p: I/O error: Is a directory (os error 21)"},
        {"a message of ours", Error::io(IoError::about_file(EEXIST, "not ours", "c/x.nii")), EEXIST, "c/x.nii",
         "ctx: not ours", "p: I/O error: not ours"},
        {"wrapped on its way up",
         Error::io_explaining(IoErrorKind::Other, "finish failed: ", Error::io_errno_at(ENOSPC, "o.nii")), ENOSPC,
         "o.nii", "ctx: finish failed: No space left on device (os error 28)",
         "p: I/O error: finish failed: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PythonException e = error_to_pyerr(c.error, "ctx");
        EXPECT_EQ(e.cls, ExceptionClass::OSError);
        EXPECT_EQ(e.os_errno, c.os_errno);
        EXPECT_EQ(e.filename, c.filename);
        EXPECT_EQ(e.message, c.message);
        // An entry point raising its own text as ValueError still raises an OS error by its number.
        const PythonException d = display_to_pyerr(c.error, "p: ", ExceptionClass::ValueError);
        EXPECT_EQ(d.cls, ExceptionClass::OSError);
        EXPECT_EQ(d.os_errno, c.os_errno);
        EXPECT_EQ(d.filename, c.filename);
        EXPECT_EQ(d.message, c.display_message);
    }
}

// Errors that are no failed system call keep the class the entry point names, with the whole display text.
TEST(PythonErrorMapping, DisplayTextsOfOtherErrors) {
    const PythonException io = display_to_pyerr(Error::io_message(IoErrorKind::Other, "m"), "p: ", ExceptionClass::OSError);
    EXPECT_EQ(io.cls, ExceptionClass::OSError);
    EXPECT_EQ(io.os_errno, 0);
    EXPECT_EQ(io.message, "p: I/O error: m");
    const PythonException value = display_to_pyerr(Error::invalid_dimensions("m"), "", ExceptionClass::ValueError);
    EXPECT_EQ(value.cls, ExceptionClass::ValueError);
    EXPECT_EQ(value.message, "invalid dimensions: m");
    EXPECT_EQ(display_to_pyerr(Error::invalid_dimensions("m"), "", ExceptionClass::OSError).cls, ExceptionClass::OSError);
}

}  // namespace
}  // namespace quarn::python
