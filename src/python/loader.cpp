// loader.cpp - the FastLoader and TrainingDataLoader classes and the aligned multi-image load functions.
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "error/format.hpp"
#include "loader/fast_loader.hpp"
#include "loader/multi_load.hpp"
#include "loader/training_loader.hpp"
#include "platform/parallel.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

using namespace std::chrono_literals;

// How long a wait on the loader's channel lasts before the waiting thread looks for signals (Ctrl-C).
constexpr auto kSignalCheckInterval = 50ms;

bool extract_paths(PyObject* object, std::vector<std::string>& out) {
    return extract_list(object, out, extract_owned_text);
}

// ============================================================================================
// FastLoader
// ============================================================================================

struct FastLoaderObject {
    PyObject_HEAD
    BorrowFlag borrow;
    std::unique_ptr<loader::FastLoader> loader;
    loader::PatchShape patch_shape;
    bool exhausted;
    unsigned long owner_thread;  // the creating thread: only it may use the object
};

FastLoaderObject* fast_loader_object(PyObject* object) { return reinterpret_cast<FastLoaderObject*>(object); }

// The object is used by the thread that made it; a loader is one consumer's stream.
bool on_owner_thread(FastLoaderObject* self) {
    if (self->owner_thread == PyThread_get_thread_ident()) return true;
    PyErr_SetString(PyExc_RuntimeError, "PyFastLoader is unsendable, but sent to another thread");
    return false;
}

constexpr Param kFastLoaderParams[] = {{"volumes"},
                                       {"patch_shape"},
                                       {"prefetch", Default::Value},
                                       {"workers", Default::None},
                                       {"shuffle", Default::Value},
                                       {"seed", Default::None},
                                       {"mgzip_threads", Default::Value}};
constexpr Signature kFastLoaderNew{"FastLoader.__new__()", kFastLoaderParams};

PyObject* fast_loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kFastLoaderNew, args, kwargs);
    loader::FastLoaderConfig config;
    std::uint64_t seed = 0;
    config.workers = std::max(worker_count(), 1u);
    if (!call.read(0, extract_paths, config.paths) || !call.read(1, extract_three_u64, config.patch_shape) ||
        !call.read(2, extract_u64, config.prefetch) || !call.read(3, extract_u64, config.workers) ||
        !call.read(4, extract_bool, config.shuffle) || !call.read(5, extract_u64, seed) ||
        !call.read(6, extract_u64, config.mgzip_threads))
        return nullptr;
    if (call.given(5)) config.seed = seed;

    const std::string context = "Failed to create FastLoader";
    if (Status valid = loader::validate_fast_loader_config(config); !valid.ok())
        return raise(PyExc_ValueError, format("{}: {}", context, valid.error().display()));
    Result<std::vector<std::uint64_t>> order = loader::volume_order(config.paths.size(), config.shuffle, config.seed);
    if (!order.ok()) return raise_error(std::move(order).error(), context);
    Result<std::unique_ptr<loader::FastLoader>> started = loader::FastLoader::start(config, std::move(order).value());
    if (!started.ok()) {
        const Error& error = started.error();
        // A worker the system would not start: those already running were stopped and joined.
        PyObject* exception = error.kind() == ErrorKind::AllocationFailed ? PyExc_MemoryError : PyExc_RuntimeError;
        return raise(exception, format("{}: {}", context, error.display()));
    }

    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;  // `started` shuts the workers down
    FastLoaderObject* self = fast_loader_object(object);
    new (&self->borrow) BorrowFlag();
    new (&self->loader) std::unique_ptr<loader::FastLoader>(std::move(started).value());
    self->patch_shape = config.patch_shape;
    self->exhausted = false;
    self->owner_thread = PyThread_get_thread_ident();
    return object;
}

PyObject* fast_loader_iter(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return nullptr;
    if (self->exhausted) {
        return raise(PyExc_RuntimeError,
                     "FastLoader is one-shot and already exhausted; create a new FastLoader for another epoch");
    }
    return Py_NewRef(object);
}

PyObject* fast_loader_next(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return nullptr;
    ExclusiveBorrow borrow(self->borrow);
    if (!borrow.ok()) return nullptr;
    if (self->exhausted) return nullptr;
    std::optional<loader::PatchResult> item;
    for (;;) {
        const ReceiveStatus status = without_gil([&] { return self->loader->next(item, kSignalCheckInterval); });
        if (status == ReceiveStatus::Item) break;
        if (status == ReceiveStatus::Closed) {
            self->exhausted = true;
            return nullptr;
        }
        // Nothing yet: let a pending Ctrl-C (or another signal handler's exception) through.
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    if (!item->ok()) return raise(PyExc_OSError, item->error().display());
    return wrap_image(std::move(*item).value());
}

Py_ssize_t fast_loader_len(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return -1;
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return -1;
    return static_cast<Py_ssize_t>(self->loader->num_volumes());  // a list that long fits in memory, so in Py_ssize_t
}

PyObject* fast_loader_patch_shape(PyObject* object, void*) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return nullptr;
    return new_list(self->patch_shape, PyLong_FromUnsignedLongLong);
}

PyGetSetDef fast_loader_properties[] = {
    {"patch_shape", Entry<&fast_loader_patch_shape>::call, nullptr, "Patch extents along axes 0, 1, 2.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kFastLoaderDoc[] = QUARN_DOC(
    "FastLoader(volumes, patch_shape, prefetch=16, workers=None, shuffle=True, seed=None, mgzip_threads=0)",
    "One-shot streaming loader over a set of volumes.\n"
    "\n"
    "The loader drains a background worker channel exactly once. After the\n"
    "underlying channel closes it is exhausted: iterating again raises\n"
    "RuntimeError. Create a new FastLoader for each epoch.");

// ============================================================================================
// TrainingDataLoader
// ============================================================================================

struct TrainingLoaderObject {
    PyObject_HEAD
    BorrowFlag borrow;
    loader::TrainingDataLoader core;
};

TrainingLoaderObject* training_loader_object(PyObject* object) { return reinterpret_cast<TrainingLoaderObject*>(object); }

constexpr Param kTrainingLoaderParams[] = {{"volumes"},           {"patch_size"}, {"patches_per_volume"},
                                           {"patch_overlap"},     {"randomize"},  {"cache_size", Default::None},
                                           {"seed", Default::None}};
constexpr Signature kTrainingLoaderNew{"TrainingDataLoader.__new__()", kTrainingLoaderParams};

// The default number of patches the cache is sized for: it decides how many volumes are planned ahead.
constexpr std::uint64_t kDefaultCacheSize = 1000;

PyObject* training_loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kTrainingLoaderNew, args, kwargs);
    loader::TrainingLoaderConfig config;
    config.cache_size = kDefaultCacheSize;
    std::uint64_t seed = 0;
    if (!call.read(0, extract_paths, config.volumes) || !call.read(1, extract_three_u64, config.patch_size) ||
        !call.read(2, extract_u64, config.patches_per_volume) || !call.read(3, extract_three_u64, config.patch_overlap) ||
        !call.read(4, extract_bool, config.randomize) || !call.read(5, extract_u64, config.cache_size) ||
        !call.read(6, extract_u64, seed))
        return nullptr;
    for (int a = 0; a < 3; ++a) {
        if (config.patch_overlap[a] >= config.patch_size[a])
            return raise(PyExc_ValueError, "patch_overlap must be smaller than patch_size in all dimensions");
    }
    // The interpreter lock stays held while the first headers are read.
    Result<loader::TrainingDataLoader> created =
        loader::TrainingDataLoader::create(std::move(config), call.given(6) ? std::optional(seed) : std::nullopt);
    if (!created.ok()) return raise(PyExc_ValueError, format("Failed to create loader: {}", created.error().display()));

    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    TrainingLoaderObject* self = training_loader_object(object);
    new (&self->borrow) BorrowFlag();
    new (&self->core) loader::TrainingDataLoader(std::move(created).value());
    return object;
}

// Runs a changing operation with the record borrowed exclusively and the interpreter lock released.
template <class Operation>
auto with_loader_exclusive(PyObject* object, Operation operation) -> std::optional<decltype(operation(training_loader_object(object)->core))> {
    TrainingLoaderObject* self = training_loader_object(object);
    ExclusiveBorrow borrow(self->borrow);
    if (!borrow.ok()) return std::nullopt;
    return without_gil([&] { return operation(self->core); });
}

PyObject* reset_loader(PyObject* object, bool return_self) {
    auto reset = with_loader_exclusive(object, [](loader::TrainingDataLoader& core) { return core.reset(); });
    if (!reset) return nullptr;
    if (!reset->ok()) return raise(PyExc_ValueError, format("Failed to reset loader: {}", reset->error().display()));
    if (return_self) return Py_NewRef(object);
    Py_RETURN_NONE;
}

// The next patch; the end raises StopIteration carrying the message when `stop_value` is set, else ends the
// iteration without one; other failures raise OSError after `prefix`.
PyObject* next_loader_patch(PyObject* object, const char* prefix, bool stop_value) {
    auto patch = with_loader_exclusive(object, [](loader::TrainingDataLoader& core) { return core.next_patch(); });
    if (!patch) return nullptr;
    if (patch->ok()) return wrap_image(std::move(*patch).value());
    const Error& error = patch->error();
    if (error.kind() == ErrorKind::IterationExhausted) {
        if (stop_value) return raise(PyExc_StopIteration, error.message());
        return nullptr;
    }
    return raise(PyExc_OSError, format("{}: {}", prefix, error.display()));
}

PyObject* training_loader_iter(PyObject* object) { return reset_loader(object, true); }
PyObject* training_loader_next(PyObject* object) { return next_loader_patch(object, "iterator", false); }
PyObject* next_patch(PyObject* self, PyObject*) { return next_loader_patch(self, "next_patch", true); }
PyObject* reset(PyObject* self, PyObject*) { return reset_loader(self, false); }

PyObject* stats(PyObject* object, PyObject*) {
    TrainingLoaderObject* self = training_loader_object(object);
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return nullptr;
    const std::string text = self->core.stats().text();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

Py_ssize_t training_loader_len(PyObject* object) {
    TrainingLoaderObject* self = training_loader_object(object);
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return -1;
    const auto& config = self->core.config();
    const unsigned __int128 total =
        static_cast<unsigned __int128>(config.patches_per_volume) * config.volumes.size();
    if (total > static_cast<unsigned __int128>(std::numeric_limits<Py_ssize_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "the number of patches does not fit in a signed 64-bit integer");
        return -1;
    }
    return static_cast<Py_ssize_t>(total);
}

PyMethodDef training_loader_methods[] = {
    binding<&next_patch>("next_patch", QUARN_DOC("next_patch($self)",
                                                 "Get next training patch.\n"
                                                 "\n"
                                                 "Returns next training patch with automatic prefetching.\n"
                                                 "Raises StopIteration when all patches are processed.")),
    binding<&reset>("reset", QUARN_DOC("reset($self)", "Reset loader to start from beginning.")),
    binding<&stats>("stats", QUARN_DOC("stats($self)", "Get performance statistics.")),
    {nullptr, nullptr, 0, nullptr},
};

const char kTrainingLoaderDoc[] = QUARN_DOC(
    "TrainingDataLoader(volumes, patch_size, patches_per_volume, patch_overlap, randomize, cache_size=None, "
    "seed=None)",
    "High-performance training data loader with prefetching and caching.\n"
    "\n"
    "Loads training patches from multiple volumes, maintaining an LRU cache and\n"
    "prefetching upcoming data to keep throughput high.");

// ============================================================================================
// load_multi, load_image_label_pair
// ============================================================================================

// Any sequence of numbers, narrowed to single precision; the length is checked by the caller.
bool extract_spacing_list(PyObject* object, std::vector<float>& out) { return extract_list(object, out, extract_f32); }

// A sequence that is not a str; its items are looked at later.
bool extract_sequence(PyObject* object, PyRef& out) {
    if (!refuse_str_as_list(object)) return false;
    out = PyRef::steal(sequence_items(object));
    return static_cast<bool>(out);
}

// One {"path": str, "is_label": bool, "key": str} entry; "is_label" and "key" of another type are ignored.
bool file_config_of(PyObject* item, loader::FileConfig& out) {
    if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(item)->tp_name);
        return false;
    }
    PyObject* path = PyDict_GetItemString(item, "path");  // borrowed
    if (!path) {
        PyErr_SetString(PyExc_ValueError, "Each file config must have a 'path' key");
        return false;
    }
    if (!extract_owned_text(path, out.path)) return false;
    if (PyObject* is_label = PyDict_GetItemString(item, "is_label")) {
        bool value = false;
        if (extract_bool(is_label, value)) {
            out.is_label = value;
        } else {
            PyErr_Clear();  // not a boolean (the integer 1 included): an image
        }
    }
    if (PyObject* key = PyDict_GetItemString(item, "key"); key && PyUnicode_Check(key)) {
        std::string text;
        if (!extract_owned_text(key, text)) return false;
        out.key = std::move(text);
    }
    return true;
}

// The checks both functions make of target_spacing and the crop before any file is opened.
bool fill_options(const std::optional<std::vector<float>>& spacing, const std::optional<std::vector<std::uint64_t>>& start,
                  const std::optional<std::vector<std::uint64_t>>& size, loader::MultiLoadOptions& options) {
    if (spacing) {
        if (spacing->size() != 3) {
            raise(PyExc_ValueError, "target_spacing must have 3 elements");
            return false;
        }
        options.target_spacing = std::array<float, 3>{(*spacing)[0], (*spacing)[1], (*spacing)[2]};
    }
    if (start && size) {
        if (start->size() != 3 || size->size() != 3) {
            raise(PyExc_ValueError, "crop_start and crop_size must have 3 elements each");
            return false;
        }
        options.crop_start = std::array<std::uint64_t, 3>{(*start)[0], (*start)[1], (*start)[2]};
        options.crop_size = std::array<std::uint64_t, 3>{(*size)[0], (*size)[1], (*size)[2]};
    }
    return true;
}

// Reads target_spacing, crop_start and crop_size at positions i, i + 1, i + 2.
bool read_alignment(Call& call, std::size_t i, std::optional<std::vector<float>>& spacing,
                    std::optional<std::vector<std::uint64_t>>& start, std::optional<std::vector<std::uint64_t>>& size) {
    std::vector<float> s;
    std::vector<std::uint64_t> c0, c1;
    if (!call.read(i, extract_spacing_list, s) || !call.read(i + 1, extract_u64_list, c0) ||
        !call.read(i + 2, extract_u64_list, c1))
        return false;
    if (call.given(i)) spacing = std::move(s);
    if (call.given(i + 1)) start = std::move(c0);
    if (call.given(i + 2)) size = std::move(c1);
    return true;
}

PyObject* image_list(std::vector<NiftiImage>&& images) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < images.size(); ++i) {
        PyObject* image = wrap_image(std::move(images[i]));
        if (!image) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), image);
    }
    return list.release();
}

constexpr Param kLoadMultiParams[] = {{"files"},
                                      {"target_spacing", Default::None},
                                      {"crop_start", Default::None},
                                      {"crop_size", Default::None},
                                      {"reference_index", Default::Value},
                                      {"use_cache", Default::Value}};
constexpr Signature kLoadMulti{"load_multi()", kLoadMultiParams};

PyObject* load_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadMulti, args, nargs, kwnames);
    PyRef items;
    std::optional<std::vector<float>> spacing;
    std::optional<std::vector<std::uint64_t>> start, size;
    loader::MultiLoadOptions options;
    if (!call.read(0, extract_sequence, items) || !read_alignment(call, 1, spacing, start, size) ||
        !call.read(4, extract_u64, options.reference_index) || !call.read(5, extract_bool, options.use_cache))
        return nullptr;
    std::vector<loader::FileConfig> files(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
    for (std::size_t i = 0; i < files.size(); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
        if (!argument("files", file_config_of(item, files[i]))) return nullptr;
    }
    if (!fill_options(spacing, start, size, options)) return nullptr;
    return call.run([&] { return loader::load_multi(files, options); }, in_context("load_multi"),
                    [](loader::MultiLoadResult&& result) { return image_list(std::move(result.images)); });
}

constexpr Param kPairParams[] = {{"image_path"},
                                 {"label_path"},
                                 {"target_spacing", Default::None},
                                 {"crop_start", Default::None},
                                 {"crop_size", Default::None}};
constexpr Signature kPair{"load_image_label_pair()", kPairParams};

PyObject* load_image_label_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kPair, args, nargs, kwnames);
    std::vector<loader::FileConfig> files(2);
    std::optional<std::vector<float>> spacing;
    std::optional<std::vector<std::uint64_t>> start, size;
    if (!call.read(0, extract_owned_text, files[0].path) || !call.read(1, extract_owned_text, files[1].path) ||
        !read_alignment(call, 2, spacing, start, size))
        return nullptr;
    files[1].is_label = true;
    loader::MultiLoadOptions options;
    if (!fill_options(spacing, start, size, options)) return nullptr;
    if (start.has_value() != size.has_value())
        return raise(PyExc_ValueError, "crop_start and crop_size must both be provided or both omitted");
    return call.run(
        [&] { return loader::load_multi(files, options); }, in_context("load_image_label_pair"),
        [](loader::MultiLoadResult&& result) -> PyObject* {
            PyRef image = PyRef::steal(wrap_image(std::move(result.images[0])));
            if (!image) return nullptr;
            PyRef label = PyRef::steal(wrap_image(std::move(result.images[1])));
            if (!label) return nullptr;
            return PyTuple_Pack(2, image.get(), label.get());
        });
}

}  // namespace

// ---- Class objects and the function run ----

PyTypeObject* fast_loader_type() {
    static PyObject* type = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&fast_loader_new>::call)},
        // Released on whatever thread drops the last reference: destroying the loader stops and joins its
        // workers, which never take the interpreter lock, so waiting for them while holding it cannot deadlock.
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<FastLoaderObject, &FastLoaderObject::loader>)},
        {Py_tp_iter, reinterpret_cast<void*>(Entry<&fast_loader_iter>::call)},
        {Py_tp_iternext, reinterpret_cast<void*>(Entry<&fast_loader_next>::call)},
        {Py_mp_length, reinterpret_cast<void*>(Entry<&fast_loader_len>::call)},
        {Py_tp_getset, fast_loader_properties},
        {Py_tp_doc, const_cast<char*>(kFastLoaderDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.FastLoader", sizeof(FastLoaderObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

PyTypeObject* training_data_loader_type() {
    static PyObject* type = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&training_loader_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<TrainingLoaderObject, &TrainingLoaderObject::core>)},
        {Py_tp_iter, reinterpret_cast<void*>(Entry<&training_loader_iter>::call)},
        {Py_tp_iternext, reinterpret_cast<void*>(Entry<&training_loader_next>::call)},
        {Py_mp_length, reinterpret_cast<void*>(Entry<&training_loader_len>::call)},
        {Py_tp_methods, training_loader_methods},
        {Py_tp_doc, const_cast<char*>(kTrainingLoaderDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.TrainingDataLoader", sizeof(TrainingLoaderObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

BindingRun multi_load_functions() {
    static const PyMethodDef rows[] = {
        binding<&load_multi>(
            "load_multi",
            QUARN_DOC("load_multi(files, target_spacing=None, crop_start=None, crop_size=None, reference_index=0, "
                      "use_cache=True)",
                      "Load several images aligned to one voxel spacing.\n"
                      "\n"
                      "Every file is loaded in parallel and brought to the common spacing: label maps\n"
                      "with nearest-neighbour interpolation, everything else trilinearly. Images\n"
                      "already at that spacing are returned as they are stored.\n"
                      "\n"
                      "Args:\n"
                      "    files: List of dicts: {\"path\": str, \"is_label\": bool, \"key\": str}\n"
                      "    target_spacing: Common spacing [x, y, z]; default the reference image's\n"
                      "    crop_start: First voxel of a common crop (with crop_size)\n"
                      "    crop_size: Extent of the common crop (with crop_start)\n"
                      "    reference_index: Index of the image whose spacing is the default\n"
                      "    use_cache: Read .nii.gz files through the decompression cache\n"
                      "\n"
                      "Returns:\n"
                      "    List of NiftiImage, in the order of files")),
        binding<&load_image_label_pair>(
            "load_image_label_pair",
            QUARN_DOC("load_image_label_pair(image_path, label_path, target_spacing=None, crop_start=None, "
                      "crop_size=None)",
                      "Load an image and its label map aligned to one voxel spacing.\n"
                      "\n"
                      "The label map is resampled with nearest-neighbour interpolation so its\n"
                      "values stay labels; the image's spacing is the default target.\n"
                      "\n"
                      "Args:\n"
                      "    image_path: Path to the image\n"
                      "    label_path: Path to the label map\n"
                      "    target_spacing: Common spacing [x, y, z]\n"
                      "    crop_start: First voxel of a common crop (both or neither)\n"
                      "    crop_size: Extent of the common crop (both or neither)\n"
                      "\n"
                      "Returns:\n"
                      "    Tuple (image, label)")),
    };
    return rows;
}

}  // namespace quarn::python
