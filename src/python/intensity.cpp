// intensity.cpp - z-normalisation, rescaling and clamping as module functions and NiftiImage methods.
#include <array>
#include <cmath>

#include "error/format.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "transforms/intensity.hpp"

namespace quarn::python {

namespace {

namespace ti = transforms::intensity;

// ---- Module functions ----

struct ImageArguments {
    // The shared borrow lives as long as the arguments struct, which covers the whole call.run.
    // The image cannot be changed during the transform.
    ImageArgument image;
};

constexpr auto kZNormalization =
    declare_function<ImageArguments>("z_normalization", "Z-score normalize an image (zero mean, unit variance).",
                                     param("image", &ImageArguments::image, extract_image));

PyObject* z_normalization(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kZNormalization, args, nargs, kwnames);
    ImageArguments a;
    if (!call.read_all(a)) return nullptr;
    // Produces a new image from the borrowed record; the argument itself is left as it was.
    return call.run([&] { return ti::z_normalize(*a.image.record); }, in_context("z_normalization"));
}

// A tuple of exactly two numbers; None and lists are refused like any other non-tuple.
bool extract_range(PyObject* object, std::array<double, 2>& out) { return extract_tuple(object, out, extract_f64); }

struct RescaleIntensityArguments {
    ImageArgument image;
    std::array<double, 2> range;
};

// When output_range is left out, elided fills in (0.0, 1.0), so rescale_intensity(img) maps
// intensities onto [0, 1].
constexpr auto kRescaleIntensity = declare_function<RescaleIntensityArguments>(
    "rescale_intensity", "Rescale intensity to the provided range.",
    param("image", &RescaleIntensityArguments::image, extract_image),
    param("output_range", &RescaleIntensityArguments::range, extract_range, elided(std::array{0.0, 1.0})));

PyObject* rescale_intensity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRescaleIntensity, args, nargs, kwnames);
    RescaleIntensityArguments a;
    if (!call.read_all(a)) return nullptr;
    // The first tuple element becomes the low bound and the second the high bound; this function
    // checks neither.
    return call.run([&] { return ti::rescale_intensity(*a.image.record, a.range[0], a.range[1]); },
                    in_context("rescale_intensity"));
}

struct ClampArguments {
    ImageArgument image;
    // The zero defaults are always overwritten, since both bounds are required parameters.
    double min = 0, max = 0;
};

constexpr auto kClamp = declare_function<ClampArguments>(
    "clamp", "Clamp intensity values into a fixed range.", param("image", &ClampArguments::image, extract_image),
    param("min_value", &ClampArguments::min, extract_f64), param("max_value", &ClampArguments::max, extract_f64));

PyObject* clamp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kClamp, args, nargs, kwnames);
    ClampArguments a;
    if (!call.read_all(a)) return nullptr;
    // Finiteness is tested before order because NaN compares false both ways and would pass the
    // min > max test. clamp(img, nan, 1) fails here instead.
    if (!std::isfinite(a.min))
        return raise(PyExc_ValueError, format("{}: min value must be finite (got {})", "clamp", a.min));
    if (!std::isfinite(a.max))
        return raise(PyExc_ValueError, format("{}: max value must be finite (got {})", "clamp", a.max));
    // For example, clamp(img, 5, 1) raises "clamp: min (5) cannot be greater than max (1)". Equal
    // bounds are allowed.
    if (a.min > a.max)
        return raise(PyExc_ValueError, format("{}: min ({}) cannot be greater than max ({})", "clamp", a.min, a.max));
    return call.run([&] { return ti::clamp(*a.image.record, a.min, a.max); }, in_context("clamp"));
}

// ---- NiftiImage methods ----

constexpr auto kZNormalize = declare_method("NiftiImage", "z_normalize",
                                            "Z-score normalization (zero mean, unit variance).\n"
                                            "\n"
                                            "Returns:\n"
                                            "    New NiftiImage (supports method chaining)");

// The same transform as the module's z_normalization, applied to the borrowed receiver.
PyObject* z_normalize(PyObject* self, PyObject*) {
    MethodCall call(self);
    return call.run([](const quarn::NiftiImage& image) { return ti::z_normalize(image); }, in_context("z_normalize"));
}

// The two bounds of the methods, under the names each gives them.
struct BoundsArguments {
    // Shared by rescale and the clamp method, which name these two bounds out_min/out_max and
    // min/max.
    double low = 0, high = 0;
};

constexpr auto kRescale = declare_method<BoundsArguments>("NiftiImage", "rescale",
                                                          "Rescale intensity to range [min, max].\n"
                                                          "\n"
                                                          "Args:\n"
                                                          "    out_min: Minimum output value\n"
                                                          "    out_max: Maximum output value\n"
                                                          "\n"
                                                          "Returns:\n"
                                                          "    New NiftiImage (supports method chaining)",
                                                          param("out_min", &BoundsArguments::low, extract_f64),
                                                          param("out_max", &BoundsArguments::high, extract_f64));

PyObject* rescale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kRescale, self, args, nargs, kwnames);
    BoundsArguments a;
    if (!call.read_all(a)) return nullptr;
    // The bounds are passed to rescale_intensity in the order they were given.
    return call.run([&](const quarn::NiftiImage& image) { return ti::rescale_intensity(image, a.low, a.high); },
                    in_context("rescale"));
}

constexpr auto kClampMethod = declare_method<BoundsArguments>("NiftiImage", "clamp",
                                                              "Clamp intensity values to range [min, max].\n"
                                                              "\n"
                                                              "Args:\n"
                                                              "    min: Minimum value\n"
                                                              "    max: Maximum value\n"
                                                              "\n"
                                                              "Returns:\n"
                                                              "    New NiftiImage (supports method chaining)",
                                                              param("min", &BoundsArguments::low, extract_f64),
                                                              param("max", &BoundsArguments::high, extract_f64));

// Unlike the module function, the method leaves its bounds to the core's own check.
PyObject* clamp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kClampMethod, self, args, nargs, kwnames);
    BoundsArguments a;
    if (!call.read_all(a)) return nullptr;
    // Unchecked bounds go straight to ti::clamp, and its errors come back under the context
    // "clamp".
    return call.run([&](const quarn::NiftiImage& image) { return ti::clamp(image, a.low, a.high); },
                    in_context("clamp"));
}

}  // namespace

BindingRun intensity_methods() {
    // These become NiftiImage methods through the run splicing in image.cpp, not module functions.
    static const PyMethodDef rows[] = {
        binding<&z_normalize, kZNormalize>(),
        binding<&rescale, kRescale>(),
        binding<&clamp_method, kClampMethod>(),
    };
    return rows;
}

BindingRun intensity_functions() {
    // Static rows for the module functions; the storage outlives every module that refers to it.
    static const PyMethodDef rows[] = {
        binding<&z_normalization, kZNormalization>(),
        binding<&rescale_intensity, kRescaleIntensity>(),
        binding<&clamp, kClamp>(),
    };
    return rows;
}

}  // namespace quarn::python
