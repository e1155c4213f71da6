// augment.hpp - seeded random augmentations: flips, Gaussian noise, intensity scale, shift and gamma,
// quarter turns, and the chain of random_augment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.hpp"

namespace quarn {

class NiftiImage;

namespace transforms::augment {

// Every function makes its own generator from `seed` (OS entropy without one: Io when that fails),
// draws in a fixed order before the parallel work, and returns a new image; the input is only read.
// The float32 results (noise, scale, shift, gamma) hold the scaled values with datatype float32,
// slope 1 and intercept 0, the rest of the header unchanged.

// Each listed axis (repeats included) is chosen when prob > unit_f32(), one draw per entry; the chosen
// ones are flipped in list order. Element type and header are kept. An axis beyond the image's axes
// fails only when chosen.
Result<NiftiImage> random_flip(const NiftiImage& image, std::span<const std::uint64_t> axes, float prob,
                               std::optional<std::uint64_t> seed);

// x + ((cos t * r) * std) per voxel, each block of 8192 voxels (column-major order) drawing from its
// own generator seeded with base + block; base is the seed, or one draw of the thread's generator.
// ConfigurationError for a NaN or infinite std.
Result<NiftiImage> random_gaussian_noise(const NiftiImage& image, float std, std::optional<std::uint64_t> seed);

// x * (1 + v) with v drawn on [-scale_range, scale_range]. ConfigurationError for a negative or NaN
// range, or one whose width is not finite.
Result<NiftiImage> random_intensity_scale(const NiftiImage& image, float scale_range,
                                          std::optional<std::uint64_t> seed);

// x + v with v drawn on [-shift_range, shift_range]; the range is checked as for the scale.
Result<NiftiImage> random_intensity_shift(const NiftiImage& image, float shift_range,
                                          std::optional<std::uint64_t> seed);

// powf(max(x, +0), gamma) with gamma drawn on [gamma_min, gamma_max]. ConfigurationError unless
// 0 < gamma_min <= gamma_max, both finite.
Result<NiftiImage> random_gamma(const NiftiImage& image, float gamma_min, float gamma_max,
                                std::optional<std::uint64_t> seed);

// k = index_below(4) quarter turns in the plane of axes (a0, a1): one turn swaps the two axes and
// reverses a1. k = 0 gives a copy without looking at the axes. Element type and scaling are kept; the
// affine follows the turn when both axes are spatial (below 3).
Result<NiftiImage> random_rotate_90(const NiftiImage& image, std::array<std::uint64_t, 2> axes,
                                    std::optional<std::uint64_t> seed);

// Flip of axes 0-2 with probability 0.5, intensity scale 0.1, shift 0.1, then noise with std 0.05, each
// step seeded with the next 64-bit value of one master generator made from `seed`.
Result<NiftiImage> random_augment(const NiftiImage& image, std::optional<std::uint64_t> seed);

}  // namespace transforms::augment
}  // namespace quarn
