// spatial.cpp - the Python entry points of crop or pad, flip, reorientation and resampling.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/format.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "transforms/orientation.hpp"
#include "transforms/resample.hpp"
#include "transforms/spatial.hpp"

namespace quarn::python {

namespace {

namespace spatial = transforms::spatial;
namespace resample_core = transforms::resample;

bool extract_spacing_tuple(PyObject* object, std::array<float, 3>& out) {
    return extract_tuple(object, out, extract_f32);
}

// The interpolation named by argument `i` (omitted or None: trilinear). A name other than "trilinear",
// "linear" or "nearest" raises ValueError, with the name appended when `quote_name`.
bool read_method(Call& call, std::size_t i, bool quote_name, bool& trilinear) {
    std::string_view name = "trilinear";
    if (!call.read(i, extract_text, name)) return false;
    if (name == "trilinear" || name == "linear") {
        trilinear = true;
    } else if (name == "nearest") {
        trilinear = false;
    } else {
        std::string message = "method must be 'trilinear' or 'nearest'";
        if (quote_name) message += format(", got {}", name);
        raise(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Parsed with the lock held; a bad code raises its display text without a prefix.
bool read_orientation(Call& call, std::size_t i, OrientationCode& code) {
    std::string_view text;
    if (!call.read(i, extract_text, text)) return false;
    auto parsed = OrientationCode::parse(text);
    if (!parsed.ok()) {
        raise(PyExc_ValueError, parsed.error().display());
        return false;
    }
    code = *parsed;
    return true;
}

// These entry points raise the error's display text after their own prefix.
const DisplayText kReorientationFailed = display_text("Reorientation failed: ");
const DisplayText kResamplingFailed = display_text("Resampling failed: ");
const DisplayText kDisplayText = display_text();

// ---- module functions ----

constexpr Param kCropOrPadParams[] = {{"image"}, {"target_shape"}};
constexpr Signature kCropOrPad{"crop_or_pad()", kCropOrPadParams};

PyObject* crop_or_pad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCropOrPad, args, nargs, kwnames);
    ImageArgument image;
    std::vector<std::uint64_t> target;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_u64_list, target)) return nullptr;
    if (target.size() != 3) return raise(PyExc_ValueError, "target_shape must be a 3-element sequence");
    return call.run([&] { return spatial::crop_or_pad(*image.record, target); }, kDisplayText);
}

constexpr Param kResampleParams[] = {{"image"}, {"target_spacing"}, {"method", Default::None}};
constexpr Signature kResample{"resample()", kResampleParams};

PyObject* resample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResample, args, nargs, kwnames);
    ImageArgument image;
    std::array<float, 3> spacing{};
    bool trilinear = true;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_spacing_tuple, spacing) ||
        !read_method(call, 2, true, trilinear))
        return nullptr;
    return call.run([&] { return resample_core::resample_to_spacing(*image.record, spacing, trilinear); },
                    kResamplingFailed);
}

constexpr Param kReorientParams[] = {{"image"}, {"orientation"}};
constexpr Signature kReorient{"reorient()", kReorientParams};

PyObject* reorient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kReorient, args, nargs, kwnames);
    ImageArgument image;
    OrientationCode code;
    if (!call.read(0, extract_image, image) || !read_orientation(call, 1, code)) return nullptr;
    return call.run([&] { return transforms::orientation::reorient(*image.record, code); }, kReorientationFailed);
}

// ---- NiftiImage methods ----

constexpr Param kSpacingParams[] = {{"spacing"}, {"method", Default::None}};
constexpr Signature kResampleMethod{"NiftiImage.resample()", kSpacingParams};

PyObject* resample_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kResampleMethod, self, args, nargs, kwnames);
    std::array<float, 3> spacing{};
    bool trilinear = true;
    if (!call.read(0, extract_three_f32, spacing) || !read_method(call, 1, false, trilinear)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return resample_core::resample_to_spacing(img, spacing, trilinear); },
                    kResamplingFailed);
}

constexpr Param kShapeParams[] = {{"shape"}, {"method", Default::None}};
constexpr Signature kResampleToShape{"NiftiImage.resample_to_shape()", kShapeParams};

PyObject* resample_to_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kResampleToShape, self, args, nargs, kwnames);
    std::array<std::uint64_t, 3> shape{};
    bool trilinear = true;
    if (!call.read(0, extract_three_u64, shape) || !read_method(call, 1, false, trilinear)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return resample_core::resample_to_shape(img, shape, trilinear); },
                    kResamplingFailed);
}

constexpr Param kOrientationParams[] = {{"orientation"}};
constexpr Signature kReorientMethod{"NiftiImage.reorient()", kOrientationParams};

PyObject* reorient_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kReorientMethod, self, args, nargs, kwnames);
    OrientationCode code;
    if (!read_orientation(call, 0, code)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return transforms::orientation::reorient(img, code); },
                    kReorientationFailed);
}

constexpr Param kTargetShapeParams[] = {{"target_shape"}};
constexpr Signature kCropOrPadMethod{"NiftiImage.crop_or_pad()", kTargetShapeParams};

// Unlike the module function, any number of lengths reaches the core, which wants one per axis.
PyObject* crop_or_pad_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kCropOrPadMethod, self, args, nargs, kwnames);
    std::vector<std::uint64_t> target;
    if (!call.read(0, extract_u64_list, target)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return spatial::crop_or_pad(img, target); }, kDisplayText);
}

constexpr Param kAxesParams[] = {{"axes"}};
constexpr Signature kFlip{"NiftiImage.flip()", kAxesParams};

PyObject* flip_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kFlip, self, args, nargs, kwnames);
    std::vector<std::uint64_t> axes;
    if (!call.read(0, extract_u64_list, axes)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return spatial::flip(img, axes); }, kDisplayText);
}

#define QUARN_CHAINING_RETURNS "\n\nReturns:\n    New NiftiImage (supports method chaining)"
#define QUARN_METHOD_ARG                                                                  \
    "    method: Interpolation method (\"trilinear\" or \"nearest\", default: \"trilinear\")"

}  // namespace

BindingRun spatial_resample_methods() {
    static const PyMethodDef rows[] = {
        binding<&resample_method>("resample", QUARN_DOC("resample($self, spacing, method=None)",
                                                        "Resample to target voxel spacing.\n"
                                                        "\n"
                                                        "Args:\n"
                                                        "    spacing: Target spacing as [x, y, z] in mm\n"
                                                        QUARN_METHOD_ARG QUARN_CHAINING_RETURNS)),
        binding<&resample_to_shape>("resample_to_shape", QUARN_DOC("resample_to_shape($self, shape, method=None)",
                                                                   "Resample to target shape.\n"
                                                                   "\n"
                                                                   "Args:\n"
                                                                   "    shape: Target shape as [depth, height, width]\n"
                                                                   QUARN_METHOD_ARG QUARN_CHAINING_RETURNS)),
        binding<&reorient_method>("reorient",
                                  QUARN_DOC("reorient($self, orientation)",
                                            "Reorient to target orientation.\n"
                                            "\n"
                                            "Args:\n"
                                            "    orientation: Target orientation code (e.g., \"RAS\", \"LPS\")."
                                            QUARN_CHAINING_RETURNS)),
    };
    return rows;
}

BindingRun spatial_shape_methods() {
    static const PyMethodDef rows[] = {
        binding<&crop_or_pad_method>("crop_or_pad", QUARN_DOC("crop_or_pad($self, target_shape)",
                                                              "Crop or pad to target shape.\n"
                                                              "\n"
                                                              "Args:\n"
                                                              "    target_shape: Target shape as [depth, height, width]"
                                                              QUARN_CHAINING_RETURNS)),
        binding<&flip_method>("flip", QUARN_DOC("flip($self, axes)",
                                                "Flip along specified axes.\n"
                                                "\n"
                                                "Args:\n"
                                                "    axes: List of axes to flip (0=depth, 1=height, 2=width)"
                                                QUARN_CHAINING_RETURNS)),
    };
    return rows;
}

BindingRun spatial_functions() {
    static const PyMethodDef rows[] = {
        binding<&crop_or_pad>("crop_or_pad", QUARN_DOC("crop_or_pad(image, target_shape)",
                                                       "Crop or pad an image to the target shape.")),
        binding<&resample>("resample", QUARN_DOC("resample(image, target_spacing, method=None)",
                                                 "Resample to target voxel spacing.")),
        binding<&reorient>("reorient", QUARN_DOC("reorient(image, orientation)",
                                                 "Reorient an image to the target orientation code (e.g., RAS or LPS).")),
    };
    return rows;
}

}  // namespace quarn::python
