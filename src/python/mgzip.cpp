// mgzip.cpp - the module functions that write, read, convert and recognise Mgzip files.
#include <cstdint>
#include <optional>
#include <string>

#include "error/format.hpp"
#include "formats/load_save.hpp"
#include "nifti/io/mgzip.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

constexpr Param kSaveParams[] = {{"image"}, {"path"}, {"num_threads", Default::Value}};
constexpr Signature kSave{"save_mgzip()", kSaveParams};

PyObject* save_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kSave, args, nargs, kwnames);
    ImageArgument image;
    std::string path;
    std::uint64_t threads = 0;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_owned_text, path) ||
        !call.read(2, extract_u64, threads))
        return nullptr;
    return call.run([&] { return nifti::io::save_mgzip(*image.record, path, threads); },
                    display_text("save_mgzip failed: ", PyExc_IOError));
}

constexpr Param kLoadParams[] = {{"path"}, {"num_threads", Default::Value}};
constexpr Signature kLoad{"load_mgzip()", kLoadParams};

PyObject* load_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoad, args, nargs, kwnames);
    std::string path;
    std::uint64_t threads = 0;
    if (!call.read(0, extract_owned_text, path) || !call.read(1, extract_u64, threads)) return nullptr;
    if (!validate_file_path(path, "load_mgzip")) return nullptr;
    return call.run([&] { return nifti::io::load_mgzip(path, threads); }, in_context(format("Failed to load_mgzip {}", path)));
}

constexpr Param kConvertParams[] = {{"input_path"}, {"output_path", Default::None}, {"num_threads", Default::Value}};
constexpr Signature kConvert{"convert_to_mgzip()", kConvertParams};

PyObject* convert_to_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kConvert, args, nargs, kwnames);
    std::string input;
    std::string output;
    std::uint64_t threads = 0;
    if (!call.read(0, extract_owned_text, input) || !call.read(1, extract_owned_text, output) ||
        !call.read(2, extract_u64, threads))
        return nullptr;
    if (!call.given(1)) {
        std::optional<std::string> sibling = nifti::io::default_mgzip_path(input);
        if (!sibling) return raise(PyExc_ValueError, "invalid input path");
        output = std::move(*sibling);
    }
    return call.run(
        [&]() -> Result<std::string> {
            QUARN_TRY_STATUS(formats::convert_to_mgzip(input, output, threads));
            return output;
        },
        display_text("convert_to_mgzip failed: ", PyExc_IOError),
        [](const std::string& written) {
            return PyUnicode_FromStringAndSize(written.data(), static_cast<Py_ssize_t>(written.size()));
        });
}

constexpr Param kIsParams[] = {{"path"}};
constexpr Signature kIs{"is_mgzip()", kIsParams};

PyObject* is_mgzip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kIs, args, nargs, kwnames);
    std::string path;
    if (!call.read(0, extract_owned_text, path)) return nullptr;
    return call.run([&] { return nifti::io::is_mgzip(path); }, display_text("is_mgzip check failed: ", PyExc_IOError),
                    [](bool answer) { return PyBool_FromLong(answer); });
}

}  // namespace

BindingRun mgzip_functions() {
    static const PyMethodDef rows[] = {
        binding<&save_mgzip>("save_mgzip",
                             QUARN_DOC("save_mgzip(image, path, num_threads=0)",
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
                                       "    >>> quarn.save_mgzip(img, \"brain.nii.mgz\")")),
        binding<&load_mgzip>("load_mgzip",
                             QUARN_DOC("load_mgzip(path, num_threads=0)",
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
                                       "    >>> img = quarn.load_mgzip(\"brain.nii.mgz\")")),
        binding<&convert_to_mgzip>("convert_to_mgzip",
                                   QUARN_DOC("convert_to_mgzip(input_path, output_path=None, num_threads=0)",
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
                                             "    'brain.nii.mgz'")),
        binding<&is_mgzip>("is_mgzip", QUARN_DOC("is_mgzip(path)",
                                                 "Whether a file is Mgzip: its first gzip member records its size in an\n"
                                                 "'IG' subfield, and that size leads to the next such member or to\n"
                                                 "the end of the file. Plain gzip answers False.\n"
                                                 "\n"
                                                 "Args:\n"
                                                 "    path: File to test\n"
                                                 "\n"
                                                 "Returns:\n"
                                                 "    True or False")),
    };
    return rows;
}

}  // namespace quarn::python
