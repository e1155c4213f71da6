// float32_vector.cpp - whole-array float32 reductions and maps: fixed chunks on the pool, folded in chunk order.
#include "kernels/float32_vector.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/chunked.hpp"

namespace quarn {

namespace {

// Maps run in larger pieces than their chunk size: every value is written on its own, so the split
// cannot change a result, and fewer pool tasks cost less.
constexpr std::size_t kMapPiece = 8 * kMapChunk;
// Eight chunks of squared deviations: as many as the widest kernel runs side by side.
constexpr std::size_t kSumSqDevPiece = 8 * kSumSqDevChunk;

}  // namespace

Result<SumAndSumSq> simd_sum_and_sum_sq_f32(std::span<const float> values) {
    const IntensityKernels& k = intensity_kernels();
    const auto chunk_sum = [&](std::size_t b, std::size_t e) { return k.sum_and_sum_sq_f32(values.data() + b, e - b); };
    QUARN_TRY(const auto partial, per_chunk_results<SumAndSumSq>(values.size(), kSumChunk, chunk_sum));
    return fold_sums(partial);
}

SumAndSumSq fold_sums(std::span<const SumAndSumSq> partial) {
    SumAndSumSq total;
    for (const SumAndSumSq& p : partial) {
        total.sum += p.sum;
        total.sum_sq += p.sum_sq;
    }
    return total;
}

Result<double> z_normalize_sum_sq_dev_f32_chunks(std::span<const float> values, double mean) {
    const IntensityKernels& k = intensity_kernels();
    QUARN_TRY(std::vector<double> partial, chunk_result_slots<double>(values.size(), kSumSqDevChunk));
    // Each chunk is one chain of additions; a pool piece hands the kernel several chunks so that it
    // can run their chains side by side, the last piece's fewer or shorter ones too.
    QUARN_TRY_STATUS(parallel_for(values.size(), kSumSqDevPiece, [&](std::size_t b, std::size_t e) {
        k.sum_sq_dev_f32_chunks(values.data() + b, e - b, mean, kSumSqDevChunk, partial.data() + b / kSumSqDevChunk);
    }));
    double total = 0.0;
    for (double p : partial) total += p;
    return total;
}

Result<MinMaxF32> simd_min_max_f32(std::span<const float> values) {
    const IntensityKernels& k = intensity_kernels();
    const auto chunk_extremes = [&](std::size_t b, std::size_t e) { return k.min_max_f32(values.data() + b, e - b); };
    QUARN_TRY(const auto partial, per_chunk_results<MinMaxF32>(values.size(), kMinMaxChunk, chunk_extremes));
    constexpr float inf = std::numeric_limits<float>::infinity();
    MinMaxF32 total{inf, -inf};
    for (const MinMaxF32& p : partial) {
        // A chunk of only NaN reports NaN and leaves the running pair as it is.
        if (!std::isnan(p.min) && p.min < total.min) total.min = p.min;
        if (!std::isnan(p.max) && p.max > total.max) total.max = p.max;
    }
    return total;
}

Status simd_scale_shift_f32(std::span<const float> in, std::span<float> out, float a, float b) {
    const IntensityKernels& k = intensity_kernels();
    return parallel_for(in.size(), kMapPiece, [&](std::size_t begin, std::size_t end) {
        k.scale_shift_f32(in.data() + begin, out.data() + begin, end - begin, a, b);
    });
}

Status simd_scale_shift_clamp_f32(std::span<const float> in, std::span<float> out, float scale, float shift, float lo,
                                  float hi) {
    const IntensityKernels& k = intensity_kernels();
    return parallel_for(in.size(), kMapPiece, [&](std::size_t begin, std::size_t end) {
        k.scale_shift_clamp_f32(in.data() + begin, out.data() + begin, end - begin, scale, shift, lo, hi);
    });
}

}  // namespace quarn
