// resample.hpp - resampling a 3-D image to a voxel spacing or a shape, by trilinear or nearest-neighbour interpolation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "kernels/resample.hpp"
#include "nifti/header/header.hpp"

namespace quarn {

class NiftiImage;

namespace transforms::resample {

// One entry of an axis table: output index o of an axis of m >= 1 inputs, ratio = (float)m / (float)n.
struct AxisSample {
    std::uint64_t i0, i1;
    float w1, w0;
};
AxisSample trilinear_axis_sample(std::uint64_t o, float ratio, std::uint64_t m);

// Source positions of output indices 0 .. n-1 when an axis of m >= 1 inputs becomes n outputs:
// x = clamp(((o + 0.5) * (m / n)) - 0.5, 0, m - 1) in single precision, i0 = floor(x), i1 = i0 + 1
// (both at most m - 1), w1 = x - i0, w0 = 1 - w1. AllocationFailed when the table cannot be held.
Result<AxisInterpolationTable> trilinear_axis_table(std::uint64_t n, std::uint64_t m);
// Nearest source index of each output index: min(m - 1, trunc((o + 0.5) * (m / n))) in single precision.
Result<std::vector<std::uint64_t>> nearest_index_table(std::uint64_t n, std::uint64_t m);

// Trilinear resampling of a column-major block of in_shape (every length at least 1) to a new
// column-major array of out_shape. AllocationFailed when the output cannot be had.
Result<NdArray<float>> trilinear_resample_f32(std::span<const float> block, const Extent3& in_shape,
                                              const Extent3& out_shape);
// The same from voxels read where they lie (ResamplingSource gives them for an image or an array).
Result<NdArray<float>> trilinear_resample_volume(const VolumeF32& in, const Extent3& out_shape);
// Trilinear and nearest-neighbour resampling of a non-empty 3-D array by the logical positions of its
// voxels, whatever its memory layout; the results are column-major.
Result<NdArray<float>> resample_trilinear(const NdArray<float>& input, const Extent3& out_shape);
Result<NdArray<float>> resample_nearest(const NdArray<float>& input, const Extent3& out_shape);

// The three axis lengths of a shape that can be resampled: exactly three axes, none of them empty.
// InvalidDimensions otherwise.
Result<Extent3> resampling_extent(const Shape& shape);

// The header of an image resampled from `in` to `out` voxels: float32, unscaled, three axes of `out`,
// pixdim[4..7] 1, and the affine (rounded to float32) moved so the new grid covers the old one's world
// region, stored in both forms.
NiftiHeader resampled_header(const NiftiHeader& source, const Extent3& in, const Extent3& out);

// A new float32 image (slope 1, intercept 0) over the same world region, its affine columns scaled by
// old length / new length and its origin moved to where the interpolation samples output voxel 0;
// pixdim[1..3] become the new affine's column norms. The new length of axis a is
// round(pixdim[a+1] / target[a] * length[a]), at least 1. `trilinear` false means nearest-neighbour.
Result<NiftiImage> resample_to_spacing(const NiftiImage& image, const std::array<float, 3>& target_spacing,
                                       bool trilinear);
Result<NiftiImage> resample_to_shape(const NiftiImage& image, const Extent3& target_shape, bool trilinear);

}  // namespace transforms::resample

}  // namespace quarn
