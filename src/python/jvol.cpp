// jvol.cpp - the module functions of the .jvol format: save, convert, load, reduced load, caches, transcoding.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "jvol/image/cache.hpp"
#include "jvol/image/downsampled.hpp"
#include "jvol/image/load.hpp"
#include "jvol/image/save.hpp"
#include "jvol/image/transcode.hpp"
#include "python/cache_controls.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

// A dtype argument: a datatype name (lower-cased); None or omitted keeps the saved datatype (see code()).
bool extract_dtype_code(PyObject* value, std::uint16_t& out) {
    // parse_dtype_name gives no value for a name it does not accept; out is written only when a
    // code came back, and false tells the parameter reader the argument failed.
    const std::optional<std::uint16_t> code = parse_dtype_name(value);
    if (code) out = *code;
    return code.has_value();
}

// The shared error context of this file: failed_to("load_jvol", "a.jvol") builds the prefix
// "Failed to load_jvol a.jvol".
InContext failed_to(const char* operation, std::string_view path) {
    return in_context(format("Failed to {} {}", operation, path));
}

// The coder's own defaults, shown in the signatures of save_jvol and convert_to_jvol.
constexpr jvol::JvolOptions kCoderDefaults{};

// What save_jvol and convert_to_jvol take: the source (an image or a path), the path to write, the coding options.
template <class Source>
struct SaveArguments {
    // An ImageArgument in save_jvol, whose record is the image written, or a path string in
    // convert_to_jvol.
    Source source;
    // Read with extract_output_path in both functions, unlike the input paths, which use
    // extract_path.
    std::string output;
    // Only quality and lossless are set from the call; every other field of JvolOptions keeps its
    // default-constructed value.
    jvol::JvolOptions options;
};

// quality and lossless, after the source and the output.
template <class Args>
consteval auto coding_parameters() {
    using Options = jvol::JvolOptions;
    // Both parameters go into a tuple passed as one argument to declare_function; member_of
    // reaches the fields inside options, and the defaults come from kCoderDefaults, so the Python
    // signature shows exactly what a default-constructed JvolOptions uses.
    return std::tuple(
        param("quality", member_of(&Args::options, &Options::quality), extract_u8, kCoderDefaults.quality),
        param("lossless", member_of(&Args::options, &Options::lossless), extract_bool, kCoderDefaults.lossless));
}

using SaveJvolArguments = SaveArguments<ImageArgument>;
// Parameters in order: image, output, quality, lossless; the first two are required, the last two
// default to the coder's values.
constexpr auto kSaveJvol = declare_function<SaveJvolArguments>(
    "save_jvol",
    "Save an image as a compressed .jvol file.\n"
    "\n"
    "Lossy files use a 3D wavelet transform, dead-zone quantisation and Rice\n"
    "coding; lossless files store the samples exactly (integer images must be\n"
    "saved losslessly).\n"
    "\n"
    "Args:\n"
    "    image: NiftiImage to save (3D or 4D)\n"
    "    output: Path of the .jvol file to write\n"
    "    quality: Lossy quality 1-255 (higher keeps more detail); 0 means lossless\n"
    "    lossless: Store the samples exactly, whatever the quality\n"
    "\n"
    "Example:\n"
    "    >>> quarn.save_jvol(img, \"brain.jvol\", quality=80)",
    param("image", &SaveJvolArguments::source, extract_image),
    param("output", &SaveJvolArguments::output, extract_output_path), coding_parameters<SaveJvolArguments>());

// Parses the image and options, then writes through jvol::save; a failure names the output path,
// since that is the file being written.
PyObject* save_jvol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kSaveJvol, args, nargs, kwnames);
    SaveJvolArguments a;
    if (!call.read_all(a)) return nullptr;
    // record is the image extract_image read; the lambda returns jvol::save's Status, so success
    // yields whatever call.run makes of an empty result.
    return call.run([&] { return jvol::save(*a.source.record, a.output, a.options); },
                    failed_to("save_jvol", a.output));
}

using ConvertToJvolArguments = SaveArguments<std::string>;
// Same coding options as save_jvol, but the source is a path string read with extract_path, and
// the Python names are input_path and output_path.
constexpr auto kConvertToJvol = declare_function<ConvertToJvolArguments>(
    "convert_to_jvol",
    "Load an image file (.nii, .nii.gz or .jvol) and save it as .jvol.\n"
    "\n"
    "Args:\n"
    "    input_path: Path of the image to convert\n"
    "    output_path: Path of the .jvol file to write\n"
    "    quality: Lossy quality 1-255; 0 means lossless\n"
    "    lossless: Store the samples exactly, whatever the quality",
    param("input_path", &ConvertToJvolArguments::source, extract_path),
    param("output_path", &ConvertToJvolArguments::output, extract_output_path),
    coding_parameters<ConvertToJvolArguments>());

// Two steps inside one run, so both happen under the same call machinery; the error context names
// the input path, so even a failed write is reported against the source.
PyObject* convert_to_jvol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kConvertToJvol, args, nargs, kwnames);
    ConvertToJvolArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run(
        [&]() -> Status {
            // QUARN_TRY returns the load's error from the lambda before any save is tried; the
            // loaded image lives only until the lambda ends.
            QUARN_TRY(const NiftiImage image, formats::load(a.source));
            return jvol::save(image, a.output, a.options);
        },
        failed_to("convert_to_jvol", a.source));
}

// A path and the dtype to decode into (the saved one when None or omitted).
struct PathDtypeArguments {
    // Read with extract_path by every declaration that uses this struct.
    std::string path;
    // Set only by load_jvol_downsampled, which declares factor as required; load_jvol and
    // load_jvol_cached do not declare it, so it stays 0 there and is not read.
    std::uint64_t factor = 0;
    // Empty when dtype is None or omitted, through the none default of its parameter.
    std::optional<std::uint16_t> dtype;

    // An empty dtype becomes jvol::kSavedDatatype, the request to keep the saved datatype; a given
    // dtype yields the code parse_dtype_name returned for its name.
    std::uint16_t code() const { return dtype.value_or(jvol::kSavedDatatype); }
};

// path and factor are required, dtype defaults to none; nothing here checks the power-of-two or
// 2**levels limits the help text states, so factor reaches the core unchanged.
constexpr auto kDownsampled = declare_function<PathDtypeArguments>(
    "load_jvol_downsampled",
    "Load a lossy jvol file at reduced resolution (progressive/multiresolution decode).\n"
    "\n"
    "Decodes only the wavelet subbands coarser than the requested factor, so a\n"
    "downsampled preview costs a fraction of a full load. The finest, most\n"
    "numerous detail subbands are never entropy-decoded. The returned image has\n"
    "its spacing scaled by ``factor`` and its origin shifted by the half-pixel\n"
    "convention, so it stays registered with the full-resolution volume.\n"
    "\n"
    "Only works on lossy files. Lossless files store a single block with no\n"
    "multiresolution structure; use ``quarn.load()`` for those.\n"
    "\n"
    "Args:\n"
    "    path: Path to a lossy .jvol file\n"
    "    factor: Downsample factor per axis; a power of two, at most 2**levels\n"
    "    dtype: Output dtype override (e.g. \"bfloat16\"). None keeps the stored dtype.\n"
    "\n"
    "Returns:\n"
    "    NiftiImage at 1/factor of the stored resolution per axis\n"
    "\n"
    "Example:\n"
    "    >>> preview = quarn.load_jvol_downsampled(\"brain.jvol\", 4)\n"
    "    >>> preview.shape  # roughly 1/4 of the full shape per axis",
    param("path", &PathDtypeArguments::path, extract_path), param("factor", &PathDtypeArguments::factor, extract_u64),
    param("dtype", &PathDtypeArguments::dtype, extract_dtype_code, none));

// Resolves the dtype through code() before calling the core, so load_downsampled always receives a
// concrete datatype code.
PyObject* load_jvol_downsampled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kDownsampled, args, nargs, kwnames);
    PathDtypeArguments a;
    if (!call.read_all(a)) return nullptr;
    // The context names the path read, as every loading function here does.
    return call.run([&] { return jvol::load_downsampled(a.path, a.factor, a.code()); },
                    failed_to("load_jvol_downsampled", a.path));
}

// Declares only path and dtype, so factor keeps its default of 0.
constexpr auto kLoadJvol = declare_function<PathDtypeArguments>(
    "load_jvol",
    "Load a .jvol file, optionally decoding straight into another data type.\n"
    "\n"
    "Args:\n"
    "    path: Path to a .jvol file\n"
    "    dtype: Output dtype override (e.g. \"float32\"). None keeps the stored dtype.\n"
    "\n"
    "Returns:\n"
    "    NiftiImage with the decoded voxels",
    param("path", &PathDtypeArguments::path, extract_path),
    param("dtype", &PathDtypeArguments::dtype, extract_dtype_code, none));

// Parses path and dtype and decodes through jvol::load with the resolved code; the result becomes
// a NiftiImage through call.run.
PyObject* load_jvol(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadJvol, args, nargs, kwnames);
    PathDtypeArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return jvol::load(a.path, a.code()); }, failed_to("load_jvol", a.path));
}

constexpr auto kLoadJvolCached = declare_function<PathDtypeArguments>(
    "load_jvol_cached",
    "Load a `.jvol` file, decoding once per (path, dtype) and reusing the\n"
    "decoded result on subsequent calls.\n"
    "\n"
    "Particularly useful in training pipelines that revisit the same volume\n"
    "across epochs: the first call pays the wavelet/entropy decode cost, later\n"
    "calls only pay an array copy out of the cache. A changed file on disk\n"
    "(size or modification time) invalidates its cache entry.\n"
    "\n"
    "Args:\n"
    "    path: Path to a .jvol file\n"
    "    dtype: Output dtype override (e.g. \"bfloat16\"). Part of the cache key,\n"
    "        so the same file cached at two dtypes decodes and caches each\n"
    "        independently.\n"
    "\n"
    "Returns:\n"
    "    NiftiImage materialized as `dtype` (or the stored dtype if None)\n"
    "\n"
    "Example:\n"
    "    >>> img1 = quarn.load_jvol_cached(\"brain.jvol\", dtype=\"bfloat16\")\n"
    "    >>> img2 = quarn.load_jvol_cached(\"brain.jvol\", dtype=\"bfloat16\")  # cache hit\n"
    "    >>> quarn.clear_jvol_cache()",
    param("path", &PathDtypeArguments::path, extract_path),
    param("dtype", &PathDtypeArguments::dtype, extract_dtype_code, none));

// Parsed like load_jvol, but the decode is skipped whenever jvol::load_cached finds the key
// already held.
PyObject* load_jvol_cached(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadJvolCached, args, nargs, kwnames);
    PathDtypeArguments a;
    if (!call.read_all(a)) return nullptr;
    // No dtype and the saved dtype named are two keys of the cache.
    return call.run([&] { return jvol::load_cached(a.path, a.dtype); }, failed_to("load_jvol_cached", a.path));
}

// No arguments; bound below through the clear_cache template over jvol::clear_cache.
constexpr auto kClearJvolCache =
    declare_function("clear_jvol_cache",
                     "Clear the global jvol decoded-image cache.\n"
                     "\n"
                     "Call this to free memory held by images cached via `load_jvol_cached()`.\n"
                     "\n"
                     "Example:\n"
                     "    >>> quarn.clear_jvol_cache()");

// Passed to set_cache_size as a template argument, as kSetCacheSize is for the decompression
// cache, so both setters share one implementation.
constexpr auto kSetJvolCacheSize =
    declare_cache_size_setter("set_jvol_cache_size",
                              "Set the maximum size of the jvol decoded-image cache.\n"
                              "\n"
                              "Default is 10 entries. Set to 0 to disable caching.\n"
                              "\n"
                              "Args:\n"
                              "    max_entries: Maximum number of decoded images to cache\n"
                              "\n"
                              "Example:\n"
                              "    >>> quarn.set_jvol_cache_size(20)\n"
                              "    >>> quarn.set_jvol_cache_size(0)  # disable");

// The arguments of the two transcoding functions: the source, a second path, the dtype.
struct TranscodeArguments {
    // target is the .nii to write for convert_jvol_to_nii and the cache directory for
    // load_jvol_via_mmap_cache.
    std::string source, target;
    // Empty when dtype is None or omitted.
    std::optional<std::uint16_t> dtype;

    // Same resolution as PathDtypeArguments::code: no dtype means jvol::kSavedDatatype.
    std::uint16_t code() const { return dtype.value_or(jvol::kSavedDatatype); }
};

// output_path goes through extract_output_path; the restriction against .gz and .jvol endings
// stated in the help text is not checked here.
constexpr auto kConvertToNii = declare_function<TranscodeArguments>(
    "convert_jvol_to_nii",
    "Decode a `.jvol` file and write it out as an uncompressed `.nii`.\n"
    "\n"
    "A later `quarn.load()` of `output_path` memory-maps it with zero-copy\n"
    "access instead of paying the wavelet/entropy decode cost on every load.\n"
    "`output_path` must not end in `.gz` or `.jvol`.\n"
    "\n"
    "Args:\n"
    "    jvol_path: Path to the input .jvol file\n"
    "    output_path: Path for the output uncompressed .nii file\n"
    "    dtype: Output dtype override (e.g. \"float32\"). None keeps the stored dtype.\n"
    "\n"
    "Example:\n"
    "    >>> quarn.convert_jvol_to_nii(\"brain.jvol\", \"brain_cache.nii\", dtype=\"float32\")\n"
    "    >>> img = quarn.load(\"brain_cache.nii\")  # zero-copy mmap",
    param("jvol_path", &TranscodeArguments::source, extract_path),
    param("output_path", &TranscodeArguments::target, extract_output_path),
    param("dtype", &TranscodeArguments::dtype, extract_dtype_code, none));

PyObject* convert_jvol_to_nii(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kConvertToNii, args, nargs, kwnames);
    TranscodeArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return jvol::transcode_to_nii(a.source, a.target, a.code()); },
                    failed_to("convert_jvol_to_nii", a.source));
}

// cache_dir is read with extract_path, the same reader as the input, rather than
// extract_output_path.
constexpr auto kMmapCache = declare_function<TranscodeArguments>(
    "load_jvol_via_mmap_cache",
    "Load a `.jvol` file via a decode-once mmap cache.\n"
    "\n"
    "Transcodes to an uncompressed `.nii` under `cache_dir` on first use, then\n"
    "memory-maps that file on this and subsequent calls, skipping the\n"
    "transcode step when a cached `.nii` already exists and is newer than the\n"
    "source `.jvol`. Trades one wavelet/entropy decode (on the first call) plus\n"
    "disk space in `cache_dir` for zero-copy mmap access on every subsequent\n"
    "call, which repeated-epoch training loops can amortize.\n"
    "\n"
    "Args:\n"
    "    jvol_path: Path to the input .jvol file\n"
    "    cache_dir: Directory to store the transcoded .nii cache file in\n"
    "    dtype: Output dtype override (e.g. \"float32\"). None keeps the stored dtype.\n"
    "\n"
    "Returns:\n"
    "    NiftiImage, mmap-backed after the first call\n"
    "\n"
    "Example:\n"
    "    >>> img = quarn.load_jvol_via_mmap_cache(\"brain.jvol\", \"/tmp/jvol_cache\")",
    param("jvol_path", &TranscodeArguments::source, extract_path),
    param("cache_dir", &TranscodeArguments::target, extract_path),
    param("dtype", &TranscodeArguments::dtype, extract_dtype_code, none));

// Hands the source, the cache directory and the resolved dtype to the core, which decides whether
// a transcode is needed.
PyObject* load_jvol_via_mmap_cache(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kMmapCache, args, nargs, kwnames);
    TranscodeArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return jvol::load_via_mmap_cache(a.source, a.target, a.code()); },
                    failed_to("load_jvol_via_mmap_cache", a.source));
}

}  // namespace

// Nine rows in a function-local static array; the two cache rows reuse the clear_cache and
// set_cache_size templates, specialised with jvol's own cache functions.
BindingRun jvol_functions() {
    static const PyMethodDef rows[] = {
        binding<&save_jvol, kSaveJvol>(),
        binding<&convert_to_jvol, kConvertToJvol>(),
        binding<&load_jvol_downsampled, kDownsampled>(),
        binding<&load_jvol, kLoadJvol>(),
        binding<&load_jvol_cached, kLoadJvolCached>(),
        binding<&clear_cache<&jvol::clear_cache>, kClearJvolCache>(),
        binding<&set_cache_size<kSetJvolCacheSize, &jvol::set_cache_size>, kSetJvolCacheSize>(),
        binding<&convert_jvol_to_nii, kConvertToNii>(),
        binding<&load_jvol_via_mmap_cache, kMmapCache>(),
    };
    return rows;
}

}  // namespace quarn::python
