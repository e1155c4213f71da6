// io.cpp - the module functions that load files and manage the decompression cache.
#include <string>

#include "error/format.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/load_save.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/image.hpp"
#include "python/register.hpp"

namespace quarn::python {

namespace {

constexpr Param kPathParams[] = {{"path", true}};

constexpr Signature kLoadSignature{"load()", kPathParams};

PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kLoadSignature, args, nargs, kwnames, a)) return nullptr;
    const std::optional<std::string> checked = extract_file_path(a[0], "load");
    if (!checked) return nullptr;
    auto loaded = without_gil([&] { return nifti::io::load(*checked); });
    if (!loaded.ok()) return raise_error(std::move(loaded).error(), format("Failed to load {}", *checked));
    return wrap_image(std::move(loaded).value());
}

constexpr Signature kLoadCachedSignature{"load_cached()", kPathParams};

PyObject* load_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kLoadCachedSignature, args, nargs, kwnames, a)) return nullptr;
    const std::optional<std::string> checked = extract_file_path(a[0], "load_cached");
    if (!checked) return nullptr;
    // "gz" paths go through the cache; every other path (.jvol included) is read as an uncached .nii.
    auto loaded = without_gil([&] { return nifti::io::load_cached_or_mapped(*checked); });
    if (!loaded.ok()) return raise_error(std::move(loaded).error(), format("Failed to load_cached {}", *checked));
    return wrap_image(std::move(loaded).value());
}

PyObject* clear_decompression_cache(PyObject*, PyObject*) {
    nifti::io::clear_decompression_cache();
    Py_RETURN_NONE;
}

constexpr Param kCacheSizeParams[] = {{"max_entries", true}};
constexpr Signature kSetCacheSizeSignature{"set_cache_size()", kCacheSizeParams};

PyObject* set_cache_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kSetCacheSizeSignature, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t max_entries = 0;
    if (!argument("max_entries", extract_u64(a[0], max_entries))) return nullptr;
    nifti::io::set_cache_size(max_entries);
    Py_RETURN_NONE;
}

// A contiguous run of the module's public order; load_to_torch joins between load_cached and
// clear_decompression_cache, the Mgzip functions after set_cache_size.
PyMethodDef io_functions[] = {
    {"load", as_pycfunction(Entry<&load>::call), kFastcallKeywords,
     QUARN_DOC("load(path)",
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
               "    >>> img = quarn.load(\"brain.nii.gz\")")},
    {"load_cached", as_pycfunction(Entry<&load_cached>::call), kFastcallKeywords,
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
               "    NiftiImage instance")},
    {"clear_decompression_cache", as_pycfunction(Entry<&clear_decompression_cache>::call), METH_NOARGS,
     QUARN_DOC("clear_decompression_cache()",
               "Drop every decompressed file from the cache; the capacity stays.")},
    {"set_cache_size", as_pycfunction(Entry<&set_cache_size>::call), kFastcallKeywords,
     QUARN_DOC("set_cache_size(max_entries)",
               "Set how many decompressed files the cache keeps (default 10).\n"
               "\n"
               "Lowering it evicts the least recently used files; 0 disables caching.\n"
               "\n"
               "Args:\n"
               "    max_entries: Maximum number of cached files")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_io(PyObject* module) { return add_functions(module, io_functions); }

}  // namespace quarn::python
