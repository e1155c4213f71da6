// mgzip.cpp - the module functions that write, read, convert and recognise Mgzip files.
#include <cstdint>
#include <optional>
#include <string>

#include "compress/mgzip_container.hpp"
#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "nifti/io/mgzip.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

// num_threads=0: one thread per processor.
constexpr std::uint64_t kThreadsPerProcessor = 0;

// Fields that read_all fills through the param entries of kSave. threads defaults to
// kThreadsPerProcessor when num_threads is omitted.
struct SaveArguments {
    ImageArgument image;
    std::string path;
    std::uint64_t threads;
};

// Pairs each Python keyword with the field it fills and the extractor that converts it. Only
// num_threads has a default, so image and path must both be given.
constexpr auto kSave = declare_function<SaveArguments>(
    "save_mgzip",
    "Save an image as an Mgzip file (gzip members of 1 MiB blocks, written in parallel).\n"
    "\n"
    "Any gzip reader decodes the file to the image's .nii bytes; load_mgzip reads it back\n"
    "on several threads. The file is the same for every thread count.\n"
    "\n"
    "Args:\n"
    "    image: NiftiImage to save\n"
    "    path: Output path (conventionally ending in .nii.mgz)\n"
    "    num_threads: Compression threads (0 = one per processor)\n"
    "\n"
    "Example:\n"
    "    >>> quarn.save_mgzip(img, \"brain.nii.mgz\")",
    param("image", &SaveArguments::image, extract_image), param("path", &SaveArguments::path, extract_output_path),
    param("num_threads", &SaveArguments::threads, extract_u64, kThreadsPerProcessor));

PyObject* save_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kSave, args, nargs, kwnames);
    SaveArguments a;
    // read_all returns false with a Python error already set, so returning nullptr passes that
    // error to the caller unchanged.
    if (!call.read_all(a)) return nullptr;
    // Any failure from the save is raised as OSError, with "save_mgzip failed: " in front of the
    // core error's text.
    return call.run([&] { return nifti::io::save_mgzip(*a.image.record, a.path, a.threads); },
                    display_text("save_mgzip failed: ", ExceptionClass::OSError));
}

// Filled from kLoad. The path goes through extract_path rather than the output-path extractor used
// by save, since the file is read.
struct LoadArguments {
    std::string path;
    std::uint64_t threads;
};

constexpr auto kLoad =
    declare_function<LoadArguments>("load_mgzip",
                                    "Load an Mgzip file, decompressing its blocks in parallel.\n"
                                    "\n"
                                    "Args:\n"
                                    "    path: Path to the Mgzip file\n"
                                    "    num_threads: Decompression threads (0 = one per processor)\n"
                                    "\n"
                                    "Returns:\n"
                                    "    NiftiImage instance\n"
                                    "\n"
                                    "Example:\n"
                                    "    >>> img = quarn.load_mgzip(\"brain.nii.mgz\")",
                                    param("path", &LoadArguments::path, extract_path),
                                    param("num_threads", &LoadArguments::threads, extract_u64, kThreadsPerProcessor));

PyObject* load_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoad, args, nargs, kwnames);
    LoadArguments a;
    if (!call.read_all(a)) return nullptr;
    // The path is checked after argument extraction and before any decompression starts. A failed
    // check returns nullptr with the error it set.
    if (!validate_file_path(a.path, "load_mgzip")) return nullptr;
    // Unlike the other three functions, load errors are not mapped to OSError here. They are
    // wrapped with context that names the path, e.g. "Failed to load_mgzip brain.nii.mgz".
    return call.run([&] { return nifti::io::load_mgzip(a.path, a.threads); },
                    in_context(format("Failed to load_mgzip {}", a.path)));
}

struct ConvertArguments {
    std::string input;
    std::optional<std::string> output;  // the input's name with .nii.mgz when omitted
    std::uint64_t threads;
};

// output_path is declared with default none, so omitting it leaves ConvertArguments::output empty
// rather than holding an empty string.
constexpr auto kConvert = declare_function<ConvertArguments>(
    "convert_to_mgzip",
    "Convert a NIfTI file (.nii, .nii.gz or .jvol) to Mgzip.\n"
    "\n"
    "Args:\n"
    "    input_path: File to convert\n"
    "    output_path: Output path; by default the input's name with .nii.mgz\n"
    "    num_threads: Compression threads (0 = one per processor)\n"
    "\n"
    "Returns:\n"
    "    The output path\n"
    "\n"
    "Example:\n"
    "    >>> quarn.convert_to_mgzip(\"brain.nii.gz\")\n"
    "    'brain.nii.mgz'",
    param("input_path", &ConvertArguments::input, extract_path),
    param("output_path", &ConvertArguments::output, extract_output_path, none),
    param("num_threads", &ConvertArguments::threads, extract_u64, kThreadsPerProcessor));

PyObject* convert_to_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kConvert, args, nargs, kwnames);
    ConvertArguments a;
    if (!call.read_all(a)) return nullptr;
    // The default output is worked out before run is called. If no name can be derived from the
    // input, ValueError is raised and nothing is converted or written.
    if (!a.output) {
        a.output = nifti::io::default_mgzip_path(a.input);
        if (!a.output) return raise(PyExc_ValueError, "invalid input path");
    }
    return call.run(
        [&]() -> Result<std::string> {
            // QUARN_TRY_STATUS returns from the lambda on a failed status, so the path is returned
            // only after the conversion succeeds. The third argument to run then turns that string
            // into a path object.
            QUARN_TRY_STATUS(formats::convert_to_mgzip(a.input, *a.output, a.threads));
            return *a.output;
        },
        display_text("convert_to_mgzip failed: ", ExceptionClass::OSError),
        [](const std::string& written) { return path_object(written); });
}

struct IsArguments {
    std::string path;
};

// The docstring states the test; the answer itself comes from compress::is_mgzip.
constexpr auto kIs =
    declare_function<IsArguments>("is_mgzip",
                                  "Whether a file is Mgzip: its first gzip member records its size in an\n"
                                  "'IG' subfield, and that size leads to the next such member or to\n"
                                  "the end of the file. Plain gzip answers False.\n"
                                  "\n"
                                  "Args:\n"
                                  "    path: File to test\n"
                                  "\n"
                                  "Returns:\n"
                                  "    True or False",
                                  param("path", &IsArguments::path, extract_path));

PyObject* is_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kIs, args, nargs, kwnames);
    IsArguments a;
    if (!call.read_all(a)) return nullptr;
    // A successful check becomes Python True or False through PyBool_FromLong. An error from the
    // check is raised as OSError instead.
    return call.run([&] { return compress::is_mgzip(a.path); }, display_text("is_mgzip check failed: ", ExceptionClass::OSError),
                    [](bool answer) { return PyBool_FromLong(answer); });
}

}  // namespace

BindingRun mgzip_functions() {
    // Static, so the rows live for the whole process, as add_functions in module.cpp requires of
    // every row it binds. The module binds and exports them in this order.
    static const PyMethodDef rows[] = {
        binding<&save_mgzip, kSave>(),
        binding<&load_mgzip, kLoad>(),
        binding<&convert_to_mgzip, kConvert>(),
        binding<&is_mgzip, kIs>(),
    };
    return rows;
}

}  // namespace quarn::python
