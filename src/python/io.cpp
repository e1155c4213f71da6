// io.cpp - the module functions that load files and manage the decompression cache.
#include <string>

#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "python/cache_controls.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

// The one argument of load and load_cached; file_path_of is given the function's own name, so both
// share this struct but each fills it through its own reader.
struct PathArguments {
    std::string path;
};

// Declares load with a single parameter, path, and its help text; the declaration both parses the
// call and supplies the docstring shown by help().
constexpr auto kLoad =
    declare_function<PathArguments>("load",
                                    "Load a NIfTI image from file.\n"
                                    "\n"
                                    "Supports both .nii and .nii.gz formats with automatic detection.\n"
                                    "\n"
                                    "Args:\n"
                                    "    path: Path to the NIfTI file\n"
                                    "\n"
                                    "Returns:\n"
                                    "    NiftiImage instance\n"
                                    "\n"
                                    "Example:\n"
                                    "    >>> img = quarn.load(\"brain.nii.gz\")",
                                    param("path", &PathArguments::path, file_path_of("load")));

// Parses the call into PathArguments, then runs formats::load through call.run, which turns a
// failed result into a Python exception carrying the in_context text, for example "Failed to load
// brain.nii.gz".
PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoad, args, nargs, kwnames);
    PathArguments a;
    // read_all returns false with a Python error already set when path is missing, surplus or of
    // the wrong type, so null passes that error on unchanged.
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return formats::load(a.path); }, in_context(format("Failed to load {}", a.path)));
}

constexpr auto kLoadCached =
    declare_function<PathArguments>("load_cached",
                                    "Load a NIfTI image, keeping decompressed .nii.gz files in memory.\n"
                                    "\n"
                                    "Repeated loads of the same .nii.gz file share one decompressed buffer\n"
                                    "until the file changes (by size or modification time) or is evicted.\n"
                                    "Other paths are memory-mapped without caching.\n"
                                    "\n"
                                    "Args:\n"
                                    "    path: Path to the NIfTI file\n"
                                    "\n"
                                    "Returns:\n"
                                    "    NiftiImage instance",
                                    param("path", &PathArguments::path, file_path_of("load_cached")));

// Parsed exactly as load is; only the work inside run and the function named in the context
// differ.
PyObject* load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadCached, args, nargs, kwnames);
    PathArguments a;
    if (!call.read_all(a)) return nullptr;
    // "gz" paths go through the cache; every other path (.jvol included) is read as an uncached .nii.
    return call.run([&] { return nifti::io::load_cached_or_mapped(a.path); },
                    in_context(format("Failed to load_cached {}", a.path)));
}

// Takes no arguments; bound below through the clear_cache template over
// nifti::io::clear_decompression_cache.
constexpr auto kClearDecompressionCache =
    declare_function("clear_decompression_cache", "Drop every decompressed file from the cache; the capacity stays.");

// One declaration serves twice: it is the template argument of set_cache_size, which reads
// max_entries through it, and the binding's docstring source.
constexpr auto kSetCacheSize =
    declare_cache_size_setter("set_cache_size",
                              "Set how many decompressed files the cache keeps (default 10).\n"
                              "\n"
                              "Lowering it evicts the least recently used files; 0 disables caching.\n"
                              "\n"
                              "Args:\n"
                              "    max_entries: Maximum number of cached files");

}  // namespace

// The rows sit in a function-local static array, so the BindingRun returned refers to storage that
// outlives every call; each binding pairs a function with its declaration's name and docstring.
BindingRun load_functions() {
    static const PyMethodDef rows[] = {binding<&load, kLoad>(), binding<&load_cached, kLoadCached>()};
    return rows;
}

// The two cache controls are generic templates specialised with the decompression cache's own
// functions, so the same wrappers serve the jvol cache too.
BindingRun decompression_cache_functions() {
    static const PyMethodDef rows[] = {
        binding<&clear_cache<&nifti::io::clear_decompression_cache>, kClearDecompressionCache>(),
        binding<&set_cache_size<kSetCacheSize, &nifti::io::set_cache_size>, kSetCacheSize>(),
    };
    return rows;
}

}  // namespace quarn::python
