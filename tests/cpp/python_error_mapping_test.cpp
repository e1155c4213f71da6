// python_error_mapping_test.cpp - every error kind's Python exception class and message form.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::python
