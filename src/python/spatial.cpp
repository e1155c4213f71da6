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

// An interpolation name: true for "trilinear" or "linear", false for "nearest"; any other name raises
// ValueError, with the name appended when `QuoteName`.
template <bool QuoteName>
bool extract_interpolation(PyObject* object, bool& trilinear) {
    // A view of the argument's text, compared in place below.
    std::string_view name;
    if (!extract_text(object, name)) return false;
    // "linear" is accepted as a second spelling of trilinear.
    if (name == "trilinear" || name == "linear") {
        trilinear = true;
    } else if (name == "nearest") {
        trilinear = false;
    } else {
        std::string message = "method must be 'trilinear' or 'nearest'";
        // Only the module function resample passes true. So resample(img, s, method="cubic") gets
        // "method must be 'trilinear' or 'nearest', got cubic", while the NiftiImage methods raise
        // the message without the name.
        if (QuoteName) message += format(", got {}", name);
        raise_quoting_text(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Parsed with the lock held; a bad code raises its display text without a prefix.
bool extract_orientation(PyObject* object, OrientationCode& code) {
    // Used by both the reorient function and the reorient method, so both accept and reject the
    // same codes.
    std::string_view text;
    if (!extract_text(object, text)) return false;
    auto parsed = OrientationCode::parse(text);
    if (!parsed.ok()) {
        // The parse error's own display text becomes the ValueError message as it stands.
        raise_quoting_text(PyExc_ValueError, parsed.error().display());
        return false;
    }
    code = *parsed;
    return true;
}

// These entry points raise the error's display text after their own prefix.
const DisplayText kReorientationFailed = display_text("Reorientation failed: ");
// Shared by the resample function and both resampling methods, so every resampling failure starts
// with this prefix.
const DisplayText kResamplingFailed = display_text("Resampling failed: ");
// Unprefixed text, used by crop_or_pad and flip.
const DisplayText kDisplayText = display_text();

// ---- module functions ----

struct CropOrPadArguments {
    ImageArgument image;
    // Read as a list of any length; the function checks its length itself.
    std::vector<std::uint64_t> target;
};

// Neither param passes a default, so both the image and target_shape are read by read_all.
constexpr auto kCropOrPad =
    declare_function<CropOrPadArguments>("crop_or_pad", "Crop or pad an image to the target shape.",
                                         param("image", &CropOrPadArguments::image, extract_image),
                                         param("target_shape", &CropOrPadArguments::target, extract_u64_list));

PyObject* crop_or_pad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCropOrPad, args, nargs, kwnames);
    CropOrPadArguments a;
    if (!call.read_all(a)) return nullptr;
    // Checked after parsing but before any work. A target_shape of [64, 64], for example, raises
    // this ValueError without calling the core.
    if (a.target.size() != 3) return raise(PyExc_ValueError, "target_shape must be a 3-element sequence");
    // The lambda borrows the parsed image and target; run converts a core failure with the
    // unprefixed display text.
    return call.run([&] { return spatial::crop_or_pad(*a.image.record, a.target); }, kDisplayText);
}

// The spacing goes through the method's converter, so both take the same forms (list, tuple, NumPy array).
struct ResampleArguments {
    ImageArgument image;
    std::array<float, 3> spacing;
    // Filled by extract_interpolation<true>: true for trilinear, false for nearest.
    bool trilinear;
};

// The spacing parameter is called target_spacing here but spacing in the method. The method
// argument defaults to trilinear through none_or(true).
constexpr auto kResample = declare_function<ResampleArguments>(
    "resample", "Resample to target voxel spacing.", param("image", &ResampleArguments::image, extract_image),
    param("target_spacing", &ResampleArguments::spacing, extract_three_f32),
    param("method", &ResampleArguments::trilinear, extract_interpolation<true>, none_or(true)));

PyObject* resample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResample, args, nargs, kwnames);
    ResampleArguments a;
    if (!call.read_all(a)) return nullptr;
    // The image, spacing and interpolation choice go straight to the resampling core; failures get
    // the "Resampling failed: " prefix.
    return call.run([&] { return resample_core::resample_to_spacing(*a.image.record, a.spacing, a.trilinear); },
                    kResamplingFailed);
}

struct ReorientArguments {
    ImageArgument image;
    // Filled by extract_orientation, so a bad code has already raised before run is called.
    OrientationCode code;
};

constexpr auto kReorient = declare_function<ReorientArguments>(
    "reorient", "Reorient an image to the target orientation code (e.g., RAS or LPS).",
    param("image", &ReorientArguments::image, extract_image),
    param("orientation", &ReorientArguments::code, extract_orientation));

PyObject* reorient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kReorient, args, nargs, kwnames);
    ReorientArguments a;
    if (!call.read_all(a)) return nullptr;
    // Failures get the "Reorientation failed: " prefix, but a bad code raised during parsing does
    // not.
    return call.run([&] { return transforms::orientation::reorient(*a.image.record, a.code); }, kReorientationFailed);
}

// ---- NiftiImage methods ----

#define QUARN_CHAINING_RETURNS "\n\nReturns:\n    New NiftiImage (supports method chaining)"
// Shared by the two resampling method docstrings, which both default to trilinear.
#define QUARN_METHOD_ARG "    method: Interpolation method (\"trilinear\" or \"nearest\", default: \"trilinear\")"

// A target (a spacing or a shape) and the interpolation.
template <class Target>
struct TargetArguments {
    Target target;
    // Filled by extract_interpolation<false>, so an unknown name is not echoed back.
    bool trilinear;
};

using SpacingArguments = TargetArguments<std::array<float, 3>>;
// The error message omits the bad name, unlike the module function's.
constexpr auto kResampleMethod = declare_method<SpacingArguments>(
    "NiftiImage", "resample",
    "Resample to target voxel spacing.\n"
    "\n"
    "Args:\n"
    "    spacing: Target spacing as [x, y, z] in mm\n" QUARN_METHOD_ARG QUARN_CHAINING_RETURNS,
    param("spacing", &SpacingArguments::target, extract_three_f32),
    param("method", &SpacingArguments::trilinear, extract_interpolation<false>, none_or(true)));

// MethodCall binds self, and run hands the lambda self's image in place of a parsed image
// argument.
PyObject* resample_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kResampleMethod, self, args, nargs, kwnames);
    SpacingArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run(
        [&](const quarn::NiftiImage& img) { return resample_core::resample_to_spacing(img, a.target, a.trilinear); },
        kResamplingFailed);
}

using ShapeArguments = TargetArguments<std::array<std::uint64_t, 3>>;
// Target is three u64 sizes through extract_three_u64, so a wrong count fails during parsing.
constexpr auto kResampleToShape = declare_method<ShapeArguments>(
    "NiftiImage", "resample_to_shape",
    "Resample to target shape.\n"
    "\n"
    "Args:\n"
    "    shape: Target shape as [depth, height, width]\n" QUARN_METHOD_ARG QUARN_CHAINING_RETURNS,
    param("shape", &ShapeArguments::target, extract_three_u64),
    param("method", &ShapeArguments::trilinear, extract_interpolation<false>, none_or(true)));

// Same flow as resample_method, differing only in the core call and the target type.
PyObject* resample_to_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kResampleToShape, self, args, nargs, kwnames);
    ShapeArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run(
        [&](const quarn::NiftiImage& img) { return resample_core::resample_to_shape(img, a.target, a.trilinear); },
        kResamplingFailed);
}

struct OrientationArguments {
    // The only argument of the reorient method.
    OrientationCode code;
};

constexpr auto kReorientMethod = declare_method<OrientationArguments>(
    "NiftiImage", "reorient",
    "Reorient to target orientation.\n"
    "\n"
    "Args:\n"
    "    orientation: Target orientation code (e.g., \"RAS\", \"LPS\")." QUARN_CHAINING_RETURNS,
    param("orientation", &OrientationArguments::code, extract_orientation));

// Unlike the module function, the image comes from self, so only the orientation is parsed.
PyObject* reorient_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kReorientMethod, self, args, nargs, kwnames);
    OrientationArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return transforms::orientation::reorient(img, a.code); },
                    kReorientationFailed);
}

// A list of sizes: the lengths of crop_or_pad, the axes of flip.
struct SizesArguments {
    // Read by extract_u64_list with no length limit, for both methods that use it.
    std::vector<std::uint64_t> sizes;
};

// target_shape has no default, so the list must be given.
constexpr auto kCropOrPadMethod =
    declare_method<SizesArguments>("NiftiImage", "crop_or_pad",
                                   "Crop or pad to target shape.\n"
                                   "\n"
                                   "Args:\n"
                                   "    target_shape: Target shape as [depth, height, width]" QUARN_CHAINING_RETURNS,
                                   param("target_shape", &SizesArguments::sizes, extract_u64_list));

// Unlike the module function, any number of lengths reaches the core, which wants one per axis.
PyObject* crop_or_pad_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kCropOrPadMethod, self, args, nargs, kwnames);
    SizesArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&](const quarn::NiftiImage& img) { return spatial::crop_or_pad(img, a.sizes); }, kDisplayText);
}

// Reuses SizesArguments. The axis list is passed to spatial::flip without a length or range check
// here.
constexpr auto kFlip =
    declare_method<SizesArguments>("NiftiImage", "flip",
                                   "Flip along specified axes.\n"
                                   "\n"
                                   "Args:\n"
                                   "    axes: List of axes to flip (0=depth, 1=height, 2=width)" QUARN_CHAINING_RETURNS,
                                   param("axes", &SizesArguments::sizes, extract_u64_list));

PyObject* flip_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kFlip, self, args, nargs, kwnames);
    SizesArguments a;
    if (!call.read_all(a)) return nullptr;
    // spatial::flip receives the axis list itself, where the pipeline's flip step receives a mask
    // from flip_mask_of.
    return call.run([&](const quarn::NiftiImage& img) { return spatial::flip(img, a.sizes); }, kDisplayText);
}

#undef QUARN_CHAINING_RETURNS
#undef QUARN_METHOD_ARG

}  // namespace

// Each array is function-static, so the run returned from it stays valid after the call. These
// rows carry no null sentinel, unlike pipeline_methods.
BindingRun spatial_resample_methods() {
    static const PyMethodDef rows[] = {
        binding<&resample_method, kResampleMethod>(),
        binding<&resample_to_shape, kResampleToShape>(),
        binding<&reorient_method, kReorientMethod>(),
    };
    return rows;
}

// The two shape-changing methods, returned as a run separate from the resampling ones.
BindingRun spatial_shape_methods() {
    static const PyMethodDef rows[] = {binding<&crop_or_pad_method, kCropOrPadMethod>(),
                                       binding<&flip_method, kFlip>()};
    return rows;
}

// The three module functions, in the order they are listed here.
BindingRun spatial_functions() {
    static const PyMethodDef rows[] = {
        binding<&crop_or_pad, kCropOrPad>(),
        binding<&resample, kResample>(),
        binding<&reorient, kReorient>(),
    };
    return rows;
}

}  // namespace quarn::python
