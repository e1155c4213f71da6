// args.cpp - signature matching, argument converters, borrow refusals and the shared validators.
#include "python/args.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "error/format.hpp"
#include "platform/file_descriptor.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

std::size_t count_required(const Signature& signature) {
    std::size_t n = 0;
    for (const Param& p : signature.params) n += p.fallback == Default::Required ? 1 : 0;
    return n;
}

void raise_too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t max = signature.params.size();
    const std::size_t min = count_required(signature);
    const char* verb = given == 1 ? "was" : "were";
    if (min == max) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", signature.full_name, max,
                     given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     signature.full_name, min, max, given, verb);
    }
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) out += ",";
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += format("'{}'", names[i]);
    }
    return out;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
    const auto& params = signature.params;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = nullptr;
    if (nargs > nparams) {
        raise_too_many_positional(signature, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t key_len = 0;
        const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_len);
        if (!key_text) return false;
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (std::strlen(params[i].name) == static_cast<std::size_t>(key_len) &&
                std::memcmp(params[i].name, key_text, static_cast<std::size_t>(key_len)) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.full_name, key);
            return false;
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.full_name,
                         params[found].name);
            return false;
        }
        out[found] = args[nargs + k];
    }

    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (params[i].fallback == Default::Required && !out[i]) missing.push_back(params[i].name);
    }
    if (!missing.empty()) {
        const std::string names = quoted_name_list(missing);
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", signature.full_name,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

bool match_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    // Lay the call out as a vectorcall: positional items, then keyword values named by a tuple.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> values(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    PyRef names;
    if (nkw > 0) {
        names = PyRef::steal(PyTuple_New(nkw));
        if (!names) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.get(), k, key);
            values[static_cast<std::size_t>(nargs + k)] = value;
            ++k;
        }
    }
    return match_arguments(signature, values.data(), nargs, names.get(), out);
}

namespace {

bool refuse_as_text(PyObject* object) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(object)->tp_name);
    return false;
}

}  // namespace

bool extract_text(PyObject* object, std::string_view& out) {
    if (!PyUnicode_Check(object)) return refuse_as_text(object);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);  // UnicodeEncodeError for lone surrogates
    if (!text) return false;
    out = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

bool extract_owned_text(PyObject* object, std::string& out) {
    std::string_view text;
    if (!extract_text(object, text)) return false;
    out = std::string(text);
    return true;
}

namespace {

// The bytes Python's own file functions would pass for `text` (os.fsencode): the file-system encoding with
// its error handler, so a name os.listdir gave with surrogate escapes names the same file again.
bool encode_file_name(PyObject* text, std::string& out) {
    PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text));  // UnicodeEncodeError as open() raises it
    if (!encoded) return false;
    out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

}  // namespace

namespace {

// The bytes of a str or of what an os.PathLike gives.
bool encode_path(PyObject* object, std::string& out) {
    if (PyUnicode_Check(object)) return encode_file_name(object, out);
    if (PyBytes_Check(object)) return refuse_as_text(object);
    // Looked up on the type, as os.fspath does; an object without __fspath__ gets the text refusal.
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__"))
        return refuse_as_text(object);
    PyRef text = PyRef::steal(PyOS_FSPath(object));  // an exception of __fspath__ itself passes on
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) return refuse_as_text(object);
    return encode_file_name(text.get(), out);
}

}  // namespace

bool extract_path(PyObject* object, std::string& out, std::string_view function) {
    if (!encode_path(object, out)) return false;
    // The C calls below would take the name as cut at the NUL: another file, or a folder they create.
    if (out.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, format("{}: file path cannot contain null bytes", function));
        return false;
    }
    return true;
}

bool extract_output_path(PyObject* object, std::string& out, std::string_view function) {
    if (!extract_path(object, out, function)) return false;
    // "" names no file: a writer would fail on it as on a folder, with no file to name.
    if (out.empty()) {
        raise(PyExc_ValueError, format("{}: file path cannot be empty", function));
        return false;
    }
    return true;
}

bool extract_paths(PyObject* object, std::vector<std::string>& out, std::string_view function) {
    return extract_list(object, out, [function](PyObject* item, std::string& path) {
        return extract_path(item, path, function);
    });
}

PyObject* path_object(std::string_view path) {
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

bool extract_f64(PyObject* object, double& out) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool extract_f32(PyObject* object, float& out) {
    double value = 0;
    if (!extract_f64(object, value)) return false;
    out = static_cast<float>(value);  // nearest single; out-of-range values become infinities
    return true;
}

bool extract_u64(PyObject* object, std::uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

namespace {

template <class T>
bool extract_narrow_unsigned(PyObject* object, T& out) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<T>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

}  // namespace

bool extract_u32(PyObject* object, std::uint32_t& out) { return extract_narrow_unsigned(object, out); }
bool extract_u16(PyObject* object, std::uint16_t& out) { return extract_narrow_unsigned(object, out); }
bool extract_u8(PyObject* object, std::uint8_t& out) { return extract_narrow_unsigned(object, out); }

bool extract_bool(PyObject* object, bool& out) {
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    // NumPy's bool scalar (named numpy.bool in NumPy 2, numpy.bool_ before).
    const char* type_name = Py_TYPE(object)->tp_name;
    if (std::strcmp(type_name, "numpy.bool") == 0 || std::strcmp(type_name, "numpy.bool_") == 0) {
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name);
    return false;
}

bool refuse_str_as_list(PyObject* object) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list");
        return false;
    }
    return true;
}

PyObject* sequence_items(PyObject* object) {
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return PySequence_Fast(object, "object cannot be converted to 'Sequence'");
}

bool check_group_length(Py_ssize_t expected, Py_ssize_t actual) {
    if (expected == actual) return true;
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zd (got %zd)", expected, actual);
    return false;
}

bool extract_matrix4_f32(PyObject* object, Matrix4f& out) {
    return extract_group(object, out, [](PyObject* row, std::array<float, 4>& values) {
        return extract_group(row, values, extract_f32);
    });
}

bool extract_three_f32(PyObject* object, std::array<float, 3>& out) { return extract_group(object, out, extract_f32); }
bool extract_three_u64(PyObject* object, std::array<std::uint64_t, 3>& out) {
    return extract_group(object, out, extract_u64);
}
bool extract_u64_list(PyObject* object, std::vector<std::uint64_t>& out) {
    return extract_list(object, out, extract_u64);
}

bool SharedBorrow::acquire(BorrowFlag& flag) {
    if (flag_) flag_->release_shared();
    flag_ = nullptr;
    if (!flag.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    flag_ = &flag;
    return true;
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) {
    if (flag.try_exclusive()) {
        flag_ = &flag;
    } else {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
}

std::optional<std::array<std::uint64_t, 3>> validate_patch_size(const std::vector<std::uint64_t>& sizes) {
    if (sizes.size() != 3) {
        raise(PyExc_ValueError, format("{} must be a 3-element sequence (got {})", "patch_size", sizes.size()));
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (sizes[i] == 0) {
            raise(PyExc_ValueError, format("{} dimension {} must be positive (got 0)", "patch_size", i));
            return std::nullopt;
        }
    }
    return std::array<std::uint64_t, 3>{sizes[0], sizes[1], sizes[2]};
}

bool validate_target_spacing(const std::array<float, 3>& spacing) {
    for (std::size_t i = 0; i < 3; ++i) {
        const float v = spacing[i];
        // NaN is not "not positive": it fails the finiteness test below, like +inf.
        if (v <= 0.0f) {
            raise(PyExc_ValueError, format("{} dimension {} must be positive (got {})", "target_spacing", i, v));
            return false;
        }
        if (!std::isfinite(v)) {
            raise(PyExc_ValueError, format("{} dimension {} must be finite (got {})", "target_spacing", i, v));
            return false;
        }
    }
    return true;
}

namespace {

// The path without its last component: nullopt when the path is a root or has no component,
// "" for a bare file name. "." components do not count as a last component.
std::optional<std::string> parent_of(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.empty() || path == "/") return std::nullopt;
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        // A leading "." is a component of its own ("./"); a "." after the first is skipped.
        if (last == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash + 1);
            if (path == "/") return std::nullopt;
            continue;
        }
        if (slash == std::string_view::npos) return std::string();
        std::string_view parent = path.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
        if (parent.empty()) return std::string("/");
        return std::string(parent);
    }
}

// Raises the failure of the status call on `path`, the file to read or the folder to save in. Only a name
// that is missing (or runs through a file) raises FileNotFoundError with the words `missing`: for any other
// number the file may well be there (a folder on the way the caller may not search, a loop of symbolic links,
// a name too long), so OSError picks the class of the number and the words say what happened.
void raise_failed_status(int err, std::string_view operation, const std::string& path, const std::string& missing) {
    if (err == ENOENT || err == ENOTDIR) {
        raise_os_error(err, PyExc_FileNotFoundError, missing, path);
        return;
    }
    raise_os_error(err, PyExc_OSError, format("{}: cannot access {}: {}", operation, path, os_error_description(err)),
                   path);
}

}  // namespace

std::optional<std::string> validate_file_path(std::string_view path, std::string_view operation) {
    if (path.empty()) {
        raise(PyExc_ValueError, format("{}: file path cannot be empty", operation));
        return std::nullopt;
    }
    if (path.find('\0') != std::string_view::npos) {
        raise(PyExc_ValueError, format("{}: file path cannot contain null bytes", operation));
        return std::nullopt;
    }
    std::string owned(path);
    const auto contains = [&](std::string_view word) { return operation.find(word) != std::string_view::npos; };
    if (contains("load") || contains("read")) {
        struct stat st {};
        if (asked_until_answered([&] { return ::stat(owned.c_str(), &st); }) != 0) {
            const int err = errno;  // before the message's allocation can change it
            raise_failed_status(err, operation, owned, format("{}: file not found: {}", operation, path));
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            raise(PyExc_ValueError, format("{}: path is not a file: {}", operation, path));
            return std::nullopt;
        }
    }
    if (contains("save") || contains("write")) {
        const std::optional<std::string> parent = parent_of(path);
        struct stat st {};
        if (parent && !parent->empty() && asked_until_answered([&] { return ::stat(parent->c_str(), &st); }) != 0) {
            const int err = errno;
            raise_failed_status(err, operation, *parent,
                                format("{}: parent directory does not exist: {}", operation, *parent));
            return std::nullopt;
        }
    }
    return owned;
}

}  // namespace quarn::python
