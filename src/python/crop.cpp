// crop.cpp - the module functions that read boxes of files and plan crop regions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "error/format.hpp"
#include "nifti/io/cropped.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

using Box3 = nifti::io::Box3;

// Three non-negative integers (offsets, shapes).
bool extract_box(PyObject* object, Box3& out) { return extract_group(object, out, extract_u64); }

std::string load_cropped_context(const std::string& path) { return format("Failed to load cropped {}", path); }

constexpr Param kLoadCroppedParams[] = {{"path"}, {"crop_offset"}, {"crop_shape"}};
constexpr Signature kLoadCropped{"load_cropped()", kLoadCroppedParams};

PyObject* load_cropped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadCropped, args, nargs, kwnames);
    std::string_view path_text;
    Box3 offset{}, shape{};
    if (!call.read(0, extract_text, path_text) || !call.read(1, extract_box, offset) ||
        !call.read(2, extract_box, shape))
        return nullptr;
    const std::optional<std::string> path = validate_file_path(path_text, "load_cropped");
    if (!path) return nullptr;
    return call.run([&] { return nifti::io::load_cropped(*path, offset, shape); }, in_context(load_cropped_context(*path)));
}

}  // namespace

BindingRun crop_functions() {
    static const PyMethodDef rows[] = {
        binding<&load_cropped>(
            "load_cropped",
            QUARN_DOC("load_cropped(path, crop_offset, crop_shape)",
                      "Load only a cropped region from a NIfTI file without loading entire volume.\n"
                      "\n"
                      "Only the box's voxels are copied: a .nii file is memory-mapped for the call, a .nii.gz\n"
                      "file is decompressed once and kept in the decompression cache. The result is 3-D\n"
                      "(the first volume of a 4-D file), in the file's data type, with its origin moved to\n"
                      "the box.\n"
                      "\n"
                      "Args:\n"
                      "    path: Path to the NIfTI file (.nii or .nii.gz)\n"
                      "    crop_offset: First voxel of the box, [x, y, z]\n"
                      "    crop_shape: Size of the box in voxels, [x, y, z]\n"
                      "\n"
                      "Returns:\n"
                      "    NiftiImage holding the box\n"
                      "\n"
                      "Example:\n"
                      "    >>> patch = quarn.load_cropped(\"brain.nii\", [32, 32, 16], [96, 96, 96])")),
    };
    return rows;
}

}  // namespace quarn::python
