// resample.hpp - per-voxel loops of trilinear and nearest-neighbour resampling, chosen once at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "kernels/select.hpp"

namespace quarn {

// Where each output index of one axis samples its input axis: lower and upper source index and their
// weights (w0 belongs to i0, w1 to i1). i0 <= i1 <= input length - 1.
struct AxisInterpolationTable {
    std::vector<std::uint64_t> i0;
    std::vector<std::uint64_t> i1;
    std::vector<float> w1;
    std::vector<float> w0;
};

// Row-level loops of the resampling kernels. Every variant gives the bits of the scalar one for
// non-NaN results (products rounded before sums, never fused); a NaN stays a NaN.
struct ResampleKernels {
    // out[i] = row[i1[i]] * w1[i] + row[i0[i]] * w0[i] for i < n: one input row interpolated along axis 0.
    void (*interpolate_row)(const float* row, const std::uint64_t* i0, const std::uint64_t* i1, const float* w1,
                            const float* w0, std::size_t n, float* out);
    // The same with the outputs in reverse order: out[n - 1 - i] takes what out[i] takes above. A row read through
    // mirrored lookups (a reversed axis 0 read from its lowest voxel up) comes out in its own order.
    void (*interpolate_row_reversed)(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                                     const float* w1, const float* w0, std::size_t n, float* out);
    // out[i] = ((r00[i] * p00 + r10[i] * p10) + r01[i] * p01) + r11[i] * p11: four interpolated rows blended.
    void (*blend_rows)(const float* r00, const float* r10, const float* r01, const float* r11, float p00, float p10,
                       float p01, float p11, std::size_t n, float* out);
};

// The table in force: AVX2, else SSE4.1, else scalar, chosen once from cpu_features().
const ResampleKernels& resample_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<ResampleKernels>> resample_kernel_variants();

// The tables, one per instruction-set file.
extern const ResampleKernels kResampleScalar;  // kernels/scalar.cpp
extern const ResampleKernels kResampleSse41;   // kernels/x86/sse41.cpp
extern const ResampleKernels kResampleAvx2;    // kernels/x86/avx2.cpp

// A 3-D float32 input read where it lies: voxel (x, y, z) at first[x * strides[0] + y * strides[1] +
// z * strides[2]] (strides in elements, negative along a reversed axis), every voxel inside `block`.
struct VolumeF32 {
    std::span<const float> block;
    const float* first = nullptr;
    std::array<std::int64_t, 3> strides{};
    Extent3 shape{};

    // A column-major block: voxel (x, y, z) at x + m0 * (y + m1 * z).
    static VolumeF32 column_major(std::span<const float> block, const Extent3& shape);
};

// Trilinear interpolation of a column-major input block (voxel (x, y, z) at x + m0 * (y + m1 * z)) into a
// column-major output of `out_shape`, one run of output slices of constant axis-2 index per pool task:
// out(x, y, z) = ((L(y0, z0) * (wz0 * wy0) + L(y1, z0) * (wz0 * wy1)) + L(y0, z1) * (wy0 * wz1))
//                + L(y1, z1) * (wy1 * wz1),  with L(y, z) = in(x1, y, z) * wx1 + in(x0, y, z) * wx0.
// The result does not depend on the number of threads. InvalidDimensions when the blocks, shapes and
// tables disagree or a table index lies outside its axis; AllocationFailed for the per-task scratch.
Status simd_trilinear_interpolate_f32(std::span<float> out, std::span<const float> in, const Extent3& in_shape,
                                      const Extent3& out_shape, const AxisInterpolationTable& axis0,
                                      const AxisInterpolationTable& axis1, const AxisInterpolationTable& axis2,
                                      const ResampleKernels& kernels = resample_kernels());
// The same from an input read where it lies, never copied whole. An input whose axis 0 steps by 1 either way (axes
// reversed by a flip included) is read in place, each plane from its lowest voxel up whichever of its axes are
// reversed, as a column-major one is (its rows through mirrored lookups and the row kernel's reversed form when
// axis 0 is reversed). Any other is walked by planes that hold its runs (planes of
// constant axis-1 index, one output slice of constant axis-1 index per plane, when axis 2 is its fastest, as in a
// row-major input): each output index of axis 0 blends the two runs it reads, whole, by blend_rows with two
// zero-weighted rows of -0 (which changes no bit), and the layout copy's tile kernel turns the blended runs into the
// plane's rows along axis 0. Planes without runs (neither axis 1 nor 2 steps by 1) are copied column-major one at
// a time by the tiled layout copy. Every value has the bits of the column-major pass over the same voxels
// [ResampleKernels.StridedInputsReadEveryVoxelByPosition]. InvalidDimensions also when a voxel of the input lies
// outside its block.
Status simd_trilinear_interpolate_f32(std::span<float> out, const VolumeF32& in, const Extent3& out_shape,
                                      const AxisInterpolationTable& axis0, const AxisInterpolationTable& axis1,
                                      const AxisInterpolationTable& axis2,
                                      const ResampleKernels& kernels = resample_kernels());

// Nearest-neighbour gather between column-major blocks: out(x, y, z) = in(index0[x], index1[y], index2[z]),
// values copied bit for bit, one run of output slices of constant axis-2 index per pool task. A gather
// is bound by its loads: no vector form beats the scalar copy, so it has no per-ISA variants.
// InvalidDimensions when the blocks, shapes and tables disagree or an index lies outside its axis.
Status resample_nearest_gather_chunks(std::span<float> out, std::span<const float> in, const Extent3& in_shape,
                                      const Extent3& out_shape, const std::vector<std::uint64_t>& index0,
                                      const std::vector<std::uint64_t>& index1,
                                      const std::vector<std::uint64_t>& index2);
// The same from an input read where it lies, walked by the planes the trilinear pass walks (rows read in place in
// their memory order, a reversed axis 0 through mirrored lookups that put each value in its place as it is read).
// When the output plane holds fewer values than the input one, a plane of runs is gathered along its runs (one per
// output index of axis 0) and the output plane laid out from them by the layout copy's tile kernel; otherwise a
// plane is copied column-major (from its runs when it has them) and gathered along axis 0.
Status resample_nearest_gather_chunks(std::span<float> out, const VolumeF32& in, const Extent3& out_shape,
                                      const std::vector<std::uint64_t>& index0,
                                      const std::vector<std::uint64_t>& index1,
                                      const std::vector<std::uint64_t>& index2);

}  // namespace quarn
