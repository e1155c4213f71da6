// error_test.cpp - error display texts and message helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "array/saturate.hpp"
#include "error/error.hpp"
#include "error/format.hpp"

namespace quarn {
namespace {

// Every variant: its fixed ordinal and display text (its Python form: python_error_mapping_test.cpp).
TEST(Error, EveryVariantOrdinalAndDisplay) {
    struct Case {
        Error error;
        int ordinal;
        const char* display;
    };
    const Case cases[] = {
        {Error::io_message(IoErrorKind::Other, "m"), 0, "I/O error: m"},
        {Error::invalid_magic({110, 43, 49, 0}), 1, "invalid NIfTI magic: expected 'n+1' or 'ni1', got [110, 43, 49, 0]"},
        {Error::invalid_magic({31, 139, 8, 0}), 1, "invalid NIfTI magic: expected 'n+1' or 'ni1', got [31, 139, 8, 0]"},
        {Error::unsupported_data_type(128), 2, "unsupported data type code: 128"},
        {Error::unsupported_data_type(static_cast<std::int16_t>(-1)), 2, "unsupported data type code: -1"},
        {Error::invalid_dimensions("dimension 2 is zero"), 3, "invalid dimensions: dimension 2 is zero"},
        {Error::data_type_mismatch("i16", "f64"), 4, "data type mismatch: expected i16, got f64"},
        {Error::invalid_affine("m"), 5, "invalid affine matrix: m"},
        {Error::decompression_failed("m"), 6, "decompression failed: m"},
        {Error::shape_mismatch("m"), 7, "shape mismatch: m"},
        {Error::invalid_crop_region("m"), 8, "invalid crop region: m"},
        {Error::allocation_failed("m"), 9, "memory allocation failed: m"},
        {Error::invalid_file_format("m"), 10, "invalid file format: m"},
        {Error::transform_failed("crop", "m"), 11, "transform error: crop failed: m"},
        {Error::configuration("m"), 12, "configuration error: m"},
        {Error::iteration_exhausted("m"), 13, "iteration exhausted: m"},
        {Error::invalid_orientation("m"), 14, "invalid orientation: m"},
        {Error::array_not_contiguous("m"), 15, "array not contiguous: m"},
    };
    // Pins the last kind at ordinal 15, so the table is expected to run from 0 through 15; a
    // reordering that moves ArrayNotContiguous breaks the build here instead of leaving the table
    // stale.
    static_assert(static_cast<int>(ErrorKind::ArrayNotContiguous) == 15);
    for (const auto& c : cases) {
        // Every case in the loop fails at the same source line, so the expected text labels each
        // failure with its case.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.ordinal);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

TEST(Error, OsErrorText) {
    // ENOENT is expected to map to NotFound and to show the system's text followed by its number,
    // here "(os error 2)".
    const auto e = Error::io_errno(ENOENT);
    EXPECT_EQ(e.io().kind, IoErrorKind::NotFound);
    EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
    // An error built from a kind alone shows a fixed text for that kind, with no number.
    EXPECT_EQ(Error::io(IoError::of_kind(IoErrorKind::UnexpectedEof)).display(), "I/O error: unexpected end of file");
}

// naming_file gives an OS error the file it failed on; anything else, and an error that names a file already,
// passes as it is. The file follows the text, and text_before_file leaves it out (Python shows it as filename).
TEST(Error, NamingFile) {
    // An os_errno of 0 and an empty path mark an error that names no file even after naming_file.
    struct Case {
        const char* what;
        Error error;
        int os_errno;
        const char* path;     // after naming_file(error, "new.nii")
        const char* display;  // the same
        const char* display_before_file;
    };
    const Case cases[] = {
        {"an OS error without a file", Error::io_errno(ENOENT), ENOENT, "new.nii",
         "I/O error: No such file or directory (os error 2): new.nii", "I/O error: No such file or directory (os error 2)"},
        {"an OS error about another file", Error::io_errno_at(EISDIR, "dir"), EISDIR, "dir",
         "I/O error: Is a directory (os error 21): dir", "I/O error: Is a directory (os error 21)"},
        {"an OS error with a message of ours", Error::io(IoError::about_file(EEXIST, "taken", "")), EEXIST, "new.nii",
         "I/O error: taken: new.nii", "I/O error: taken"},
        {"an I/O error without a number", Error::io_message(IoErrorKind::UnexpectedEof, "file truncated"), 0, "",
         "I/O error: file truncated", "I/O error: file truncated"},
        {"another kind", Error::invalid_dimensions("m"), 0, "", "invalid dimensions: m", "invalid dimensions: m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case passes "new.nii". The second case already names "dir" and keeps it. The third
        // case has an empty path, so it takes the new file but keeps its own text "taken" instead
        // of the system's text.
        const Error named = naming_file(c.error, "new.nii");
        EXPECT_EQ(named.kind(), c.error.kind());
        // Errors that are not I/O errors still answer io(), with number 0 and an empty path, so
        // the two checks can run on every case.
        EXPECT_EQ(named.io().os_errno, c.os_errno);
        EXPECT_EQ(named.io().path, c.path);
        EXPECT_EQ(named.display(), c.display);
        EXPECT_EQ(named.display_before_file(), c.display_before_file);
    }
}

// A load's error names its file: an OS error as naming_file names it, a failed allocation in its text (a MemoryError
// has no filename), once; anything else passes as it is.
TEST(Error, NamingLoadedFile) {
    // Each case records the kind expected after naming, to show that naming never changes the
    // kind.
    const struct {
        const char* what;
        Error error;
        ErrorKind kind;
        const char* display;  // after naming_loaded_file(error, "v.nii")
    } cases[] = {
        {"a failed allocation", Error::allocation_failed("cannot allocate 8 bytes"), ErrorKind::AllocationFailed,
         "memory allocation failed: loading v.nii: cannot allocate 8 bytes"},
        {"one that names the file", Error::allocation_failed("queueing the patch of v.nii"),
         ErrorKind::AllocationFailed, "memory allocation failed: queueing the patch of v.nii"},
        {"an OS error without a file", Error::io_errno(EIO), ErrorKind::Io,
         "I/O error: Input/output error (os error 5): v.nii"},
        {"another kind", Error::invalid_dimensions("m"), ErrorKind::InvalidDimensions, "invalid dimensions: m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed allocation gets "loading v.nii: " before its message. The second case shows
        // that a message already containing "v.nii" is left as it is, so the file appears once.
        const Error named = naming_loaded_file(c.error, "v.nii");
        EXPECT_EQ(named.kind(), c.kind);
        EXPECT_EQ(named.display(), c.display);
    }
}

// A failure wrapped in a message of ours on its way up keeps an OS error's number and file.
TEST(Error, ExplainingAnIoErrorKeepsItsNumberAndFile) {
    // io_explaining puts its text before the wrapped error's message and carries over ENOSPC and
    // "o.nii". The display is therefore the text, then the system's message, then the number, then
    // the file.
    const Error full = Error::io_explaining(IoErrorKind::Other, "finish failed: ", Error::io_errno_at(ENOSPC, "o.nii"));
    EXPECT_EQ(full.io().os_errno, ENOSPC);
    EXPECT_EQ(full.io().path, "o.nii");
    EXPECT_EQ(full.display(), "I/O error: finish failed: No space left on device (os error 28): o.nii");
    EXPECT_EQ(full.display_before_file(), "I/O error: finish failed: No space left on device (os error 28)");

    // With no path on the wrapped error, there is no ": file" suffix.
    const Error numbered = Error::io_explaining(IoErrorKind::Other, "x: ", Error::io_errno(EIO));
    EXPECT_EQ(numbered.io().os_errno, EIO);
    EXPECT_EQ(numbered.display(), "I/O error: x: Input/output error (os error 5)");

    // A wrapped error without a number leaves os_errno at 0.
    const Error plain = Error::io_explaining(IoErrorKind::Other, "x: ", Error::io_message(IoErrorKind::Other, "m"));
    EXPECT_EQ(plain.io().os_errno, 0);
    EXPECT_EQ(plain.display(), "I/O error: x: m");
    // A wrapped error of another kind gives only its message "m", not its kind's prefix.
    EXPECT_EQ(Error::io_explaining(IoErrorKind::Other, "x: ", Error::invalid_dimensions("m")).display(),
              "I/O error: x: m");
}

TEST(Error, ShapeErrors) {
    struct Case {
        ShapeErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {ShapeErrorKind::IncompatibleShape, "ShapeError/IncompatibleShape: incompatible shapes"},
        {ShapeErrorKind::IncompatibleLayout, "ShapeError/IncompatibleLayout: incompatible memory layout"},
        {ShapeErrorKind::RangeLimited, "ShapeError/RangeLimited: the shape does not fit in type limits"},
        {ShapeErrorKind::OutOfBounds, "ShapeError/OutOfBounds: out of bounds indexing"},
        {ShapeErrorKind::Unsupported, "ShapeError/Unsupported: unsupported operation"},
        {ShapeErrorKind::Overflow, "ShapeError/Overflow: arithmetic overflow"},
    };
    for (const auto& c : cases) {
        // Every shape error kind becomes InvalidDimensions. Its message is "ShapeError/", then the
        // kind's name, then a colon and a fixed description.
        const Error e = shape_error_to_invalid_dimensions(c.kind);
        EXPECT_EQ(e.kind(), ErrorKind::InvalidDimensions);
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(Format, ShortestPlainFloats) {
    struct Case { double v; const char* text; };
    // Each value prints in the fewest digits that still identify it, without an exponent. For
    // example, 1.5e-7 becomes "0.00000015" and 1e23 becomes 1 followed by 23 zeros. The sign of
    // -0.0 is kept.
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
    // 5e-324 is the smallest positive subnormal double; written out it is 323 zeros after the
    // point, then a 5.
    const std::string tiny = format_float(5e-324);
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
    // Parsing the text back must give the same double, so the long form loses nothing.
    EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), 5e-324);
    // Single precision takes its own shortest digits, not double's.
    EXPECT_EQ(format_float(0.1f), "0.1");
    // The largest float's shortest digits are 3.4028235, padded with zeros to 39 digits.
    EXPECT_EQ(format_float(3.4028235e38f), "340282350000000000000000000000000000000");
    // The shortest float digits are 16145515, so the last digit becomes a padding zero rather than
    // the stored 2.
    EXPECT_EQ(format_float(-161455152.0f), "-161455150");
    EXPECT_EQ(format_float(90962329600.0f), "90962330000");
    EXPECT_EQ(format_float(352.5f), "352.5");
}

TEST(Format, ListsAndTemplates) {
    const std::vector<std::int64_t> dims{64, 64, 64};
    EXPECT_EQ(format_list(dims), "[64, 64, 64]");
    EXPECT_EQ(format_list(std::vector<std::int64_t>{}), "[]");
    // Each {} takes the next argument in order; the double 0.5 prints as "0.5".
    EXPECT_EQ(format("dimension {} is {}", 2, "zero"), "dimension 2 is zero");
    EXPECT_EQ(format("pixdim[{}] = {}", 1, 0.5), "pixdim[1] = 0.5");
    // A template with no {} and no arguments comes back unchanged.
    EXPECT_EQ(format("no args"), "no args");
}

TEST(Saturate, FloatToInteger) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN becomes 0 instead of being left undefined, as a plain conversion would be.
    EXPECT_EQ(saturate_round<std::uint8_t>(nan), 0);
    // Rounding goes half away from zero, so 255.5 becomes 256 and then clamps to 255. Likewise 2.5
    // gives 3 and -2.5 gives -3.
    EXPECT_EQ(saturate_round<std::uint8_t>(255.5), 255);
    EXPECT_EQ(saturate_round<std::uint8_t>(-3.0), 0);
    EXPECT_EQ(saturate_round<std::uint8_t>(2.5), 3);
    EXPECT_EQ(saturate_round<std::int16_t>(-2.5), -3);
    // Values past a bound clamp to that bound, and infinities do the same.
    EXPECT_EQ(saturate_round<std::int16_t>(40000.0), 32767);
    EXPECT_EQ(saturate_round<std::int16_t>(-inf), -32768);
    // 9.3e18 is above the int64 maximum of about 9.22e18, so it clamps. Converting it directly
    // would be undefined.
    EXPECT_EQ(saturate_round<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturate_round<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturate_round<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_round<std::uint64_t>(inf), std::numeric_limits<std::uint64_t>::max());
    // 2^32 is one above the uint32 maximum, so it clamps to 4294967295.
    EXPECT_EQ(saturate_round<std::uint32_t>(4294967295.4f), 4294967295u);  // float rounds to 2^32
    // saturate_cast truncates toward zero instead of rounding. -2^31 is exact and in range, so it
    // converts as it is.
    EXPECT_EQ(saturate_cast<std::int32_t>(-2147483648.0), std::numeric_limits<std::int32_t>::min());
    // The largest values below each bound convert exactly; the bounds themselves saturate.
    EXPECT_EQ(saturate_cast<std::int64_t>(9223372036854774784.0), std::int64_t{9223372036854774784});
    // 2^63 is the first double past the int64 maximum, so it clamps rather than wrapping.
    EXPECT_EQ(saturate_cast<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    // 2^64 - 2048 is the largest double below 2^64.
    EXPECT_EQ(saturate_cast<std::uint64_t>(18446744073709549568.0), std::uint64_t{18446744073709549568u});
    EXPECT_EQ(saturate_cast<std::int8_t>(127.99), 127);
    EXPECT_EQ(saturate_cast<std::int8_t>(-128.99), -128);
    // -0.99 truncates to 0, which is in range, so an unsigned type takes it without clamping.
    EXPECT_EQ(saturate_cast<std::uint16_t>(-0.99f), 0);
    // NaN becomes 0 here too, and a float argument follows the same rule as a double.
    EXPECT_EQ(saturate_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace quarn
