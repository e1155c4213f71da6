// error.cpp - the display and detail texts of errors.
#include "error/error.hpp"

#include "error/format.hpp"

#include <cerrno>

namespace quarn {

namespace {

// Maps each I/O kind to the standard description that IoError::text_before_file falls back on when
// there is neither a message nor an OS error number; the trailing return covers a value outside
// the enumerators.
const char* io_kind_description(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Other: return "other error";
    }
    return "other error";
}

// Folds an OS error number into the kind that the program's own logic steers by. EACCES and EPERM
// both become PermissionDenied, and any number not listed, 0 included, becomes Other; the number
// itself is kept separately in os_errno.
IoErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

// The display prefix of each kind around its detail text.
const char* display_template(ErrorKind kind) {
    // Each template has exactly one "{}", which display() fills with detail() and
    // display_before_file() fills with the I/O text minus its file; a value outside the
    // enumerators falls back to "{}", the bare detail.
    switch (kind) {
        case ErrorKind::Io: return "I/O error: {}";
        case ErrorKind::InvalidMagic: return "invalid NIfTI magic: expected 'n+1' or 'ni1', got {}";
        case ErrorKind::UnsupportedDataType: return "unsupported data type code: {}";
        case ErrorKind::InvalidDimensions: return "invalid dimensions: {}";
        case ErrorKind::DataTypeMismatch: return "data type mismatch: {}";
        case ErrorKind::InvalidAffine: return "invalid affine matrix: {}";
        case ErrorKind::DecompressionFailed: return "decompression failed: {}";
        case ErrorKind::ShapeMismatch: return "shape mismatch: {}";
        case ErrorKind::InvalidCropRegion: return "invalid crop region: {}";
        case ErrorKind::AllocationFailed: return "memory allocation failed: {}";
        case ErrorKind::InvalidFileFormat: return "invalid file format: {}";
        case ErrorKind::TransformFailed: return "transform error: {}";
        case ErrorKind::ConfigurationError: return "configuration error: {}";
        case ErrorKind::IterationExhausted: return "iteration exhausted: {}";
        case ErrorKind::InvalidOrientation: return "invalid orientation: {}";
        case ErrorKind::ArrayNotContiguous: return "array not contiguous: {}";
    }
    return "{}";
}

}  // namespace

// Keeps the number with no message or path, so text() shows os_error_text, the system description
// followed by "(os error N)".
IoError IoError::from_errno(int err) { return IoError{kind_of_errno(err), err, {}, {}}; }
// with_message and of_kind store errno 0, so text_before_file never consults the OS text for them.
IoError IoError::with_message(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message), {}}; }
IoError IoError::of_kind(IoErrorKind kind) { return IoError{kind, 0, {}, {}}; }
// The kind is derived from the number as in from_errno, but a non-empty message takes precedence
// over the OS text when shown.
IoError IoError::about_file(int err, std::string message, std::string path) {
    return IoError{kind_of_errno(err), err, std::move(message), std::move(path)};
}

// A non-empty message wins, then a non-zero OS number, then the kind's description; the path is
// never part of this text.
std::string IoError::text_before_file() const {
    if (!message.empty()) return message;
    if (os_errno != 0) return os_error_text(os_errno);
    return io_kind_description(kind);
}

// The path follows ": " only when non-empty, so message "cannot open" with path "a.nii" gives
// "cannot open: a.nii".
std::string IoError::text() const {
    if (!path.empty()) return format("{}: {}", text_before_file(), path);
    return text_before_file();
}

Error Error::io(IoError e) {
    Error out(ErrorKind::Io);
    out.io_ = std::move(e);
    return out;
}

// A non-I/O cause is flattened into a message-only I/O error with errno 0. An I/O cause keeps its
// errno and path, and the lead is glued without a separator to its text minus the path, so text()
// appends the path once. Lead "reading header: " over "cannot open" at "a.nii" gives "reading
// header: cannot open: a.nii".
Error Error::io_explaining(IoErrorKind kind, std::string_view lead, const Error& cause) {
    if (cause.kind() != ErrorKind::Io) return io_message(kind, format("{}{}", lead, cause.detail()));
    const IoError& io = cause.io();
    return Error::io(IoError{kind, io.os_errno, format("{}{}", lead, io.text_before_file()), io.path});
}

Error naming_file(Error error, const std::string& path) {
    // Only an I/O error with a non-zero OS number and no path yet takes `path`. Message-only I/O
    // errors, errors already naming a file and other kinds return unchanged, so a file named
    // deeper down is never overwritten.
    if (error.kind() != ErrorKind::Io || error.io().os_errno == 0 || !error.io().path.empty()) return error;
    IoError io = error.io();
    io.path = path;
    return Error::io(std::move(io));
}

Error naming_loaded_file(Error error, const std::string& path) {
    if (error.kind() != ErrorKind::AllocationFailed) return naming_file(std::move(error), path);
    // This is a substring test, so a message that mentions the path anywhere is left alone; it
    // also keeps a second wrap from producing "loading p: loading p: ...".
    if (error.message().find(path) != std::string::npos) return error;  // named already
    return Error::allocation_failed(format("loading {}: {}", path, error.message()));
}

// The four bytes are kept raw; detail() renders them as a bracketed decimal list such as "[0, 1,
// 2, 3]".
Error Error::invalid_magic(std::array<std::uint8_t, 4> bytes) {
    Error out(ErrorKind::InvalidMagic);
    out.magic_ = bytes;
    return out;
}

Error Error::unsupported_data_type(std::int16_t code) {
    Error out(ErrorKind::UnsupportedDataType);
    out.code_ = code;
    return out;
}

// Only the pointers are stored, so the strings must outlive the Error; string literals do.
Error Error::data_type_mismatch(const char* expected, const char* actual) {
    Error out(ErrorKind::DataTypeMismatch);
    out.first_ = expected;
    out.second_ = actual;
    return out;
}

// The operation shares first_ with expected(), so which accessor applies depends on the kind.
Error Error::transform_failed(const char* operation, std::string msg) {
    Error out(ErrorKind::TransformFailed);
    out.first_ = operation;
    out.message_ = std::move(msg);
    return out;
}

Error Error::with_message(ErrorKind kind, std::string msg) {
    Error out(kind);
    out.message_ = std::move(msg);
    return out;
}

// Five kinds build their text from typed payloads, and every other kind returns message_ as
// stored. For example, data_type_mismatch("float32", "int16") gives "expected float32, got int16",
// and transform_failed gives "{operation} failed: {message}".
std::string Error::detail() const {
    switch (kind_) {
        case ErrorKind::Io: return io_.text();
        case ErrorKind::InvalidMagic: return format_list(std::span<const std::uint8_t>(magic_));
        case ErrorKind::UnsupportedDataType: return std::to_string(code_);
        case ErrorKind::DataTypeMismatch: return format("expected {}, got {}", first_, second_);
        case ErrorKind::TransformFailed: return format("{} failed: {}", first_, message_);
        default: return message_;
    }
}

std::string Error::display() const { return format(display_template(kind_), detail()); }

std::string Error::display_before_file() const {
    // Only Io differs from display(). Its template gets the text without the path, so the file can
    // be reported separately.
    if (kind_ != ErrorKind::Io) return display();
    return format(display_template(kind_), io_.text_before_file());
}

Error shape_error_to_invalid_dimensions(ShapeErrorKind kind) {
    // Both tables are indexed by the enumerator's ordinal, so their entries must follow
    // ShapeErrorKind's order. For example, Overflow, ordinal 5, gives "ShapeError/Overflow:
    // arithmetic overflow".
    static constexpr const char* names[] = {"IncompatibleShape", "IncompatibleLayout", "RangeLimited",
                                            "OutOfBounds", "Unsupported", "Overflow"};
    static constexpr const char* descriptions[] = {
        "incompatible shapes", "incompatible memory layout", "the shape does not fit in type limits",
        "out of bounds indexing", "unsupported operation", "arithmetic overflow"};
    const auto i = static_cast<std::size_t>(kind);
    return Error::invalid_dimensions(format("ShapeError/{}: {}", names[i], descriptions[i]));
}

}  // namespace quarn
