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

bool extract_seed(PyObject* object, std::optional<std::uint64_t>& out) {
    std::uint64_t seed = 0;
    if (!extract_u64(object, seed)) return false;
    out = seed;
    return true;
}

constexpr Param kFlipParams[] = {{"image"}, {"axes"}, {"prob", Default::None}, {"seed", Default::None}};
constexpr Signature kRandomFlip{"random_flip()", kFlipParams};

PyObject* random_flip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomFlip, args, nargs, kwnames);
    ImageArgument image;
    std::vector<std::uint64_t> axes;
    float prob = 0.5f;
    std::optional<std::uint64_t> seed;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_u64_list, axes) ||
        !call.read(2, extract_f32, prob) || !call.read(3, extract_seed, seed))
        return nullptr;
    // The 32-bit value the draw compares against, shown with the digits of its 64-bit widening.
    const double p = prob;
    if (!std::isfinite(p))
        return raise(PyExc_ValueError, format("random_flip: probability must be finite (got {})", p));
    if (p < 0.0 || p > 1.0)
        return raise(PyExc_ValueError, format("random_flip: probability must be between 0.0 and 1.0 (got {})", p));
    for (std::uint64_t axis : axes) {
        if (axis > 2)
            return raise(PyExc_ValueError,
                         format("random_flip: axis {} is out of range (must be 0, 1, or 2)", axis));
    }
    return call.run([&] { return augment::random_flip(*image.record, axes, prob, seed); }, display_text());
}

// random_gaussian_noise, random_intensity_scale and random_intensity_shift: an image, one number
// defaulting to 0.1 and a seed, errors through error_to_pyerr under the function's name.
template <Result<NiftiImage> (*Core)(const NiftiImage&, float, std::optional<std::uint64_t>)>
PyObject* number_and_seed(const Signature& signature, const char* context, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    FunctionCall call(signature, args, nargs, kwnames);
    ImageArgument image;
    float value = 0.1f;
    std::optional<std::uint64_t> seed;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_f32, value) || !call.read(2, extract_seed, seed))
        return nullptr;
    return call.run([&] { return Core(*image.record, value, seed); }, in_context(context));
}

constexpr Param kNoiseParams[] = {{"image"}, {"std", Default::None}, {"seed", Default::None}};
constexpr Signature kRandomGaussianNoise{"random_gaussian_noise()", kNoiseParams};

PyObject* random_gaussian_noise(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return number_and_seed<&augment::random_gaussian_noise>(kRandomGaussianNoise, "random_gaussian_noise", args,
                                                            nargs, kwnames);
}

constexpr Param kScaleParams[] = {{"image"}, {"scale_range", Default::None}, {"seed", Default::None}};
constexpr Signature kRandomIntensityScale{"random_intensity_scale()", kScaleParams};

PyObject* random_intensity_scale(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return number_and_seed<&augment::random_intensity_scale>(kRandomIntensityScale, "random_intensity_scale", args,
                                                             nargs, kwnames);
}

constexpr Param kShiftParams[] = {{"image"}, {"shift_range", Default::None}, {"seed", Default::None}};
constexpr Signature kRandomIntensityShift{"random_intensity_shift()", kShiftParams};

PyObject* random_intensity_shift(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return number_and_seed<&augment::random_intensity_shift>(kRandomIntensityShift, "random_intensity_shift", args,
                                                             nargs, kwnames);
}

constexpr Param kRotateParams[] = {{"image"}, {"axes"}, {"seed", Default::None}};
constexpr Signature kRandomRotate90{"random_rotate_90()", kRotateParams};

PyObject* random_rotate_90(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomRotate90, args, nargs, kwnames);
    ImageArgument image;
    std::array<std::uint64_t, 2> axes{};
    std::optional<std::uint64_t> seed;
    const auto axis_pair = [](PyObject* o, std::array<std::uint64_t, 2>& out) {
        return extract_tuple(o, out, extract_u64);
    };
    if (!call.read(0, extract_image, image) || !call.read(1, axis_pair, axes) || !call.read(2, extract_seed, seed))
        return nullptr;
    return call.run([&] { return augment::random_rotate_90(*image.record, axes, seed); }, display_text());
}

constexpr Param kGammaParams[] = {{"image"}, {"gamma_range", Default::None}, {"seed", Default::None}};
constexpr Signature kRandomGamma{"random_gamma()", kGammaParams};

PyObject* random_gamma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomGamma, args, nargs, kwnames);
    ImageArgument image;
    std::array<float, 2> range{0.7f, 1.5f};
    std::optional<std::uint64_t> seed;
    const auto bounds = [](PyObject* o, std::array<float, 2>& out) { return extract_tuple(o, out, extract_f32); };
    if (!call.read(0, extract_image, image) || !call.read(1, bounds, range) || !call.read(2, extract_seed, seed))
        return nullptr;
    return call.run([&] { return augment::random_gamma(*image.record, range[0], range[1], seed); },
                    in_context("random_gamma"));
}

constexpr Param kAugmentParams[] = {{"image"}, {"seed", Default::None}};
constexpr Signature kRandomAugment{"random_augment()", kAugmentParams};

PyObject* random_augment(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomAugment, args, nargs, kwnames);
    ImageArgument image;
    std::optional<std::uint64_t> seed;
    if (!call.read(0, extract_image, image) || !call.read(1, extract_seed, seed)) return nullptr;
    return call.run([&] { return augment::random_augment(*image.record, seed); }, display_text());
}

}  // namespace

BindingRun augment_functions() {
    static const PyMethodDef rows[] = {
        binding<&random_flip>(
            "random_flip", QUARN_DOC("random_flip(image, axes, prob=None, seed=None)",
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
                                     "    >>> augmented = quarn.random_flip(img, [0, 1, 2], prob=0.5)")),
        binding<&random_gaussian_noise>(
            "random_gaussian_noise", QUARN_DOC("random_gaussian_noise(image, std=None, seed=None)",
                                               "Add random Gaussian noise to image.\n"
                                               "\n"
                                               "Args:\n"
                                               "    image: Input image\n"
                                               "    std: Standard deviation of noise (default: 0.1)\n"
                                               "    seed: Optional random seed for reproducibility\n"
                                               "\n"
                                               "Returns:\n"
                                               "    Augmented image")),
        binding<&random_intensity_scale>(
            "random_intensity_scale",
            QUARN_DOC("random_intensity_scale(image, scale_range=None, seed=None)",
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
                      "    Augmented image")),
        binding<&random_intensity_shift>(
            "random_intensity_shift", QUARN_DOC("random_intensity_shift(image, shift_range=None, seed=None)",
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
                                                "    Augmented image")),
        binding<&random_rotate_90>(
            "random_rotate_90",
            QUARN_DOC("random_rotate_90(image, axes, seed=None)",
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
                      "    Augmented image")),
        binding<&random_gamma>(
            "random_gamma", QUARN_DOC("random_gamma(image, gamma_range=None, seed=None)",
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
                                      "    Augmented image")),
        binding<&random_augment>("random_augment",
                                 QUARN_DOC("random_augment(image, seed=None)",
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
                                           "    Augmented image")),
    };
    return rows;
}

}  // namespace quarn::python
