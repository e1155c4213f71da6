// args.hpp - the wrapper protocol's argument layer: signature matching, converters, borrows, lock release, validators.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "python/interrupts.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

// ---- Signature matching ----------------------------------------------------------------------

// What leaving a parameter out means.
enum class Default : std::uint8_t {
    Required,  // no default: the call must give it
    None,      // "=None": omitted and None mean the same
    Value,     // another default ("copy=True"): None is an argument like any other
};

struct Param {
    const char* name;
    Default fallback = Default::Required;
};

// The most parameters any signature has (seven, as in load_cropped_to_torch), with room for one more.
inline constexpr std::size_t kMaxParams = 8;

// Every parameter may be passed by position or by keyword (no positional-only or keyword-only ones).
struct Signature {
    const char* full_name;  // "load()" for functions, "NiftiImage.to_numpy()" for methods
    std::span<const Param> params;

    // Declarations (declare.hpp) check the count during compilation.
    constexpr Signature(const char* name, std::span<const Param> parameters) : full_name(name), params(parameters) {}
};

// Matches a vectorcall (positional array plus keyword-name tuple) against the signature and fills
// `out` (size == params.size(); nullptr for an omitted parameter). Raises the TypeError of a
// mismatch and returns false.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);
// The same for a tuple-and-dict call (constructors).
bool match_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Converters ------------------------------------------------------------------------------
// Each extract_* raises its own exception and returns false; `argument` then puts the parameter's
// name in front of a TypeError (and only of a TypeError), so nested items are prefixed once.

inline bool argument(const char* name, bool converted) {
    if (!converted) prefix_type_error(name);
    return converted;
}

// UTF-8 text of a str; the view lives as long as the caller's reference to the object.
bool extract_text(PyObject* object, std::string_view& out);
// The same copied, for names used after the call's arguments may be gone (with the lock released).
bool extract_owned_text(PyObject* object, std::string& out);
// Every path argument: a str or an os.PathLike giving one (pathlib.Path), as the bytes Python's own file
// functions open (os.fsencode: the file-system encoding with surrogate escapes), so a name that is not UTF-8
// as os.listdir spells it opens. Bytes, and path-likes that give bytes, are refused like any other non-text
// object. Messages quoting these bytes are raised by `raise`, which decodes them back the same way.
// A NUL in the path is refused here, as open() refuses it, since the system would act on the name cut there:
// ValueError "{function}: file path cannot contain null bytes", with the entry point's name ("save" for
// NiftiImage.save, "FastLoader" for its constructor). A declared parameter is handed that name by the call.
bool extract_path(PyObject* object, std::string& out, std::string_view function);
// A file the call writes at: as extract_path, and an empty one is refused too, ValueError "{function}: file path
// cannot be empty", as NiftiImage.save refuses it.
bool extract_output_path(PyObject* object, std::string& out, std::string_view function);
// A sequence of paths (not a str), each as extract_path.
bool extract_paths(PyObject* object, std::vector<std::string>& out, std::string_view function);
// A path the system made (a default output name) as the str os.fsdecode gives for its bytes, which
// os.fsencode and so every file function turns back into the same bytes.
PyObject* path_object(std::string_view path);
bool extract_f64(PyObject* object, double& out);
// The nearest single-precision value.
bool extract_f32(PyObject* object, float& out);
bool extract_u64(PyObject* object, std::uint64_t& out);
// 8-, 16- and 32-bit targets: OverflowError "out of range integral type conversion attempted".
bool extract_u32(PyObject* object, std::uint32_t& out);
bool extract_u16(PyObject* object, std::uint16_t& out);
bool extract_u8(PyObject* object, std::uint8_t& out);
// True, False and NumPy booleans.
bool extract_bool(PyObject* object, bool& out);

// Any sequence except str; each item by `item` (a bool(PyObject*, T&) converter).
template <class T, class ItemConverter>
bool extract_list(PyObject* object, std::vector<T>& out, ItemConverter item);
// A sequence of exactly out.size() items; ValueError "expected a sequence of length {} (got {})".
template <class T, std::size_t N, class ItemConverter>
bool extract_group(PyObject* object, std::array<T, N>& out, ItemConverter item);
// A tuple of exactly N items; ValueError "expected tuple of length {}, but got tuple of length {}".
template <class T, std::size_t N, class ItemConverter>
bool extract_tuple(PyObject* object, std::array<T, N>& out, ItemConverter item);

// The argument shapes several areas share: three single-precision numbers (a spacing), three sizes
// (a shape), and a list of sizes (a shape of any rank, axis numbers).
bool extract_three_f32(PyObject* object, std::array<float, 3>& out);
bool extract_three_u64(PyObject* object, std::array<std::uint64_t, 3>& out);
bool extract_u64_list(PyObject* object, std::vector<std::uint64_t>& out);

using Matrix4f = std::array<std::array<float, 4>, 4>;
// Four sequences of four numbers, each narrowed to single precision.
bool extract_matrix4_f32(PyObject* object, Matrix4f& out);

// Shared pieces of the sequence converters.
bool refuse_str_as_list(PyObject* object);
PyObject* sequence_items(PyObject* object);  // new reference to a list or tuple, or nullptr with TypeError
bool check_group_length(Py_ssize_t expected, Py_ssize_t actual);

template <class T, class ItemConverter>
bool extract_list(PyObject* object, std::vector<T>& out, ItemConverter item) {
    if (!refuse_str_as_list(object)) return false;
    PyObject* items = sequence_items(object);
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        T value{};
        ok = item(PySequence_Fast_GET_ITEM(items, i), value);
        if (ok) out.push_back(value);
    }
    Py_DECREF(items);
    return ok;
}

template <class T, std::size_t N, class ItemConverter>
bool extract_group(PyObject* object, std::array<T, N>& out, ItemConverter item) {
    if (!refuse_str_as_list(object)) return false;
    PyObject* items = sequence_items(object);
    if (!items) return false;
    bool ok = check_group_length(static_cast<Py_ssize_t>(N), PySequence_Fast_GET_SIZE(items));
    for (std::size_t i = 0; i < N && ok; ++i) ok = item(PySequence_Fast_GET_ITEM(items, i), out[i]);
    Py_DECREF(items);
    return ok;
}

template <class T, std::size_t N, class ItemConverter>
bool extract_tuple(PyObject* object, std::array<T, N>& out, ItemConverter item) {
    if (!PyTuple_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'tuple'", Py_TYPE(object)->tp_name);
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    if (n != static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                     static_cast<Py_ssize_t>(N), n);
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!item(PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i)), out[i])) return false;
    }
    return true;
}

// ---- Receiver borrows ------------------------------------------------------------------------

// 0 = free, n = n shared borrows, all ones = one exclusive borrow.
class BorrowFlag {
public:
    bool try_shared() {
        std::size_t seen = state_.load(std::memory_order_relaxed);
        do {
            if (seen == kExclusive) return false;
        } while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() {
        std::size_t expected = 0;
        return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::size_t kExclusive = ~std::size_t{0};
    std::atomic<std::size_t> state_{0};
};

// A shared borrow held until destruction; acquiring fails with RuntimeError "Already mutably borrowed".
class SharedBorrow {
public:
    SharedBorrow() = default;
    ~SharedBorrow() {
        if (flag_) flag_->release_shared();
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    // Returns false with the RuntimeError set.
    bool acquire(BorrowFlag& flag);

private:
    BorrowFlag* flag_ = nullptr;
};

// The one exclusive borrow; `ok()` false means RuntimeError "Already borrowed" is set.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow() {
        if (flag_) flag_->release_exclusive();
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    bool ok() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_ = nullptr;
};

// ---- Releasing the interpreter lock ----------------------------------------------------------

// Takes the interpreter lock back. At interpreter exit CPython ends a daemon thread in here by a forced
// unwind (pthread_exit), so nothing on this path is noexcept and t_lock_lost stays set for the frames it
// unwinds.
inline void reacquire_gil(PyThreadState* state) {
    t_lock_lost = true;
    PyEval_RestoreThread(state);
    t_lock_lost = false;
}

// Runs `work` with the interpreter lock released; `work` must not touch Python objects. The lock is taken
// back outside any destructor: a forced unwind out of a destructor, or while another exception is in
// flight, would end the process. Where a signal handler that the work's interrupted waits ran raised
// (KeyboardInterrupt), its exception is set when this returns, whatever `work` returned: the entry point
// raises it (the raising helpers keep it, and Entry drops a result made meanwhile).
template <class Work>
auto without_gil(Work&& work) {
    ReleasedLock released;
    std::optional<decltype(work())> result;
    const ReleaseRecorded recorded(&released);
    released.state = PyEval_SaveThread();
    try {
        result.emplace(work());
    } catch (...) {
        reacquire_gil(released.state);
        throw;
    }
    reacquire_gil(released.state);
    return std::move(*result);
}

// Runs `work` with the interpreter lock released where no signal handler may run meanwhile: in a tp_dealloc, which has
// no way to raise what a handler raises, so the core's interrupted waits ask nothing of Python. Other threads run
// while it waits, as they do while Thread.join waits.
template <class Work>
void without_gil_or_signal_handlers(Work&& work) {
    const ReleaseRecorded recorded(nullptr);
    PyThreadState* const state = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        reacquire_gil(state);
        throw;
    }
    reacquire_gil(state);
}

// ---- Shared validators -----------------------------------------------------------------------

// Exactly three sizes, none zero.
std::optional<std::array<std::uint64_t, 3>> validate_patch_size(const std::vector<std::uint64_t>& sizes);
// Each of the three spacings positive and finite.
bool validate_target_spacing(const std::array<float, 3>& spacing);
// Path checks of a loading ("load"/"read" in the name) or saving ("save"/"write") operation. A failed status call
// on the file (or parent) raises FileNotFoundError "{operation}: file not found: {path}" (or "parent directory does
// not exist") when the name is missing, and otherwise the OSError subclass of its errno, "{operation}: cannot access
// {path}: {description}" (PermissionError for EACCES); each carries the errno and the file as `filename`, as open()
// would set them. An interrupted status call is asked again unless a signal handler raises, as os.stat is.
std::optional<std::string> validate_file_path(std::string_view path, std::string_view operation);
// The converter of a path argument checked on reading: the path, then validate_file_path for `operation`.
inline constexpr auto file_path_of(std::string_view operation) {
    return [operation](PyObject* object, std::string& out) {
        std::string text;
        if (!extract_path(object, text, operation)) return false;
        std::optional<std::string> checked = validate_file_path(text, operation);
        if (checked) out = std::move(*checked);
        return checked.has_value();
    };
}

}  // namespace quarn::python
