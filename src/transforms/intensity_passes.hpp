// intensity_passes.hpp - z-normalisation and rescaling passes for every stored type but float32, and the clamp of those types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "error/error.hpp"
#include "array/typed_array.hpp"

namespace quarn::transforms::intensity {

// The eleven element types that take these passes (float32 takes the float32 vector kernels).
template <class T>
concept PassElement =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, Float16> ||
    std::is_same_v<T, BFloat16> || std::is_same_v<T, double>;

// float64 data keeps double precision through both applies; every other type yields float32.
template <class T>
using PassOutput = std::conditional_t<std::is_same_v<T, double>, double, float>;

// Chunk sizes, in values. The z-normalisation passes of the integer and half types work in chunks of
// 4096, each summed from zero in index order; float64 runs are longer, the rescaling passes longer
// still (their results do not depend on any split). Chunk results are added in chunk order, so
// every sum is the same for any number of threads.
inline constexpr std::size_t kZNormalizeChunk = 4096;
inline constexpr std::size_t kZNormalizeF64Chunk = 16384;
inline constexpr std::size_t kRescaleChunk = 65536;

struct MinMaxF64 {
    double min;
    double max;
};

// Each pass reads the values in memory order. A stored value enters as a double: integers exactly
// (64-bit ones rounded to nearest), half and bfloat16 exactly. Failures are AllocationFailed only.

// The sum of the values.
template <PassElement T>
Result<double> z_normalize_sum_chunks(std::span<const T> values);
// The sum of (v - mean)^2.
template <PassElement T>
Result<double> z_normalize_sum_sq_dev_chunks(std::span<const T> values, double mean);
// out[i] = (v - mean) * inv_std in double, rounded to float32 except for float64 data.
template <PassElement T>
Status z_normalize_apply_chunks(std::span<const T> in, std::span<PassOutput<T>> out, double mean, double inv_std);
// The smallest and largest value, NaN ignored; (+inf, -inf) when there is none.
template <PassElement T>
Result<MinMaxF64> rescale_min_max_chunks(std::span<const T> values);
// out[i] = w * scale + offset, product rounded first: w is the value rounded to float32 and the
// arithmetic float32, except for float64 data, which stays double throughout.
template <PassElement T>
Status rescale_apply_chunks(std::span<const T> in, std::span<PassOutput<T>> out, PassOutput<T> scale,
                            PassOutput<T> offset);

// A clamp bound of element type T from a double: integers truncated toward zero and saturated to the
// type's range; half through the nearest float32 and then the nearest half; bfloat16 to the nearest
// value judged on the sign, exponent and leading 20 fraction bits of the double; double unchanged.
// Every one keeps the order of the bounds, so lo <= hi survives.
template <PassElement T>
T clamp_bound(double bound);

// out[i] = lo when in[i] < lo, hi when in[i] > hi, else in[i] (lo <= hi, neither NaN), so NaN elements
// are copied unchanged. On the calling thread; `out` holds in.size() values and may be `in` itself.
template <PassElement T>
void clamp_values(std::span<const T> in, std::span<T> out, T lo, T hi);

}  // namespace quarn::transforms::intensity
