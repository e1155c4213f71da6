// intensity.hpp - the intensity kernel family: per-chunk float32 reductions and maps, and the per-type clamp loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/select.hpp"

namespace quarn {

struct SumAndSumSq {
    double sum = 0.0;
    double sum_sq = 0.0;
};

struct MinMaxF32 {
    float min;
    float max;
};

// Each entry works on one run of values in memory order, on the calling thread. Arithmetic is
// separate IEEE operations (a product rounded before any addition, never fused), so every variant
// gives the scalar table's bits for every input.
struct IntensityKernels {
    // Eight 64-bit accumulators, accumulator k taking the widened values at offsets 8g + k (and their
    // squares) over the complete groups of eight; then S0 + S1 + ... + S7 in that order, then the last
    // n mod 8 values one by one.
    SumAndSumSq (*sum_and_sum_sq_f32)(const float* x, std::size_t n);
    // sums[c] = the sum of (widen(x) - mean)^2 over chunk c of the run (chunks of `chunk` values, the
    // last one shorter), each added one value at a time in index order from zero. Chunks are
    // independent chains of additions, so vector variants may interleave several of them.
    void (*sum_sq_dev_f32_chunks)(const float* x, std::size_t n, double mean, std::size_t chunk, double* sums);
    // Smallest and largest value, NaN ignored (n >= 1): eight minimum and eight maximum lanes start at
    // x[0] and take the groups of eight lane by lane; the lanes are then reduced in order 0..7 and the
    // last n mod 8 values taken one by one. Per step r -> v when r is NaN, else v < r ? v : r (max alike),
    // so a run holding only NaN gives NaN.
    MinMaxF32 (*min_max_f32)(const float* x, std::size_t n);
    // out[i] = x[i] * a + b. The two maps read x[i] before writing out[i], so `out` may be `x` itself.
    void (*scale_shift_f32)(const float* x, float* out, std::size_t n, float a, float b);
    // y = x[i] * scale + shift; out[i] = lo when y < lo, hi when y > hi, else y (so NaN stays NaN).
    void (*scale_shift_clamp_f32)(const float* x, float* out, std::size_t n, float scale, float shift, float lo,
                                  float hi);

    // out[i] = lo when x[i] < lo, hi when x[i] > hi, else x[i]; lo <= hi. Half and bfloat16 elements are
    // their bit patterns, compared as the values they encode (-0 equal to +0); a NaN is copied unchanged.
    void (*clamp_u8)(const std::uint8_t* x, std::uint8_t* out, std::size_t n, std::uint8_t lo, std::uint8_t hi);
    void (*clamp_i8)(const std::int8_t* x, std::int8_t* out, std::size_t n, std::int8_t lo, std::int8_t hi);
    void (*clamp_i16)(const std::int16_t* x, std::int16_t* out, std::size_t n, std::int16_t lo, std::int16_t hi);
    void (*clamp_u16)(const std::uint16_t* x, std::uint16_t* out, std::size_t n, std::uint16_t lo, std::uint16_t hi);
    void (*clamp_i32)(const std::int32_t* x, std::int32_t* out, std::size_t n, std::int32_t lo, std::int32_t hi);
    void (*clamp_u32)(const std::uint32_t* x, std::uint32_t* out, std::size_t n, std::uint32_t lo, std::uint32_t hi);
    void (*clamp_i64)(const std::int64_t* x, std::int64_t* out, std::size_t n, std::int64_t lo, std::int64_t hi);
    void (*clamp_u64)(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t lo, std::uint64_t hi);
    void (*clamp_f16)(const std::uint16_t* x, std::uint16_t* out, std::size_t n, std::uint16_t lo, std::uint16_t hi);
    void (*clamp_bf16)(const std::uint16_t* x, std::uint16_t* out, std::size_t n, std::uint16_t lo,
                       std::uint16_t hi);
    void (*clamp_f64)(const double* x, double* out, std::size_t n, double lo, double hi);
};

// The table in force: AVX2, else SSE4.1, else scalar, chosen once from cpu_features().
const IntensityKernels& intensity_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<IntensityKernels>> intensity_kernel_variants();

namespace detail {
// Pieces of kernels/scalar.cpp that the vector tables share. The lane folds of the two reductions: the
// eight lanes in order 0..7, then the values of `tail` one by one.
SumAndSumSq fold_sum_lanes(const double (&sums)[8], const double (&squares)[8], const float* tail, std::size_t count);
MinMaxF32 fold_min_max_lanes(const float (&lo)[8], const float (&hi)[8], const float* tail, std::size_t count);
// The squared deviations: (widen(x[i]) - mean)^2 added to `sum` for i in [begin, end), one value at a time in
// index order (the scalar rule, and every vector lane's last values).
double add_sq_dev(double sum, const float* x, std::size_t begin, std::size_t end, double mean);
// A vector file's lanes of squared deviations: adds, for i in [begin, end) (a multiple of four apart), the
// squared deviation of src[j][i] to lanes[j] for each lane j of its group, one value at a time in index order.
using SumSqDevLanes = void (*)(const float* const* src, std::size_t begin, std::size_t end, double mean, double* lanes);
// The sums of up to `width` (at most 8) chunks at p, chunk j in lane j of `run`: `whole` chunks of `chunk` values,
// then, when `last` is not zero, one of `last` values, each from zero. Lanes beyond them read the first chunk and
// are dropped, so none reads past its chunk. The lanes run together over the short chunk's length to a multiple
// of four, that chunk ends alone, and the whole ones go on in their lanes; only each chunk's last length mod 4
// values are added outside the lanes.
void sum_sq_dev_lane_group(const float* p, std::size_t chunk, std::size_t whole, std::size_t last, double mean,
                           std::size_t width, SumSqDevLanes run, double* sums);
// The 64-bit integer clamps of SSE4.1's table, which has no 64-bit comparison.
void scalar_clamp_i64(const std::int64_t* x, std::int64_t* out, std::size_t n, std::int64_t lo, std::int64_t hi);
void scalar_clamp_u64(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t lo, std::uint64_t hi);
}  // namespace detail

// The tables, one per instruction-set file.
extern const IntensityKernels kIntensityScalar;  // kernels/scalar.cpp
extern const IntensityKernels kIntensitySse41;   // kernels/x86/sse41.cpp
extern const IntensityKernels kIntensityAvx2;    // kernels/x86/avx2.cpp

}  // namespace quarn
