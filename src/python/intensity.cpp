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

constexpr Param kImageParams[] = {{"image"}};
constexpr Signature kZNormalization{"z_normalization()", kImageParams};

PyObject* z_normalization(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kZNormalization, args, nargs, kwnames);
    ImageArgument image;
    if (!call.read(0, extract_image, image)) return nullptr;
    return call.run([&] { return ti::z_normalize(*image.record); }, in_context("z_normalization"));
}

// A tuple of exactly two numbers; None and lists are refused like any other non-tuple.
bool extract_range(PyObject* object, std::array<double, 2>& out) { return extract_tuple(object, out, extract_f64); }

constexpr Param kRescaleIntensityParams[] = {{"image"}, {"output_range", Default::Value}};
constexpr Signature kRescaleIntensity{"rescale_intensity()", kRescaleIntensityParams};

PyObject* rescale_intensity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRescaleIntensity, args, nargs, kwnames);
    ImageArgument image;
    std::array<double, 2> range = {0.0, 1.0};
    if (!call.read(0, extract_image, image) || !call.read(1, extract_range, range)) return nullptr;
    return call.run([&] { return ti::rescale_intensity(*image.record, range[0], range[1]); },
                    in_context("rescale_intensity"));
}

constexpr Param kClampParams[] = {{"image"}, {"min_value"}, {"max_value"}};
constexpr Signature kClamp{"clamp()", kClampParams};

PyObject* clamp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kClamp, args, nargs, kwnames);
    ImageArgument image;
    double min_value = 0, max_value = 0;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_f64, min_value) ||
        !call.read(2, extract_f64, max_value))
        return nullptr;
    if (!std::isfinite(min_value))
        return raise(PyExc_ValueError, format("{}: min value must be finite (got {})", "clamp", min_value));
    if (!std::isfinite(max_value))
        return raise(PyExc_ValueError, format("{}: max value must be finite (got {})", "clamp", max_value));
    if (min_value > max_value)
        return raise(PyExc_ValueError,
                     format("{}: min ({}) cannot be greater than max ({})", "clamp", min_value, max_value));
    return call.run([&] { return ti::clamp(*image.record, min_value, max_value); }, in_context("clamp"));
}

// ---- NiftiImage methods ----

PyObject* z_normalize(PyObject* self, PyObject*) {
    MethodCall call(self);
    return call.run([](const quarn::NiftiImage& image) { return ti::z_normalize(image); }, in_context("z_normalize"));
}

constexpr Param kRescaleParams[] = {{"out_min"}, {"out_max"}};
constexpr Signature kRescale{"NiftiImage.rescale()", kRescaleParams};

PyObject* rescale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kRescale, self, args, nargs, kwnames);
    double out_min = 0, out_max = 0;
    if (!call.read(0, extract_f64, out_min) || !call.read(1, extract_f64, out_max)) return nullptr;
    return call.run([&](const quarn::NiftiImage& image) { return ti::rescale_intensity(image, out_min, out_max); },
                    in_context("rescale"));
}

constexpr Param kClampMethodParams[] = {{"min"}, {"max"}};
constexpr Signature kClampMethod{"NiftiImage.clamp()", kClampMethodParams};

// Unlike the module function, the method leaves its bounds to the core's own check.
PyObject* clamp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kClampMethod, self, args, nargs, kwnames);
    double min = 0, max = 0;
    if (!call.read(0, extract_f64, min) || !call.read(1, extract_f64, max)) return nullptr;
    return call.run([&](const quarn::NiftiImage& image) { return ti::clamp(image, min, max); }, in_context("clamp"));
}

}  // namespace

BindingRun intensity_methods() {
    static const PyMethodDef rows[] = {
        binding<&z_normalize>("z_normalize", QUARN_DOC("z_normalize($self)",
                                                       "Z-score normalization (zero mean, unit variance).\n"
                                                       "\n"
                                                       "Returns:\n"
                                                       "    New NiftiImage (supports method chaining)")),
        binding<&rescale>("rescale", QUARN_DOC("rescale($self, out_min, out_max)",
                                               "Rescale intensity to range [min, max].\n"
                                               "\n"
                                               "Args:\n"
                                               "    out_min: Minimum output value\n"
                                               "    out_max: Maximum output value\n"
                                               "\n"
                                               "Returns:\n"
                                               "    New NiftiImage (supports method chaining)")),
        binding<&clamp_method>("clamp", QUARN_DOC("clamp($self, min, max)",
                                                  "Clamp intensity values to range [min, max].\n"
                                                  "\n"
                                                  "Args:\n"
                                                  "    min: Minimum value\n"
                                                  "    max: Maximum value\n"
                                                  "\n"
                                                  "Returns:\n"
                                                  "    New NiftiImage (supports method chaining)")),
    };
    return rows;
}

BindingRun intensity_functions() {
    static const PyMethodDef rows[] = {
        binding<&z_normalization>("z_normalization",
                                  QUARN_DOC("z_normalization(image)",
                                            "Z-score normalize an image (zero mean, unit variance).")),
        binding<&rescale_intensity>("rescale_intensity", QUARN_DOC("rescale_intensity(image, output_range=...)",
                                                                   "Rescale intensity to the provided range.")),
        binding<&clamp>("clamp",
                        QUARN_DOC("clamp(image, min_value, max_value)", "Clamp intensity values into a fixed range.")),
    };
    return rows;
}

}  // namespace quarn::python
