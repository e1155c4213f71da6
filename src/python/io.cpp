// io.cpp - the module functions that load files and manage the decompression cache.
#include <string>

#include "error/format.hpp"
#include "formats/load_save.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "python/cache_controls.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kLoad{"load()", kPathParams};

PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoad, args, nargs, kwnames);
    std::string path;
    if (!call.read(0, file_path_of("load"), path)) return nullptr;
    return call.run([&] { return formats::load(path); }, in_context(format("Failed to load {}", path)));
}

constexpr Signature kLoadCached{"load_cached()", kPathParams};

PyObject* load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadCached, args, nargs, kwnames);
    std::string path;
    if (!call.read(0, file_path_of("load_cached"), path)) return nullptr;
    // "gz" paths go through the cache; every other path (.jvol included) is read as an uncached .nii.
    return call.run([&] { return nifti::io::load_cached_or_mapped(path); },
                    in_context(format("Failed to load_cached {}", path)));
}

constexpr Signature kSetCacheSize{"set_cache_size()", kCacheSizeParams};

}  // namespace

BindingRun load_functions() {
    static const PyMethodDef rows[] = {
        binding<&load>("load", QUARN_DOC("load(path)",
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
                                         "    >>> img = quarn.load(\"brain.nii.gz\")")),
        binding<&load_cached>("load_cached",
                              QUARN_DOC("load_cached(path)",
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
                                        "    NiftiImage instance")),
    };
    return rows;
}

BindingRun decompression_cache_functions() {
    static const PyMethodDef rows[] = {
        binding<&clear_cache<&nifti::io::clear_decompression_cache>>(
            "clear_decompression_cache",
            QUARN_DOC("clear_decompression_cache()", "Drop every decompressed file from the cache; the capacity stays.")),
        binding<&set_cache_size<kSetCacheSize, &nifti::io::set_cache_size>>(
            "set_cache_size", QUARN_DOC("set_cache_size(max_entries)",
                                        "Set how many decompressed files the cache keeps (default 10).\n"
                                        "\n"
                                        "Lowering it evicts the least recently used files; 0 disables caching.\n"
                                        "\n"
                                        "Args:\n"
                                        "    max_entries: Maximum number of cached files")),
    };
    return rows;
}

}  // namespace quarn::python
