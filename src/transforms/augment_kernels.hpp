// augment_kernels.hpp - the per-voxel passes of the random intensity augmentations, on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace quarn {

// Voxels per noise generator: each block of the sequence draws from rng_from_seed(base + block).
inline constexpr std::size_t kNoiseBlock = 8192;

// Each pass reads `src` and writes every element of `out` (same length) once, element k from source
// element k, so `out` may be `src` itself and the result does not depend on how the pool splits the
// work. Only a pool failure (AllocationFailed) is reported.

// out[k] = src[k] + offset.
Status random_intensity_shift_chunks(std::span<float> out, std::span<const float> src, float offset);
// out[k] = src[k] * factor.
Status random_intensity_scale_chunks(std::span<float> out, std::span<const float> src, float factor);
// out[k] = powf(b, gamma), b = src[k] when src[k] > 0 and +0 otherwise (NaN included).
Status random_gamma_chunks(std::span<float> out, std::span<const float> src, float gamma);
// out[k] = ((cosf(t) * r) * std) + src[k], the cosine branch of Box-Muller on the two words the block's
// generator gives voxel k: r = sqrtf(logf(max(u1, 1e-10)) * -2), t = u2 * 6.2831855, u = (w >> 8) * 2^-24.
Status random_gaussian_noise_chunks(std::span<float> out, std::span<const float> src, float std,
                                    std::uint64_t base);

}  // namespace quarn
