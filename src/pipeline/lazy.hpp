// lazy.hpp - pending pipeline operations (LazyOp) and the executor that fuses or runs them in order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "kernels/resample.hpp"
#include "nifti/image/image.hpp"
#include "transforms/scaled_voxels.hpp"

namespace quarn::pipeline {

using Matrix4f = std::array<std::array<float, 4>, 4>;  // row by row

// Resample through a matrix that maps an output voxel index (i0, i1, i2, 1) to the input position it
// samples. No output shape keeps the first three lengths of the image it is applied to.
struct AffineOp {
    std::optional<Extent3> output_shape;
    Matrix4f matrix{};
    bool trilinear = true;
};
// Zero mean and unit variance over the whole image.
struct ZNormalizeOp {};
// y = x * scale + offset.
struct ScaleShiftOp {
    float scale = 1.0f;
    float offset = 0.0f;
};
// Every value limited to [min, max].
struct ClampOp {
    float min = 0.0f;
    float max = 0.0f;
};
// Reverses the axes whose bits 0..2 are set; higher bits are ignored.
struct FlipOp {
    std::uint8_t axes_mask = 0;
};

// One pending operation: a plain value, copied freely.
using LazyOp = std::variant<AffineOp, ZNormalizeOp, ScaleShiftOp, ClampOp, FlipOp>;

// diag(d0, d1, d2, 1): the form every resampling step gives its affine operation.
Matrix4f diagonal_matrix(float d0, float d1, float d2);

// The axes (0, 1, 2) whose bit is set in `mask`, in increasing order.
std::vector<std::uint64_t> axes_of_mask(std::uint8_t mask);

// The image's scaled float32 voxels in column-major order (axis 0 fastest), read by logical position
// whatever the array's memory layout: its own storage when it already holds them that way unscaled,
// else a converted copy that the run keeps.
using VoxelRun = transforms::ColumnMajorF32;
Result<VoxelRun> to_contiguous_f32(const NiftiImage& image);

// Fills `out` (column-major, out_shape) by sampling `in` (column-major, in_shape, every length >= 1)
// at M x (i0, i1, i2, 1): zero outside [0, in - 1] on any axis, else the nearest voxel (halves away from
// zero) or the trilinear blend of the eight around the position. One pool task per output slice of axis 2.
Status affine_resample_kernel(std::span<const float> in, const Extent3& in_shape, const Matrix4f& matrix,
                              bool trilinear, const Extent3& out_shape, std::span<float> out);

// Runs `ops` on `image` and returns a new image; the first error stops the run. A list of at most one
// z-normalisation, then scale-shifts, then at most one clamp is one float32 pass over the scaled voxels
// (statistics first); any other list runs operation by operation. The image is only read.
Result<NiftiImage> execute_lazy_pipeline(const NiftiImage& image, std::span<const LazyOp> ops);

}  // namespace quarn::pipeline
