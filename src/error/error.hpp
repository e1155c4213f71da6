// error.hpp - the one error type of the system, its display texts, and Result<T>.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn {

// Order is the variant's ordinal; it never changes.
enum class ErrorKind : std::uint8_t {
    Io,
    InvalidMagic,
    UnsupportedDataType,
    InvalidDimensions,
    DataTypeMismatch,
    InvalidAffine,
    DecompressionFailed,
    ShapeMismatch,
    InvalidCropRegion,
    AllocationFailed,
    InvalidFileFormat,
    TransformFailed,
    ConfigurationError,
    IterationExhausted,
    InvalidOrientation,
    ArrayNotContiguous,
};

// An I/O failure: an OS error number, a kind with a message, or a kind alone.
// The kind only steers the program's own logic; it is never shown when a message is present.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    Unsupported,
    OutOfMemory,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_errno = 0;     // non-zero: an OS error number, shown as "{} (os error {})" when there is no message
    std::string message;  // empty with os_errno == 0: the kind's standard description
    std::string path;     // the file the error is about, where it names one (shown after the text)

    static IoError from_errno(int err);
    // An OS error number explained by a message of our own, about the file at `path`.
    static IoError about_file(int err, std::string message, std::string path);
    static IoError with_message(IoErrorKind kind, std::string message);
    static IoError of_kind(IoErrorKind kind);
    // The message, else the OS error's text, else the kind's description; then ": {path}" when it names a file.
    std::string text() const;
    // The text without the file it names (Python shows that one as the OSError's `filename`).
    std::string text_before_file() const;
};

class Error;
// `error` about the file at `path`: an OS error that names no file yet gets that one (any other error passes as it
// is), so Python raises it as open() would, with `filename` set.
Error naming_file(Error error, const std::string& path);
// `error` of a load of the file at `path`: an OS error as naming_file gives it, and a failed allocation says which file
// it was loading ("loading {path}: {what}"), as MemoryError has no `filename`. Any other error passes as it is.
Error naming_loaded_file(Error error, const std::string& path);

// The kinds of failed n-d array shape checks, in their fixed order.
enum class ShapeErrorKind : std::uint8_t {
    IncompatibleShape,
    IncompatibleLayout,
    RangeLimited,
    OutOfBounds,
    Unsupported,
    Overflow,
};

class Error {
public:
    ErrorKind kind() const { return kind_; }

    // Payload accessors; only meaningful for the matching kind.
    const std::string& message() const { return message_; }
    const IoError& io() const { return io_; }
    const std::array<std::uint8_t, 4>& magic() const { return magic_; }
    std::int16_t datatype_code() const { return code_; }
    const char* expected() const { return first_; }
    const char* actual() const { return second_; }
    const char* operation() const { return first_; }

    static Error io(IoError e);
    static Error io_errno(int err) { return io(IoError::from_errno(err)); }
    // A failed system call on the file at `path`: Python sees the errno's OSError subclass with that filename.
    static Error io_errno_at(int err, std::string path) { return io(IoError::about_file(err, {}, std::move(path))); }
    static Error io_message(IoErrorKind kind, std::string msg) {
        return io(IoError::with_message(kind, std::move(msg)));
    }
    // An I/O error of `kind` reading "{lead}{the text of cause}" (without the file cause names); an OS error keeps
    // its number and its file, so a failure wrapped on its way up still reaches Python as open() would raise it.
    static Error io_explaining(IoErrorKind kind, std::string_view lead, const Error& cause);
    static Error invalid_magic(std::array<std::uint8_t, 4> bytes);
    static Error unsupported_data_type(std::int16_t code);
    static Error data_type_mismatch(const char* expected, const char* actual);
    static Error transform_failed(const char* operation, std::string msg);
    // Every variant whose payload is a single message.
    static Error with_message(ErrorKind kind, std::string msg);

    static Error invalid_dimensions(std::string m) { return with_message(ErrorKind::InvalidDimensions, std::move(m)); }
    static Error invalid_affine(std::string m) { return with_message(ErrorKind::InvalidAffine, std::move(m)); }
    static Error decompression_failed(std::string m) { return with_message(ErrorKind::DecompressionFailed, std::move(m)); }
    static Error shape_mismatch(std::string m) { return with_message(ErrorKind::ShapeMismatch, std::move(m)); }
    static Error invalid_crop_region(std::string m) { return with_message(ErrorKind::InvalidCropRegion, std::move(m)); }
    static Error allocation_failed(std::string m) { return with_message(ErrorKind::AllocationFailed, std::move(m)); }
    static Error invalid_file_format(std::string m) { return with_message(ErrorKind::InvalidFileFormat, std::move(m)); }
    static Error configuration(std::string m) { return with_message(ErrorKind::ConfigurationError, std::move(m)); }
    static Error iteration_exhausted(std::string m) { return with_message(ErrorKind::IterationExhausted, std::move(m)); }
    static Error invalid_orientation(std::string m) { return with_message(ErrorKind::InvalidOrientation, std::move(m)); }
    static Error array_not_contiguous(std::string m) { return with_message(ErrorKind::ArrayNotContiguous, std::move(m)); }

    // The display text, e.g. "invalid dimensions: dimension 2 is zero".
    std::string display() const;
    // The display text without the file an I/O error names, which Python shows as the OSError's `filename`.
    std::string display_before_file() const;
    // The payload's own text without the display prefix ("dimension 2 is zero").
    std::string detail() const;

private:
    explicit Error(ErrorKind k) : kind_(k) {}
    ErrorKind kind_;
    std::string message_;
    IoError io_;
    std::array<std::uint8_t, 4> magic_{};
    std::int16_t code_ = 0;
    const char* first_ = "";
    const char* second_ = "";
};

// "ShapeError/{kind}: {description}" as InvalidDimensions.
Error shape_error_to_invalid_dimensions(ShapeErrorKind kind);

// A value or an Error. Kept minimal: the core returns these and never throws across an API.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }

    Error& error() & { return *e_; }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace quarn

#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define QUARN_TRY_STATUS(expr)                                         \
    do {                                                               \
        auto&& quarn_try_r_ = (expr);                                  \
        if (!quarn_try_r_.ok()) return std::move(quarn_try_r_).error(); \
    } while (0)

// Declares `lhs` from a successful Result, or returns its error.
#define QUARN_TRY(lhs, expr) QUARN_TRY_IMPL(QUARN_CONCAT(quarn_try_, __LINE__), lhs, expr)
#define QUARN_TRY_IMPL(tmp, lhs, expr)                 \
    auto tmp = (expr);                                 \
    if (!tmp.ok()) return std::move(tmp).error();      \
    lhs = std::move(tmp).value()

// Returns an error unless a condition holds; keeps a check to one line.
#define QUARN_CHECK(cond, error_expr)         \
    do {                                      \
        if (!(cond)) return (error_expr);     \
    } while (0)
