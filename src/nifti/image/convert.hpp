// convert.hpp - element-wise scaling and rounding of owned arrays, shared by the scaled conversions, and the dense float32 export.
#pragma once

#include "array/typed_array.hpp"
#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn {

// Each returns a new array laid out by one rule: a contiguous source (any axis order, reversed axes
// included) keeps its strides and is converted in memory order; any other source gives a row-major
// array, converted on its way there by the tiled layout copy. Only allocation can fail.

// y = x * slope + intercept in float32 (two roundings).
Result<NdArray<float>> scale_f32_array(const NdArray<float>& array, float slope, float intercept);
// y = x * slope + intercept in float64.
Result<NdArray<double>> scale_f64_array(const NdArray<double>& array, double slope, double intercept);
// Widened exactly to float32, scaled in float32, rounded back to half.
Result<NdArray<Float16>> scale_f16_array(const NdArray<Float16>& array, float slope, float intercept);
// Widened exactly to float32, scaled in float32, rounded back to bfloat16.
Result<NdArray<BFloat16>> scale_bf16_array(const NdArray<BFloat16>& array, float slope, float intercept);
// Rounded to nearest even, no scaling.
Result<NdArray<Float16>> f32_array_to_f16(const NdArray<float>& array);
Result<NdArray<BFloat16>> f32_array_to_bf16(const NdArray<float>& array);
// Widened exactly, no scaling (a NaN comes out quiet): f16 by the dispatched bulk conversion (F16C or
// software, the same bits), bf16 by one loop over the block.
Result<NdArray<float>> f16_array_to_f32(const NdArray<Float16>& array);
Result<NdArray<float>> bf16_array_to_f32(const NdArray<BFloat16>& array);

// NiftiImage::to_f32's values in one block walked forwards, as tensor frameworks take them: in the stored
// array's order when that is row- or column-major (file bytes: column-major), else row-major, converted and
// laid out in one pass.
Result<NdArray<float>> dense_scaled_f32(const NiftiImage& image);
// The same values column-major (axis 0 fastest), likewise in one pass.
Result<NdArray<float>> column_major_scaled_f32(const NiftiImage& image);

}  // namespace quarn
