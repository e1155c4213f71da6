// intensity.hpp - z-normalisation, min-max rescaling and clamping of whole images.
#pragma once

#include <span>

#include "error/error.hpp"
#include "kernels/intensity.hpp"
#include "nifti/image/image.hpp"

namespace quarn::transforms::intensity {

// Each reads the image, never changes it, and returns a new image of the same shape with owned data.
// Owned arrays are read where they lie and must fill one block of memory (ArrayNotContiguous
// otherwise); byte-backed data is decoded in its stored type first. Every result is the same for any
// number of pool threads. An image of more than seven axes is refused (InvalidDimensions).
//
// z-normalisation and rescaling read the stored values: a positive scl_slope and any scl_inter drop
// out of both. A negative scl_slope reverses the order of the values, so for it the result is that
// of the scaled values (the z-scores negated, the output range mapped the other way round). Both
// results are float32 (datatype 16), or float64 (datatype 64) for float64 data, with slope 1 and
// intercept 0; the rest of the header, the affine included, is unchanged.

// (x - mean) * inv_std with the population variance, inv_std = 1 when the variance is 0.
// ConfigurationError when the mean or variance is not finite (a NaN or infinite voxel, no voxels).
Result<NiftiImage> z_normalize(const NiftiImage& image);

// The z-score coefficients of float32 values, shared with the pipeline's fused pass: the mean of the
// values widened to float64 (chunk sums folded in chunk order) and inv_std = 1 / f32(sqrt(variance)) of
// the population variance, 1 when that is 0. ConfigurationError when the mean or the variance is not
// finite (a NaN or infinite value, no values).
struct ZScoreF32 {
    double mean;
    float inv_std;
};
Result<ZScoreF32> z_score_f32(std::span<const float> values);
// The same, given the sums simd_sum_and_sum_sq_f32(values) gives, taken already.
Result<ZScoreF32> z_score_f32(std::span<const float> values, const SumAndSumSq& sums);

// Linear map taking the smallest value (NaN ignored) to out_min and the largest to out_max; a zero
// range counts as 1. Any out_min and out_max are used as given (reversed ones invert the image).
Result<NiftiImage> rescale_intensity(const NiftiImage& image, double out_min, double out_max);

// Every stored value limited to [min, max] in the stored type, the header (scaling included) kept:
// the bounds limit stored values. ConfigurationError unless min <= max (a NaN bound included).
// Integer types take the bounds truncated and saturated; float32 data comes out with -0 as +0.
Result<NiftiImage> clamp(const NiftiImage& image, double min, double max);

}  // namespace quarn::transforms::intensity
