// error_test.cpp - error display texts, Python mapping and message helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "error/error.hpp"
#include "error/format.hpp"
#include "numeric/saturate.hpp"

namespace quarn {
namespace {

struct PyCase {
    const char* name;
    Error error;
    PyErrClass cls;
    const char* message;   // with context "ctx"
    const char* display;
};

TEST(Error, DisplayAndPythonMapping) {
    const PyCase cases[] = {
        {"gzip magic", Error::invalid_magic({31, 139, 8, 0}), PyErrClass::ValueError,
         "ctx: invalid NIfTI magic bytes [31, 139, 8, 0]",
         "invalid NIfTI magic: expected 'n+1' or 'ni1', got [31, 139, 8, 0]"},
        {"datatype 3", Error::unsupported_data_type(3), PyErrClass::ValueError, "ctx: unsupported data type code 3",
         "unsupported data type code: 3"},
        {"datatype 65535", Error::unsupported_data_type(static_cast<std::int16_t>(-1)), PyErrClass::ValueError,
         "ctx: unsupported data type code -1", "unsupported data type code: -1"},
        {"eof", Error::io_message(IoErrorKind::UnexpectedEof, "header too short to detect version"),
         PyErrClass::IOError, "ctx: header too short to detect version",
         "I/O error: header too short to detect version"},
        {"alloc", Error::allocation_failed("x"), PyErrClass::MemoryError, "ctx: x", "memory allocation failed: x"},
        {"transform", Error::transform_failed("resample", "bad"), PyErrClass::ValueError,
         "ctx: resample failed: bad", "transform error: resample failed: bad"},
        {"mismatch", Error::data_type_mismatch("f32", "u8"), PyErrClass::ValueError,
         "ctx: data type mismatch (expected f32, got u8)", "data type mismatch: expected f32, got u8"},
        {"dims", Error::invalid_dimensions("dimension 2 is zero"), PyErrClass::ValueError,
         "ctx: dimension 2 is zero", "invalid dimensions: dimension 2 is zero"},
        {"orientation", Error::invalid_orientation("o"), PyErrClass::ValueError, "ctx: o", "invalid orientation: o"},
        {"contiguous", Error::array_not_contiguous("c"), PyErrClass::ValueError, "ctx: c",
         "array not contiguous: c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        const auto spec = error_to_pyerr(c.error, "ctx");
        EXPECT_EQ(spec.cls, c.cls);
        EXPECT_EQ(spec.message, c.message);
    }
}

TEST(Error, EmptyContextKeepsSeparator) {
    EXPECT_EQ(error_to_pyerr(Error::shape_mismatch("m"), "").message, ": m");
}

TEST(Error, OsErrorText) {
    const auto e = Error::io_errno(ENOENT);
    EXPECT_EQ(e.io().kind, IoErrorKind::NotFound);
    EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(Error::io(IoError::of_kind(IoErrorKind::UnexpectedEof)).display(), "I/O error: unexpected end of file");
}

TEST(Error, ShapeErrors) {
    EXPECT_EQ(shape_error_to_invalid_dimensions(ShapeErrorKind::OutOfBounds).message(),
              "ShapeError/OutOfBounds: out of bounds indexing");
    EXPECT_EQ(shape_error_to_invalid_dimensions(ShapeErrorKind::Overflow).message(),
              "ShapeError/Overflow: arithmetic overflow");
    EXPECT_EQ(shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape).message(),
              "ShapeError/IncompatibleShape: incompatible shapes");
}

TEST(Format, ShortestPlainFloats) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1e23, "100000000000000000000000"}, {0.1, "0.1"}, {2.0, "2"}, {-0.5, "-0.5"},
        {1.5e-7, "0.00000015"}, {123456.25, "123456.25"}, {0.0, "0"}, {-0.0, "-0"},
        // Large values keep their shortest digits and pad with zeros (Python's repr gives the digits),
        // never the exact binary value's digits: 2^70 is 1180591620717411303424.
        {1.902412538869996e+20, "190241253886999600000"}, {1180591620717411303424.0, "1180591620717411300000"},
        {5.839391741162187e+16, "58393917411621870"}, {-3.779673237759262e+18, "-3779673237759262000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.v), c.text) << c.v;
    }
    const std::string tiny = format_float(5e-324);
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
    EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), 5e-324);
    // Single precision takes its own shortest digits, not double's.
    EXPECT_EQ(format_float(0.1f), "0.1");
    EXPECT_EQ(format_float(3.4028235e38f), "340282350000000000000000000000000000000");
    EXPECT_EQ(format_float(-161455152.0f), "-161455150");
    EXPECT_EQ(format_float(90962329600.0f), "90962330000");
    EXPECT_EQ(format_float(352.5f), "352.5");
}

TEST(Format, ListsAndTemplates) {
    const std::vector<std::int64_t> dims{64, 64, 64};
    EXPECT_EQ(format_list(dims), "[64, 64, 64]");
    EXPECT_EQ(format_list(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(format("dimension {} is {}", 2, "zero"), "dimension 2 is zero");
    EXPECT_EQ(format("pixdim[{}] = {}", 1, 0.5), "pixdim[1] = 0.5");
    EXPECT_EQ(format("no args"), "no args");
}

TEST(Saturate, FloatToInteger) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturate_round<std::uint8_t>(nan), 0);
    EXPECT_EQ(saturate_round<std::uint8_t>(255.5), 255);
    EXPECT_EQ(saturate_round<std::uint8_t>(-3.0), 0);
    EXPECT_EQ(saturate_round<std::uint8_t>(2.5), 3);
    EXPECT_EQ(saturate_round<std::int16_t>(-2.5), -3);
    EXPECT_EQ(saturate_round<std::int16_t>(40000.0), 32767);
    EXPECT_EQ(saturate_round<std::int16_t>(-inf), -32768);
    EXPECT_EQ(saturate_round<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturate_round<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturate_round<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_round<std::uint64_t>(inf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_round<std::uint32_t>(4294967295.4f), 4294967295u);  // float rounds to 2^32
    EXPECT_EQ(saturate_cast<std::int32_t>(-2147483648.0), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace quarn
