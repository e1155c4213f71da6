// float32_vector.hpp - the float32 reductions and maps of the intensity transforms over whole arrays, on the pool.
#pragma once

#include <cstddef>
#include <span>

#include "error/error.hpp"
#include "kernels/chunked.hpp"
#include "kernels/intensity.hpp"

namespace quarn {

// Chunk sizes, in values: for the reductions, the runs whose partial results are added in order. A
// pool task takes one chunk, or eight for the maps and the squared deviations. Multiples of eight, so
// the vector kernels take only the array's last n mod 8 values one at a time: the squared deviations
// run each chunk in a lane of its own, the last piece's too, however few and short (its short chunk
// for its own length), and add only that chunk's last n mod 4 values outside the lanes.
inline constexpr std::size_t kSumChunk = 16384;
inline constexpr std::size_t kSumSqDevChunk = 4096;
inline constexpr std::size_t kMinMaxChunk = 16384;
inline constexpr std::size_t kMapChunk = 8192;

// Every function below gives the same bits for any number of pool threads: chunks are fixed and
// their results are folded in chunk order. Each fails only with AllocationFailed.

// The sum of the values and of their squares, each value widened to f64; (0, 0) for no values.
Result<SumAndSumSq> simd_sum_and_sum_sq_f32(std::span<const float> values);
// The chunk sums folded in chunk order.
SumAndSumSq fold_sums(std::span<const SumAndSumSq> partial);
// The same sums of a block that fill(b, e) writes values[b, e) of, chunk by chunk: each chunk is filled and summed
// by one task while it is at hand, so a block gathered from elsewhere is read once, not written and read again.
template <class Fill>
Result<SumAndSumSq> simd_fill_and_sum_f32(std::span<const float> values, const Fill& fill) {
    const IntensityKernels& k = intensity_kernels();
    const auto chunk_sum = [&](std::size_t b, std::size_t e) {
        fill(b, e);
        return k.sum_and_sum_sq_f32(values.data() + b, e - b);
    };
    QUARN_TRY(const auto partial, per_chunk_results<SumAndSumSq>(values.size(), kSumChunk, chunk_sum));
    return fold_sums(partial);
}
// The sum of (widen(x) - mean)^2 in f64, in index order within each chunk; 0 for no values.
Result<double> z_normalize_sum_sq_dev_f32_chunks(std::span<const float> values, double mean);
// The smallest and largest value, NaN ignored; (+inf, -inf) when there is none.
Result<MinMaxF32> simd_min_max_f32(std::span<const float> values);
// out[i] = in[i] * a + b (product rounded before the add). `out` holds in.size() values; it may be `in` itself,
// as for the map below.
Status simd_scale_shift_f32(std::span<const float> in, std::span<float> out, float a, float b);
// out[i] = y clamped to [lo, hi] with y = in[i] * scale + shift; a NaN y stays NaN. lo <= hi, neither NaN.
Status simd_scale_shift_clamp_f32(std::span<const float> in, std::span<float> out, float scale, float shift, float lo,
                                  float hi);

}  // namespace quarn
