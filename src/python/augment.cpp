// augment.cpp - the random augmentation functions: random_flip .. random_augment.
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "error/format.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "transforms/augment.hpp"

namespace quarn::python {

namespace {

namespace augment = transforms::augment;

using Seed = std::optional<std::uint64_t>;

// Fields are filled by kRandomFlip's params in order, each through the converter named there; prob
// is narrowed to the nearest single-precision value by extract_f32.
struct FlipArguments {
    ImageArgument image;
    std::vector<std::uint64_t> axes;
    float prob;
    Seed seed;
};

// prob and seed may be omitted; prob then takes 0.5, matching the docstring, while image and axes
// are required.
constexpr auto kRandomFlip = declare_function<FlipArguments>(
    "random_flip",
    "Apply random flip along specified axes with given probability.\n"
    "\n"
    "Args:\n"
    "    image: Input image\n"
    "    axes: Axes that may be flipped (0=depth, 1=height, 2=width)\n"
    "    prob: Probability of flipping each axis (default: 0.5)\n"
    "    seed: Optional random seed for reproducibility\n"
    "\n"
    "Returns:\n"
    "    Augmented image\n"
    "\n"
    "Example:\n"
    "    >>> augmented = quarn.random_flip(img, [0, 1, 2], prob=0.5)",
    param("image", &FlipArguments::image, extract_image), param("axes", &FlipArguments::axes, extract_u64_list),
    param("prob", &FlipArguments::prob, extract_f32, none_or(0.5f)),
    param("seed", &FlipArguments::seed, extract_u64, none));

// Arguments are converted first, then checked here (finite prob in [0, 1], axes 0 to 2), and only
// a fully valid call reaches the core, so no image work starts on bad input.
PyObject* random_flip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomFlip, args, nargs, kwnames);
    FlipArguments a;
    // A false return means an exception is already set, so returning nullptr hands it to Python
    // unchanged.
    if (!call.read_all(a)) return nullptr;
    // The 32-bit value the draw compares against, shown with the digits of its 64-bit widening.
    const double p = a.prob;
    // Finiteness is tested first because NaN fails both p < 0.0 and p > 1.0 and would slip through
    // the range check; prob=float('nan') gets "must be finite", and prob=1.5 gets the range
    // message.
    if (!std::isfinite(p))
        return raise(PyExc_ValueError, format("random_flip: probability must be finite (got {})", p));
    if (p < 0.0 || p > 1.0)
        return raise(PyExc_ValueError, format("random_flip: probability must be between 0.0 and 1.0 (got {})", p));
    // Axes are unsigned, so only the upper bound needs checking; duplicates such as [0, 0] are not
    // refused here and reach the core as given.
    for (std::uint64_t axis : a.axes) {
        if (axis > 2)
            return raise(PyExc_ValueError,
                         format("random_flip: axis {} is out of range (must be 0, 1, or 2)", axis));
    }
    // The lambda captures `a` by reference, which stays valid because `a` lives until this
    // function returns; the core gets the float prob rather than the widened p.
    return call.run([&] { return augment::random_flip(*a.image.record, a.axes, a.prob, a.seed); }, display_text());
}

// random_gaussian_noise, random_intensity_scale and random_intensity_shift: an image, one number
// defaulting to 0.1 and a seed, errors through error_to_pyerr under the function's name.
struct NumberAndSeedArguments {
    // Holds std, scale_range or shift_range, depending on which declaration filled it.
    ImageArgument image;
    float value;
    Seed seed;
};

// The number parameter's Python name changes per function while its field stays `value`; consteval
// forces each declaration to be built during compilation.
consteval auto declare_number_and_seed(const char* name, const char* number, const char* body) {
    return declare_function<NumberAndSeedArguments>(
        name, body, param("image", &NumberAndSeedArguments::image, extract_image),
        param(number, &NumberAndSeedArguments::value, extract_f32, none_or(0.1f)),
        param("seed", &NumberAndSeedArguments::seed, extract_u64, none));
}

// One body serves the three functions: Decl supplies the signature and the error context name, and
// Core the transform, so each binding row instantiates its own copy.
template <const auto& Decl, Result<NiftiImage> (*Core)(const NiftiImage&, float, std::optional<std::uint64_t>)>
PyObject* number_and_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(Decl, args, nargs, kwnames);
    NumberAndSeedArguments a;
    if (!call.read_all(a)) return nullptr;
    // Errors are reported under Decl.name, so for example a failing random_intensity_scale call is
    // named "random_intensity_scale".
    return call.run([&] { return Core(*a.image.record, a.value, a.seed); }, in_context(Decl.name));
}

// Only the parameter name and docstring differ among the three declarations built by
// declare_number_and_seed.
constexpr auto kRandomGaussianNoise = declare_number_and_seed("random_gaussian_noise", "std",
                                                              "Add random Gaussian noise to image.\n"
                                                              "\n"
                                                              "Args:\n"
                                                              "    image: Input image\n"
                                                              "    std: Standard deviation of noise (default: 0.1)\n"
                                                              "    seed: Optional random seed for reproducibility\n"
                                                              "\n"
                                                              "Returns:\n"
                                                              "    Augmented image");

constexpr auto kRandomIntensityScale =
    declare_number_and_seed("random_intensity_scale", "scale_range",
                            "Randomly scale image intensity.\n"
                            "\n"
                            "Multiplies intensity by a random factor sampled from [1-scale_range, 1+scale_range].\n"
                            "\n"
                            "Args:\n"
                            "    image: Input image\n"
                            "    scale_range: Range for random scaling factor (default: 0.1, meaning 0.9-1.1)\n"
                            "    seed: Optional random seed for reproducibility\n"
                            "\n"
                            "Returns:\n"
                            "    Augmented image");

constexpr auto kRandomIntensityShift =
    declare_number_and_seed("random_intensity_shift", "shift_range",
                            "Randomly shift image intensity.\n"
                            "\n"
                            "Adds a random offset sampled from [-shift_range, shift_range].\n"
                            "\n"
                            "Args:\n"
                            "    image: Input image\n"
                            "    shift_range: Range for random shift (default: 0.1)\n"
                            "    seed: Optional random seed for reproducibility\n"
                            "\n"
                            "Returns:\n"
                            "    Augmented image");

// extract_tuple accepts only a real tuple of exactly two items: axes=[0, 1] raises TypeError
// "'list' object cannot be converted to 'tuple'", and (0, 1, 2) raises ValueError "expected tuple
// of length 2, but got tuple of length 3".
bool extract_axis_pair(PyObject* object, std::array<std::uint64_t, 2>& out) {
    return extract_tuple(object, out, extract_u64);
}

// Unlike FlipArguments, axes is a fixed pair read from a tuple, not a list of any length.
struct RotateArguments {
    ImageArgument image;
    std::array<std::uint64_t, 2> axes;
    Seed seed;
};

constexpr auto kRandomRotate90 = declare_function<RotateArguments>(
    "random_rotate_90",
    "Randomly rotate image by 90-degree increments.\n"
    "\n"
    "Performs random rotation in specified plane by 0, 90, 180, or 270 degrees.\n"
    "\n"
    "Args:\n"
    "    image: Input image\n"
    "    axes: Tuple of two axes defining rotation plane (e.g., (0, 1) for depth-height plane)\n"
    "    seed: Optional random seed for reproducibility\n"
    "\n"
    "Returns:\n"
    "    Augmented image",
    param("image", &RotateArguments::image, extract_image), param("axes", &RotateArguments::axes, extract_axis_pair),
    param("seed", &RotateArguments::seed, extract_u64, none));

// No axis range check is made here, unlike random_flip; whatever the core does with the pair is
// reported by call.run.
PyObject* random_rotate_90(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomRotate90, args, nargs, kwnames);
    RotateArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return augment::random_rotate_90(*a.image.record, a.axes, a.seed); }, display_text());
}

// The same strict two-item tuple rule as extract_axis_pair, with each bound narrowed to single
// precision; the order of the two bounds is not checked here.
bool extract_bounds(PyObject* object, std::array<float, 2>& out) { return extract_tuple(object, out, extract_f32); }

struct GammaArguments {
    ImageArgument image;
    std::array<float, 2> range;
    Seed seed;
};

// gamma_range defaults to (0.7, 1.5) when omitted; a list such as [0.7, 1.5] is refused by
// extract_bounds.
constexpr auto kRandomGamma = declare_function<GammaArguments>(
    "random_gamma",
    "Apply random gamma correction to image intensity.\n"
    "\n"
    "Applies the transform: output = input^gamma where gamma is randomly sampled.\n"
    "\n"
    "Args:\n"
    "    image: Input image (should be normalized to [0, 1] for best results)\n"
    "    gamma_range: Range for gamma sampling as (min, max) (default: (0.7, 1.5))\n"
    "    seed: Optional random seed for reproducibility\n"
    "\n"
    "Returns:\n"
    "    Augmented image",
    param("image", &GammaArguments::image, extract_image),
    param("gamma_range", &GammaArguments::range, extract_bounds, none_or(std::array{0.7f, 1.5f})),
    param("seed", &GammaArguments::seed, extract_u64, none));

PyObject* random_gamma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomGamma, args, nargs, kwnames);
    GammaArguments a;
    if (!call.read_all(a)) return nullptr;
    // range[0] is passed as the lower bound and range[1] as the upper, exactly as the caller gave
    // them, with errors reported under the literal name "random_gamma".
    return call.run([&] { return augment::random_gamma(*a.image.record, a.range[0], a.range[1], a.seed); },
                    in_context("random_gamma"));
}

// Only an image and a seed; the mix of augmentations and their settings is chosen by the core, not
// by arguments.
struct AugmentArguments {
    ImageArgument image;
    Seed seed;
};

constexpr auto kRandomAugment = declare_function<AugmentArguments>(
    "random_augment",
    "Apply a random combination of common augmentations.\n"
    "\n"
    "This is a convenience function that applies multiple augmentations:\n"
    "- Random flip (prob=0.5 per axis)\n"
    "- Random intensity scale\n"
    "- Random intensity shift\n"
    "- Random Gaussian noise\n"
    "\n"
    "Args:\n"
    "    image: Input image\n"
    "    seed: Optional random seed for reproducibility\n"
    "\n"
    "Returns:\n"
    "    Augmented image",
    param("image", &AugmentArguments::image, extract_image), param("seed", &AugmentArguments::seed, extract_u64, none));

// Reads the arguments and runs the core with no checks of its own, since the call takes no numeric
// parameters.
PyObject* random_augment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomAugment, args, nargs, kwnames);
    AugmentArguments a;
    if (!call.read_all(a)) return nullptr;
    return call.run([&] { return augment::random_augment(*a.image.record, a.seed); }, display_text());
}

}  // namespace

// The rows have static storage, so they are built once on the first call and stay alive after it
// returns, as CPython keeps pointers to method definitions for the life of the module.
BindingRun augment_functions() {
    static const PyMethodDef rows[] = {
        binding<&random_flip, kRandomFlip>(),
        binding<&number_and_seed<kRandomGaussianNoise, &augment::random_gaussian_noise>, kRandomGaussianNoise>(),
        binding<&number_and_seed<kRandomIntensityScale, &augment::random_intensity_scale>, kRandomIntensityScale>(),
        binding<&number_and_seed<kRandomIntensityShift, &augment::random_intensity_shift>, kRandomIntensityShift>(),
        binding<&random_rotate_90, kRandomRotate90>(),
        binding<&random_gamma, kRandomGamma>(),
        binding<&random_augment, kRandomAugment>(),
    };
    return rows;
}

}  // namespace quarn::python
