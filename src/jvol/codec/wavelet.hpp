// wavelet.hpp - separable 3-D CDF 9/7 and LeGall 5/3 lifting transforms of the lossy jvol coder.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error/error.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"

namespace quarn::jvol::codec::wavelet {

// CDF 9/7 lifting constants. 1/K is stored rather than computed: the kernels multiply by it and
// never divide by K, so both directions use exactly these bits.
inline constexpr double kAlpha = -1.586134342059924;
inline constexpr double kBeta = -0.052980118572961;
inline constexpr double kGamma = 0.882911075530934;
inline constexpr double kDelta = 0.443506852043971;
inline constexpr double kK = 1.230174104914001;
inline constexpr double kInvK = 0.8128930661159609;
// Gain of one forward pass on the low band of a constant lane: K^2.
inline constexpr double kLowBandGain = 1.5133283284009633;

// Lane kernels, in place; a lane of length n holds [low | high] with ceil(n/2) low coefficients
// after the forward kernel. The scratch lane has the lane's length; its contents do not matter.
void forward_1d(std::span<double> lane, std::span<double> scratch, bool cdf97);
void inverse_1d(std::span<double> lane, std::span<double> scratch, bool cdf97);
void inverse_1d_f32(std::span<float> lane, std::span<float> scratch, bool cdf97);

enum class LaneKernel { Forward, Inverse };

// One kernel over every lane along one axis of the box [0, box[0]) x [0, box[1]) x [0, box[2])
// at the array's origin, as one parallel loop on the thread pool. Elements outside the box are
// untouched. Fails only when scratch memory cannot be had.
Status transform_lanes_axis0(NdArray<double>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);
Status transform_lanes_axis1(NdArray<double>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);
Status transform_lanes_axis2(NdArray<double>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);
Status transform_lanes_axis0_f32(NdArray<float>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);
Status transform_lanes_axis1_f32(NdArray<float>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);
Status transform_lanes_axis2_f32(NdArray<float>& volume, const Shape3& box, LaneKernel kernel, bool cdf97);

// Box sizes of decomposition level l: size(0) is the shape, each later one halves every axis
// rounding up.
Shape3 level_size(const Shape3& shape, std::uint64_t level);

// Forward CDF 9/7 over `levels` steps: axis 2, then 1, then 0, on each level's box.
Status forward_3d(NdArray<double>& volume, std::uint64_t levels);
// Undoes `levels` steps, coarsest first and axes in reverse; level sizes come from the array.
Status inverse_3d(NdArray<double>& volume, std::uint64_t levels, WaveletKind kind);
Status inverse_3d_f32(NdArray<float>& volume, WaveletKind kind, std::uint64_t levels);

}  // namespace quarn::jvol::codec::wavelet
