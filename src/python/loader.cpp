// loader.cpp - the FastLoader and TrainingDataLoader classes and the aligned multi-image load functions.
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "error/format.hpp"
#include "loader/fast_loader.hpp"
#include "loader/multi_load.hpp"
#include "loader/training_loader.hpp"
#include "platform/threads/call_width.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

namespace {

// ============================================================================================
// FastLoader
// ============================================================================================

struct FastLoaderObject {
    // The remaining fields are assigned in fast_loader_new right after new_record_object returns.
    PyObject_HEAD
    BorrowFlag borrow;
    // Owns the loader and with it the workers; shut down in fast_loader_dealloc, or released
    // without shutdown in a forked child.
    std::unique_ptr<loader::FastLoader> loader;
    // Copied from the config so the patch_shape property answers without touching the loader.
    loader::PatchShape patch_shape;
    // Set once next sees the channel closed; from then on iter raises and next ends at once.
    bool exhausted;
    unsigned long owner_thread;  // the creating thread: only it may use the object
    pid_t owner_process;         // and its process: a forked child has the thread's ident but not its workers
};

// Valid because every object of this type is allocated with sizeof(FastLoaderObject) and the
// struct starts with PyObject_HEAD.
FastLoaderObject* fast_loader_object(PyObject* object) { return reinterpret_cast<FastLoaderObject*>(object); }

// The object is used by the thread that made it; a loader is one consumer's stream. In a forked child the
// workers feeding it are gone, so waiting there for an item would never end.
bool on_owner_thread(FastLoaderObject* self) {
    // Both must match: a forked child carries the forking thread's ident, so the pid is what tells
    // the child apart.
    if (self->owner_thread == PyThread_get_thread_ident() && self->owner_process == ::getpid()) return true;
    PyErr_SetString(PyExc_RuntimeError, "PyFastLoader is unsendable, but sent to another thread");
    return false;
}

struct FastLoaderArguments {
    loader::FastLoaderConfig config;

    // thread_cpu_count may report 0, so std::max keeps at least one worker; workers uses the none
    // default, so None or omission leaves this value in place.
    FastLoaderArguments() { config.workers = std::max(thread_cpu_count(), 1u); }  // workers=None: one per processor
};

using FastArgs = FastLoaderArguments;
using FastConfig = loader::FastLoaderConfig;

// The defaults shown are the loader's own.
constexpr auto kFastLoaderNew = declare_constructor<FastArgs>(
    "FastLoader",
    "One-shot streaming loader over a set of volumes.\n"
    "\n"
    "The loader drains a background worker channel exactly once. After the\n"
    "underlying channel closes it is exhausted: iterating again raises\n"
    "RuntimeError. Create a new FastLoader for each epoch.",
    param("volumes", member_of(&FastArgs::config, &FastConfig::paths), extract_paths),
    param("patch_shape", member_of(&FastArgs::config, &FastConfig::patch_shape), extract_three_u64),
    param("prefetch", member_of(&FastArgs::config, &FastConfig::prefetch), extract_u64, FastConfig{}.prefetch),
    param("workers", member_of(&FastArgs::config, &FastConfig::workers), extract_u64, none),
    param("shuffle", member_of(&FastArgs::config, &FastConfig::shuffle), extract_bool, FastConfig{}.shuffle),
    param("seed", member_of(&FastArgs::config, &FastConfig::seed), extract_u64, none),
    param("mgzip_threads", member_of(&FastArgs::config, &FastConfig::mgzip_threads), extract_u64,
          FastConfig{}.mgzip_threads));

// Order: parse, validate (ValueError), compute the visiting order, start the workers, then wrap
// the loader in an object; any failure before the wrap leaves no object behind.
PyObject* fast_loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kFastLoaderNew, args, kwargs);
    FastArgs a;
    if (!call.read_all(a)) return nullptr;
    const loader::FastLoaderConfig& config = a.config;

    // Prefix of every error message raised here.
    const std::string context = "Failed to create FastLoader";
    // Validation comes before volume_order and start, so a bad config is rejected before any
    // worker thread exists.
    if (Status valid = loader::validate_fast_loader_config(config); !valid.ok())
        return raise(PyExc_ValueError, format("{}: {}", context, valid.error().display()));
    // Only the count, shuffle and seed go in; the order returned is handed to start, which visits
    // the volumes in that order.
    Result<std::vector<std::uint64_t>> order = loader::volume_order(config.paths.size(), config.shuffle, config.seed);
    // raise_error picks the exception from the error and adds the context.
    if (!order.ok()) return raise_error(std::move(order).error(), context);
    // Starting the workers is the last step that can fail for reasons of the system rather than
    // the arguments.
    Result<std::unique_ptr<loader::FastLoader>> started = loader::FastLoader::start(config, std::move(order).value());
    if (!started.ok()) {
        const Error& error = started.error();
        // A worker the system would not start: those already running were stopped and joined.
        PyObject* exception = error.kind() == ErrorKind::AllocationFailed ? PyExc_MemoryError : PyExc_RuntimeError;
        return raise(exception, format("{}: {}", context, error.display()));
    }

    // new_record_object moves the started loader into the loader field; the other fields are still
    // unset when it returns.
    PyObject* object = new_record_object<FastLoaderObject, &FastLoaderObject::loader>(type, std::move(started).value());
    if (!object) return nullptr;  // the loader left behind shuts the workers down
    FastLoaderObject* self = fast_loader_object(object);
    // Ownership is recorded on the creating thread and process, the ones on_owner_thread will
    // require for every later use.
    self->patch_shape = config.patch_shape;
    self->exhausted = false;
    self->owner_thread = PyThread_get_thread_ident();
    self->owner_process = ::getpid();
    return object;
}

// A forked child leaves the loader's record alone: its workers stayed in the parent, and one of them may have
// held the channel's lock at the fork, so a shutdown there could wait for good. Elsewhere the release waits for the
// workers without the interpreter lock, as Thread.join does: a worker that no signal frees (a server that ignores
// interruptions) keeps it waiting, but not the program's other threads.
void fast_loader_dealloc(PyObject* object) {
    // Teardown has two paths, chosen by whether this runs in the creating process.
    FastLoaderObject* self = fast_loader_object(object);
    // A different pid means this runs in a forked child, where the workers do not exist.
    if (self->owner_process != ::getpid()) {
        (void)self->loader.release();
    } else if (self->loader) {
        without_gil_or_signal_handlers([&] { self->loader->shutdown(); });
    }
    // Runs last, once the workers are stopped or the pointer given up, and frees the object.
    dealloc_record<FastLoaderObject, &FastLoaderObject::loader>(object);
}

// Checks the owner, takes a shared borrow of the flag (next takes an exclusive one), and refuses a
// second epoch once exhausted; otherwise the loader is its own iterator.
PyObject* fast_loader_iter(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return nullptr;
    if (self->exhausted) {
        return raise(PyExc_RuntimeError,
                     "FastLoader is one-shot and already exhausted; create a new FastLoader for another epoch");
    }
    // tp_iter must return a new reference, hence Py_NewRef on the object itself.
    return Py_NewRef(object);
}

// Blocks in short waits until a worker delivers an item or the channel closes, checking signals
// between waits.
PyObject* fast_loader_next(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return nullptr;
    // Exclusive, so a reentrant iteration started from a signal handler cannot reach the loader
    // while this call waits.
    ExclusiveBorrow borrow(self->borrow);
    if (!borrow.ok()) return nullptr;
    // Null with no error set is how tp_iternext signals the end, so a loop over an exhausted
    // loader just stops.
    if (self->exhausted) return nullptr;
    std::optional<loader::PatchResult> item;
    for (;;) {
        // Waits at most kSignalCheckInterval without the interpreter lock, then returns so the
        // loop can check signals; a stalled worker thus delays Ctrl-C by at most that interval.
        const ReceiveStatus status = without_gil([&] { return self->loader->next(item, kSignalCheckInterval); });
        if (status == ReceiveStatus::Item) break;
        if (status == ReceiveStatus::Closed) {
            // Marked before returning, so a later iter raises RuntimeError instead of waiting on a
            // closed channel.
            self->exhausted = true;
            return nullptr;
        }
        // Nothing yet: let a pending Ctrl-C (or another signal handler's exception) through.
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    // A worker's failed patch becomes an OSError with the error's display text and no prefix;
    // exhausted stays false, so the next call asks for the next item.
    if (!item->ok()) return display_text({}, ExceptionClass::OSError)(std::move(*item).error());
    // Only a successful item reaches wrap_image, which takes ownership of the patch.
    return wrap_image(std::move(*item).value());
}

// The number of volumes in the loader, not the number of patches it yields.
Py_ssize_t fast_loader_len(PyObject* object) {
    FastLoaderObject* self = fast_loader_object(object);
    if (!on_owner_thread(self)) return -1;
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return -1;
    return static_cast<Py_ssize_t>(self->loader->num_volumes());  // a list that long fits in memory, so in Py_ssize_t
}

// Builds a new list of three Python ints each time the property is read, so changing it does not
// touch the object.
PyObject* fast_loader_patch_shape(const FastLoaderObject& self) {
    return new_list(self.patch_shape, PyLong_FromUnsignedLongLong);
}

// The getter runs through Entry and property_getter with on_owner_thread as its check, so reading
// patch_shape from another thread raises RuntimeError; the all-null row ends the table.
PyGetSetDef fast_loader_properties[] = {
    {"patch_shape", Entry<&property_getter<FastLoaderObject, &fast_loader_patch_shape, &on_owner_thread>>::call,
     nullptr, "Patch extents along axes 0, 1, 2.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ============================================================================================
// TrainingDataLoader
// ============================================================================================

struct TrainingLoaderObject {
    // Standard object header; the core after it is set by new_record_object.
    PyObject_HEAD
    BorrowFlag borrow;
    // Held by value and reached only while a borrow of the flag is held.
    loader::TrainingDataLoader core;
};

// Valid for the same reason as fast_loader_object: the type is allocated with this struct's size.
TrainingLoaderObject* training_loader_object(PyObject* object) { return reinterpret_cast<TrainingLoaderObject*>(object); }

// The class of a failure to create or reset the loader: its volumes' problems are ValueErrors, but memory that could
// not be had is the machine's.
PyObject* value_or_memory_error(const Error& error) {
    // Only an allocation failure is a MemoryError; every other failure, including unreadable
    // volumes, is a ValueError.
    return error.kind() == ErrorKind::AllocationFailed ? PyExc_MemoryError : PyExc_ValueError;
}

// The default number of patches the cache is sized for: it decides how many volumes are planned ahead.
constexpr std::uint64_t kDefaultCacheSize = 1000;

// The parsed arguments; seed sits outside the config because create takes it as a separate
// argument.
struct TrainingLoaderArguments {
    loader::TrainingLoaderConfig config;
    // Empty when None or omitted, then passed to create as it stands.
    std::optional<std::uint64_t> seed;
};

using TrainingArgs = TrainingLoaderArguments;
using TrainingConfig = loader::TrainingLoaderConfig;

// volumes, patch_size, patches_per_volume, patch_overlap and randomize have no default and are
// required; cache_size defaults through none_or to kDefaultCacheSize and seed through none.
constexpr auto kTrainingLoaderNew = declare_constructor<TrainingArgs>(
    "TrainingDataLoader",
    "High-performance training data loader with prefetching and caching.\n"
    "\n"
    "Loads training patches from multiple volumes, maintaining an LRU cache and\n"
    "prefetching upcoming data to keep throughput high.",
    param("volumes", member_of(&TrainingArgs::config, &TrainingConfig::volumes), extract_paths),
    param("patch_size", member_of(&TrainingArgs::config, &TrainingConfig::patch_size), extract_three_u64),
    param("patches_per_volume", member_of(&TrainingArgs::config, &TrainingConfig::patches_per_volume), extract_u64),
    param("patch_overlap", member_of(&TrainingArgs::config, &TrainingConfig::patch_overlap), extract_three_u64),
    param("randomize", member_of(&TrainingArgs::config, &TrainingConfig::randomize), extract_bool),
    param("cache_size", member_of(&TrainingArgs::config, &TrainingConfig::cache_size), extract_u64,
          none_or(kDefaultCacheSize)),
    param("seed", &TrainingArgs::seed, extract_u64, none));

// Checks the overlap against the patch size, creates the core, then wraps it; nothing is wrapped
// when create fails.
PyObject* training_loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kTrainingLoaderNew, args, kwargs);
    TrainingArgs a;
    if (!call.read_all(a)) return nullptr;
    loader::TrainingLoaderConfig& config = a.config;
    // Overlap must be strictly smaller on each axis: patch_size (64, 64, 32) with patch_overlap
    // (16, 16, 32) is refused on the third axis.
    for (int a = 0; a < 3; ++a) {
        if (config.patch_overlap[a] >= config.patch_size[a])
            return raise(PyExc_ValueError, "patch_overlap must be smaller than patch_size in all dimensions");
    }
    // The interpreter lock stays held while the first headers are read.
    Result<loader::TrainingDataLoader> created = loader::TrainingDataLoader::create(std::move(config), a.seed);
    // The message takes the form "Failed to create loader: " followed by the error's display text.
    if (!created.ok())
        return raise(value_or_memory_error(created.error()),
                     format("Failed to create loader: {}", created.error().display()));

    // Ownership of the created core moves into the object; a failure here returns null with the
    // core destroyed.
    return new_record_object<TrainingLoaderObject, &TrainingLoaderObject::core>(type, std::move(created).value());
}

// Runs a changing operation with the record borrowed exclusively and the interpreter lock released.
template <class Operation>
auto with_loader_exclusive(PyObject* object, Operation operation) -> std::optional<decltype(operation(training_loader_object(object)->core))> {
    TrainingLoaderObject* self = training_loader_object(object);
    ExclusiveBorrow borrow(self->borrow);
    if (!borrow.ok()) return std::nullopt;
    return without_gil([&] { return operation(self->core); });
}

// Shared by iter, which returns the object, and reset(), which returns None; so each new for loop
// over the loader starts again from the beginning.
PyObject* reset_loader(PyObject* object, bool return_self) {
    auto reset = with_loader_exclusive(object, [](loader::TrainingDataLoader& core) { return core.reset(); });
    if (!reset) return nullptr;
    // A failed reset is reported like a failed creation: MemoryError for allocation, otherwise
    // ValueError.
    if (!reset->ok())
        return raise(value_or_memory_error(reset->error()), format("Failed to reset loader: {}", reset->error().display()));
    if (return_self) return Py_NewRef(object);
    Py_RETURN_NONE;
}

// The next patch; the end raises StopIteration carrying the message when `stop_value` is set, else ends the
// iteration without one; a failed allocation raises MemoryError after `prefix`, other failures OSError.
PyObject* next_loader_patch(PyObject* object, const char* prefix, bool stop_value) {
    // The patch is produced with the lock released; wrap_image runs after the lock is back.
    auto patch = with_loader_exclusive(object, [](loader::TrainingDataLoader& core) { return core.next_patch(); });
    if (!patch) return nullptr;
    if (patch->ok()) return wrap_image(std::move(*patch).value());
    const Error& error = patch->error();
    // IterationExhausted is the core's end of data, not a failure.
    if (error.kind() == ErrorKind::IterationExhausted) {
        // next_patch() asks for the message on its StopIteration; the iterator protocol gets null
        // with nothing set, which ends a loop quietly.
        if (stop_value) return raise(PyExc_StopIteration, error.message());
        return nullptr;
    }
    return display_text(format("{}: ", prefix), ExceptionClass::OSError)(std::move(*patch).error());
}

// Python's iterator protocol and the two methods share the helpers above; the prefixes name which
// entry point failed.
PyObject* training_loader_iter(PyObject* object) { return reset_loader(object, true); }
PyObject* training_loader_next(PyObject* object) { return next_loader_patch(object, "iterator", false); }
PyObject* next_patch(PyObject* self, PyObject*) { return next_loader_patch(self, "next_patch", true); }
PyObject* reset(PyObject* self, PyObject*) { return reset_loader(self, false); }

// Only reads, so a shared borrow suffices and the interpreter lock stays held while the text is
// built.
PyObject* stats(PyObject* object, PyObject*) {
    TrainingLoaderObject* self = training_loader_object(object);
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return nullptr;
    const std::string text = self->core.stats().text();
    // The text is copied into a new str, so the std::string may go when the function returns.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The total number of patches an epoch yields: patches_per_volume times the number of volumes.
Py_ssize_t training_loader_len(PyObject* object) {
    TrainingLoaderObject* self = training_loader_object(object);
    SharedBorrow borrow;
    if (!borrow.acquire(self->borrow)) return -1;
    const auto& config = self->core.config();
    // Multiplied in 128 bits so the product cannot wrap: 2**40 patches per volume over 2**30
    // volumes gives 2**70, which exceeds Py_ssize_t's maximum and raises OverflowError rather than
    // a wrong length.
    const unsigned __int128 total =
        static_cast<unsigned __int128>(config.patches_per_volume) * config.volumes.size();
    if (total > static_cast<unsigned __int128>(std::numeric_limits<Py_ssize_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "the number of patches does not fit in a signed 64-bit integer");
        return -1;
    }
    return static_cast<Py_ssize_t>(total);
}

// Each declaration names its class and method, supplying the name and docstring of its row in the
// table below.
constexpr auto kNextPatch = declare_method("TrainingDataLoader", "next_patch",
                                           "Get next training patch.\n"
                                           "\n"
                                           "Returns next training patch with automatic prefetching.\n"
                                           "Raises StopIteration when all patches are processed.");
constexpr auto kReset = declare_method("TrainingDataLoader", "reset", "Reset loader to start from beginning.");
constexpr auto kStats = declare_method("TrainingDataLoader", "stats", "Get performance statistics.");

// Null-terminated as Python requires; each binding pairs a method with its declaration.
PyMethodDef training_loader_methods[] = {
    binding<&next_patch, kNextPatch>(),
    binding<&reset, kReset>(),
    binding<&stats, kStats>(),
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================================================
// load_multi, load_image_label_pair
// ============================================================================================

// Any sequence of numbers, narrowed to single precision; the length is checked by the caller.
bool extract_spacing_list(PyObject* object, std::vector<float>& out) { return extract_list(object, out, extract_f32); }

// A sequence that is not a str; its items are looked at later.
bool extract_sequence(PyObject* object, PyRef& out) {
    // A str is itself a sequence, so without this refusal "abc" would pass as three one-character
    // items.
    if (!refuse_str_as_list(object)) return false;
    // load_multi reads the result with the PySequence_Fast macros, so it must be in that form.
    out = PyRef::steal(sequence_items(object));
    return static_cast<bool>(out);
}

// One {"path": str, "is_label": bool, "key": str} entry of the call `function`; "is_label" and "key" of another
// type are ignored.
bool file_config_of(PyObject* item, loader::FileConfig& out, std::string_view function) {
    // PyDict_Check admits dict subclasses as well as dict itself.
    if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(item)->tp_name);
        return false;
    }
    PyObject* path = PyDict_GetItemString(item, "path");  // borrowed
    // Only "path" is required; a dict without it stops the whole call.
    if (!path) {
        PyErr_SetString(PyExc_ValueError, "Each file config must have a 'path' key");
        return false;
    }
    // Passing the function name lets the path reader's error name load_multi.
    if (!extract_path(path, out.path, function)) return false;
    // An absent "is_label" leaves out.is_label as the FileConfig default.
    if (PyObject* is_label = PyDict_GetItemString(item, "is_label")) {
        bool value = false;
        if (extract_bool(is_label, value)) {
            out.is_label = value;
        } else {
            PyErr_Clear();  // not a boolean (the integer 1 included): an image
        }
    }
    // A "key" that is not a str is passed over, leaving out.key as it was.
    if (PyObject* key = PyDict_GetItemString(item, "key"); key && PyUnicode_Check(key)) {
        std::string text;
        // A str that cannot be converted still fails the call, unlike a key of another type.
        if (!extract_owned_text(key, text)) return false;
        out.key = std::move(text);
    }
    return true;
}

// The checks both functions make of target_spacing and the crop before any file is opened.
bool fill_options(const std::optional<std::vector<float>>& spacing, const std::optional<std::vector<std::uint64_t>>& start,
                  const std::optional<std::vector<std::uint64_t>>& size, loader::MultiLoadOptions& options) {
    // Writes into options only what passed its check, and returns false with a ValueError set
    // otherwise.
    if (spacing) {
        if (spacing->size() != 3) {
            raise(PyExc_ValueError, "target_spacing must have 3 elements");
            return false;
        }
        // Only a length of exactly 3 reaches here, so the three indexes are in range.
        options.target_spacing = std::array<float, 3>{(*spacing)[0], (*spacing)[1], (*spacing)[2]};
    }
    // The crop is checked and set only when both are given; either one alone leaves the crop unset
    // here, and each caller decides what that means.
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

// Wraps each image in order; if one wrap fails, PyRef drops the list, whose slots not yet filled
// are still null, which list deallocation accepts.
PyObject* image_list(std::vector<NiftiImage>&& images) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < images.size(); ++i) {
        PyObject* image = wrap_image(std::move(images[i]));
        if (!image) return nullptr;
        // PyList_SET_ITEM takes over the new reference from wrap_image.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), image);
    }
    return list.release();
}

// target_spacing, crop_start and crop_size: read as given, checked by fill_options.
struct Alignment {
    // Kept as read, so fill_options can check lengths and the pair function can check that start
    // and size come together.
    std::optional<std::vector<float>> spacing;
    std::optional<std::vector<std::uint64_t>> start, size;
};

// The alignment parameters of an arguments struct with an `alignment` member.
template <class Args>
consteval auto alignment_parameters() {
    // A tuple of three optional parameters, each defaulting to none, placed after the files or
    // paths of the call.
    return std::tuple(
        param("target_spacing", member_of(&Args::alignment, &Alignment::spacing), extract_spacing_list, none),
        param("crop_start", member_of(&Args::alignment, &Alignment::start), extract_u64_list, none),
        param("crop_size", member_of(&Args::alignment, &Alignment::size), extract_u64_list, none));
}

struct LoadMultiArguments {
    // The fast sequence from extract_sequence; its items become FileConfig entries in load_multi.
    PyRef items;
    Alignment alignment;
    // reference_index and use_cache are read straight into it; fill_options adds spacing and crop.
    loader::MultiLoadOptions options;
};

using MultiArgs = LoadMultiArguments;
using MultiOptions = loader::MultiLoadOptions;

// The defaults shown are the loader's own.
constexpr auto kLoadMulti =
    declare_function<MultiArgs>("load_multi",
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
                                "    List of NiftiImage, in the order of files",
                                param("files", &MultiArgs::items, extract_sequence), alignment_parameters<MultiArgs>(),
                                param("reference_index", member_of(&MultiArgs::options, &MultiOptions::reference_index),
                                      extract_u64, MultiOptions{}.reference_index),
                                param("use_cache", member_of(&MultiArgs::options, &MultiOptions::use_cache),
                                      extract_bool, MultiOptions{}.use_cache));

// Converts each dict, checks the alignment, then loads all files through loader::load_multi and
// returns the images as a list.
PyObject* load_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadMulti, args, nargs, kwnames);
    MultiArgs a;
    if (!call.read_all(a)) return nullptr;
    // One FileConfig per item, sized from the sequence before any item is read.
    std::vector<loader::FileConfig> files(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(a.items.get())));
    for (std::size_t i = 0; i < files.size(); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(a.items.get(), static_cast<Py_ssize_t>(i));
        // Stops at the first bad item, so later dicts are not read.
        if (!argument("files", file_config_of(item, files[i], kLoadMulti.name))) return nullptr;
    }
    // Runs after the files are read, so a bad dict is reported before a bad spacing or crop.
    if (!fill_options(a.alignment.spacing, a.alignment.start, a.alignment.size, a.options)) return nullptr;
    // The third argument turns the MultiLoadResult into the list returned to Python.
    return call.run([&] { return loader::load_multi(files, a.options); }, in_context("load_multi"),
                    [](loader::MultiLoadResult&& result) { return image_list(std::move(result.images)); });
}

struct PairArguments {
    std::string image_path, label_path;
    Alignment alignment;
};

// Both paths are required; the alignment parameters follow them with the none default.
constexpr auto kPair = declare_function<PairArguments>(
    "load_image_label_pair",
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
    "    Tuple (image, label)",
    param("image_path", &PairArguments::image_path, extract_path),
    param("label_path", &PairArguments::label_path, extract_path), alignment_parameters<PairArguments>());

// Builds the two-file request by hand, loads it with load_multi, and returns the pair as a tuple.
PyObject* load_image_label_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kPair, args, nargs, kwnames);
    PairArguments a;
    if (!call.read_all(a)) return nullptr;
    // Index 0 is the image and index 1 the label; marking the label is_label is what gives it
    // nearest-neighbour resampling.
    std::vector<loader::FileConfig> files(2);
    files[0].path = std::move(a.image_path);
    files[1].path = std::move(a.label_path);
    files[1].is_label = true;
    const Alignment& alignment = a.alignment;
    loader::MultiLoadOptions options;
    if (!fill_options(alignment.spacing, alignment.start, alignment.size, options)) return nullptr;
    // Unlike load_multi, only one of crop_start and crop_size is an error here; fill_options let
    // it through because it checks the crop only when both are present.
    if (alignment.start.has_value() != alignment.size.has_value())
        return raise(PyExc_ValueError, "crop_start and crop_size must both be provided or both omitted");
    return call.run(
        [&] { return loader::load_multi(files, options); }, in_context("load_image_label_pair"),
        [](loader::MultiLoadResult&& result) -> PyObject* {
            // If the label's wrap then fails, the image's PyRef releases it on return.
            PyRef image = PyRef::steal(wrap_image(std::move(result.images[0])));
            if (!image) return nullptr;
            PyRef label = PyRef::steal(wrap_image(std::move(result.images[1])));
            if (!label) return nullptr;
            // PyTuple_Pack takes its own references, so the two PyRefs drop theirs when the lambda
            // returns.
            return PyTuple_Pack(2, image.get(), label.get());
        });
}

}  // namespace

// ---- Class objects and the function run ----

PyTypeObject* fast_loader_type() {
    // The type object is kept in this static across calls and handed to type_from_spec together
    // with the spec.
    static PyObject* type = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&fast_loader_new>::call)},
        // Released on whatever thread drops the last reference: destroying the loader stops and joins its
        // workers, which never take the interpreter lock, so waiting for them while holding it cannot deadlock.
        {Py_tp_dealloc, reinterpret_cast<void*>(fast_loader_dealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(Entry<&fast_loader_iter>::call)},
        {Py_tp_iternext, reinterpret_cast<void*>(Entry<&fast_loader_next>::call)},
        {Py_mp_length, reinterpret_cast<void*>(Entry<&fast_loader_len>::call)},
        {Py_tp_getset, fast_loader_properties},
        {Py_tp_doc, const_cast<char*>(kDocstring<kFastLoaderNew>.data())},
        {0, nullptr},
    };
    // Slot table and spec are built on every call; the object size makes room for the fields after
    // PyObject_HEAD.
    PyType_Spec spec = {"builtins.FastLoader", sizeof(FastLoaderObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

// Built as FastLoader's type is, but its dealloc slot is dealloc_record directly, with no shutdown
// step before it.
PyTypeObject* training_data_loader_type() {
    static PyObject* type = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&training_loader_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<TrainingLoaderObject, &TrainingLoaderObject::core>)},
        {Py_tp_iter, reinterpret_cast<void*>(Entry<&training_loader_iter>::call)},
        {Py_tp_iternext, reinterpret_cast<void*>(Entry<&training_loader_next>::call)},
        {Py_mp_length, reinterpret_cast<void*>(Entry<&training_loader_len>::call)},
        {Py_tp_methods, training_loader_methods},
        {Py_tp_doc, const_cast<char*>(kDocstring<kTrainingLoaderNew>.data())},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.TrainingDataLoader", sizeof(TrainingLoaderObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

// The two aligned-load functions, in a static array that outlives the call.
BindingRun multi_load_functions() {
    static const PyMethodDef rows[] = {binding<&load_multi, kLoadMulti>(), binding<&load_image_label_pair, kPair>()};
    return rows;
}

}  // namespace quarn::python
