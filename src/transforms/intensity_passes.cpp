// intensity_passes.cpp - z-normalisation, rescaling and clamp passes for the eleven non-float32 element types.
#include "transforms/intensity_passes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "array/saturate.hpp"
#include "kernels/chunked.hpp"
#include "kernels/half.hpp"
#include "kernels/intensity.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn::transforms::intensity {

namespace {

// Applies write every value on its own, so their pieces can be as large as suits the pool.
constexpr std::size_t kApplyPiece = 65536;

// Values are widened to double in small batches, so half precision can use the dispatched bulk
// conversion (F16C or its software twin, the same bits).
constexpr std::size_t kBatch = 256;

template <class T>
void widen_batch(const T* src, double* dst, std::size_t count) {
    if constexpr (std::is_same_v<T, Float16>) {
        float wide[kBatch];
        half_kernels().f16_to_f32(reinterpret_cast<const std::uint16_t*>(src), wide, count);
        for (std::size_t i = 0; i < count; ++i) dst[i] = wide[i];
    } else if constexpr (std::is_same_v<T, BFloat16>) {
        for (std::size_t i = 0; i < count; ++i) dst[i] = bf16_to_f32(src[i].bits);
    } else {
        // Exact for every integer up to 32 bits; 64-bit integers round to nearest, ties to even.
        for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<double>(src[i]);
    }
}

// Calls f(widened, count, offset) for consecutive batches of values[0, n) as doubles.
template <class T, class F>
void for_each_widened(const T* values, std::size_t n, F&& f) {
    if constexpr (std::is_same_v<T, double>) {
        f(values, n, std::size_t{0});
    } else {
        double wide[kBatch];
        for (std::size_t i = 0; i < n; i += kBatch) {
            const std::size_t m = std::min(kBatch, n - i);
            widen_batch(values + i, wide, m);
            f(static_cast<const double*>(wide), m, i);
        }
    }
}

template <class T>
constexpr std::size_t z_normalize_chunk() {
    return std::is_same_v<T, double> ? kZNormalizeF64Chunk : kZNormalizeChunk;
}

// Adds term(x[k * chunk + i]) for i in [begin, end) to acc[k] for each of the first Chains chunks at x,
// one value at a time in index order: chains of additions side by side, so none waits on another's.
template <std::size_t Chains, class T, class Term>
void add_terms_side_by_side(const T* x, std::size_t chunk, std::size_t begin, std::size_t end, const Term& term,
                            double* acc) {
    double sum[Chains];
    for (std::size_t k = 0; k < Chains; ++k) sum[k] = acc[k];
    double wide[Chains][kBatch];
    for (std::size_t i = begin; i < end; i += kBatch) {
        const std::size_t m = std::min(kBatch, end - i);
        for (std::size_t k = 0; k < Chains; ++k) widen_batch(x + k * chunk + i, wide[k], m);
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t k = 0; k < Chains; ++k) sum[k] += term(wide[k][j]);
    }
    for (std::size_t k = 0; k < Chains; ++k) acc[k] = sum[k];
}

// term(v) summed over every chunk of the values, each chunk from zero in index order, and the chunk
// sums added in chunk order. One chunk's additions form a single chain, so a pool piece takes four
// chunks and runs their chains side by side: the same sums, without waiting on each addition. A piece
// of fewer chunks, or with a short last one, runs side by side too: every chain over the last chunk's
// length, then the whole ones on to their end.
template <class T, class Term>
Result<double> sum_of_chunks(std::span<const T> values, Term term) {
    constexpr std::size_t chunk = z_normalize_chunk<T>();
    constexpr std::size_t kChains = 4;
    QUARN_TRY(std::vector<double> partial, chunk_result_slots<double>(values.size(), chunk));
    QUARN_TRY_STATUS(parallel_for(values.size(), kChains * chunk, [&](std::size_t b, std::size_t e) {
        const T* x = values.data() + b;
        const std::size_t chains = (e - b + chunk - 1) / chunk;
        const std::size_t last = e - b - (chains - 1) * chunk;
        const auto add = [&](std::size_t count, std::size_t begin, std::size_t end) {
            double* acc = partial.data() + b / chunk;
            switch (count) {
                case 0: break;
                case 1: add_terms_side_by_side<1>(x, chunk, begin, end, term, acc); break;
                case 2: add_terms_side_by_side<2>(x, chunk, begin, end, term, acc); break;
                case 3: add_terms_side_by_side<3>(x, chunk, begin, end, term, acc); break;
                default: add_terms_side_by_side<kChains>(x, chunk, begin, end, term, acc); break;
            }
        };
        add(chains, 0, last);
        add(chains - 1, last, chunk);
    }));
    double total = 0.0;
    for (double p : partial) total += p;
    return total;
}

template <class T>
auto clamp_kernel(const IntensityKernels& k) {
    if constexpr (std::is_same_v<T, std::uint8_t>) return k.clamp_u8;
    else if constexpr (std::is_same_v<T, std::int8_t>) return k.clamp_i8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return k.clamp_i16;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return k.clamp_u16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return k.clamp_i32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return k.clamp_u32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return k.clamp_i64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return k.clamp_u64;
    else if constexpr (std::is_same_v<T, Float16>) return k.clamp_f16;
    else if constexpr (std::is_same_v<T, BFloat16>) return k.clamp_bf16;
    else return k.clamp_f64;
}

// The kernels take half and bfloat16 elements as their bit patterns.
template <class T>
auto storage_of(T value) {
    if constexpr (std::is_same_v<T, Float16> || std::is_same_v<T, BFloat16>) return value.bits;
    else return value;
}
template <class T>
auto storage_pointer(T* p) {
    using Element = std::remove_const_t<T>;
    if constexpr (std::is_same_v<Element, Float16> || std::is_same_v<Element, BFloat16>) {
        using Bits = std::conditional_t<std::is_const_v<T>, const std::uint16_t, std::uint16_t>;
        return reinterpret_cast<Bits*>(p);
    } else {
        return p;
    }
}

}  // namespace

template <PassElement T>
Result<double> z_normalize_sum_chunks(std::span<const T> values) {
    return sum_of_chunks(values, [](double w) { return w; });
}

template <PassElement T>
Result<double> z_normalize_sum_sq_dev_chunks(std::span<const T> values, double mean) {
    return sum_of_chunks(values, [mean](double w) {
        const double d = w - mean;
        return d * d;
    });
}

template <PassElement T>
Status z_normalize_apply_chunks(std::span<const T> in, std::span<PassOutput<T>> out, double mean, double inv_std) {
    return parallel_for(in.size(), kApplyPiece, [&](std::size_t b, std::size_t e) {
        PassOutput<T>* dst = out.data() + b;
        for_each_widened(in.data() + b, e - b, [&](const double* w, std::size_t m, std::size_t at) {
            for (std::size_t i = 0; i < m; ++i) dst[at + i] = static_cast<PassOutput<T>>((w[i] - mean) * inv_std);
        });
    });
}

template <PassElement T>
Result<MinMaxF64> rescale_min_max_chunks(std::span<const T> values) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if constexpr (std::is_integral_v<T>) {
        // Integers compare exactly in their own type; widening keeps their order, so the extremes
        // are widened once at the end.
        struct Extremes {
            T min, max;
        };
        QUARN_TRY(const auto partial,
                  per_chunk_results<Extremes>(values.size(), kRescaleChunk, [&](std::size_t b, std::size_t e) {
                      Extremes x{values[b], values[b]};
                      for (std::size_t i = b; i < e; ++i) {
                          x.min = values[i] < x.min ? values[i] : x.min;
                          x.max = values[i] > x.max ? values[i] : x.max;
                      }
                      return x;
                  }));
        if (partial.empty()) return MinMaxF64{inf, -inf};
        T lo = partial[0].min, hi = partial[0].max;
        for (const Extremes& x : partial) {
            lo = std::min(lo, x.min);
            hi = std::max(hi, x.max);
        }
        return MinMaxF64{static_cast<double>(lo), static_cast<double>(hi)};
    } else {
        QUARN_TRY(const auto partial,
                  per_chunk_results<MinMaxF64>(values.size(), kRescaleChunk, [&](std::size_t b, std::size_t e) {
                      MinMaxF64 x{inf, -inf};
                      for_each_widened(values.data() + b, e - b, [&](const double* w, std::size_t m, std::size_t) {
                          for (std::size_t i = 0; i < m; ++i) {
                              if (std::isnan(w[i])) continue;
                              x.min = w[i] < x.min ? w[i] : x.min;
                              x.max = w[i] > x.max ? w[i] : x.max;
                          }
                      });
                      return x;
                  }));
        MinMaxF64 total{inf, -inf};
        for (const MinMaxF64& x : partial) {
            total.min = x.min < total.min ? x.min : total.min;
            total.max = x.max > total.max ? x.max : total.max;
        }
        return total;
    }
}

template <PassElement T>
Status rescale_apply_chunks(std::span<const T> in, std::span<PassOutput<T>> out, PassOutput<T> scale,
                            PassOutput<T> offset) {
    return parallel_for(in.size(), kApplyPiece, [&](std::size_t b, std::size_t e) {
        PassOutput<T>* dst = out.data() + b;
        for_each_widened(in.data() + b, e - b, [&](const double* w, std::size_t m, std::size_t at) {
            for (std::size_t i = 0; i < m; ++i) {
                // 64-bit integers are thereby rounded twice (to double, then to float), as documented.
                const PassOutput<T> x = static_cast<PassOutput<T>>(w[i]);
                const PassOutput<T> product = x * scale;
                dst[at + i] = product + offset;
            }
        });
    });
}

template <PassElement T>
T clamp_bound(double bound) {
    if constexpr (std::is_integral_v<T>) {
        return saturate_cast<T>(bound);
    } else if constexpr (std::is_same_v<T, Float16>) {
        // Through float32 on every processor: the F16C conversion starts from float32, and the
        // software path takes the same route so that all machines agree on the bound.
        return Float16{f32_to_f16(static_cast<float>(bound))};
    } else if constexpr (std::is_same_v<T, BFloat16>) {
        return BFloat16{f64_to_bf16(bound)};
    } else {
        return bound;
    }
}

template <PassElement T>
void clamp_values(std::span<const T> in, std::span<T> out, T lo, T hi) {
    if (in.empty()) return;
    clamp_kernel<T>(intensity_kernels())(storage_pointer(in.data()), storage_pointer(out.data()), in.size(),
                                         storage_of(lo), storage_of(hi));
}

#define QUARN_INSTANTIATE_PASSES(T)                                                                            \
    template Result<double> z_normalize_sum_chunks<T>(std::span<const T>);                                     \
    template Result<double> z_normalize_sum_sq_dev_chunks<T>(std::span<const T>, double);                      \
    template Status z_normalize_apply_chunks<T>(std::span<const T>, std::span<PassOutput<T>>, double, double); \
    template Result<MinMaxF64> rescale_min_max_chunks<T>(std::span<const T>);                                  \
    template Status rescale_apply_chunks<T>(std::span<const T>, std::span<PassOutput<T>>, PassOutput<T>,       \
                                            PassOutput<T>);                                                    \
    template T clamp_bound<T>(double);                                                                         \
    template void clamp_values<T>(std::span<const T>, std::span<T>, T, T);

QUARN_INSTANTIATE_PASSES(std::uint8_t)
QUARN_INSTANTIATE_PASSES(std::int8_t)
QUARN_INSTANTIATE_PASSES(std::int16_t)
QUARN_INSTANTIATE_PASSES(std::uint16_t)
QUARN_INSTANTIATE_PASSES(std::int32_t)
QUARN_INSTANTIATE_PASSES(std::uint32_t)
QUARN_INSTANTIATE_PASSES(std::int64_t)
QUARN_INSTANTIATE_PASSES(std::uint64_t)
QUARN_INSTANTIATE_PASSES(Float16)
QUARN_INSTANTIATE_PASSES(BFloat16)
QUARN_INSTANTIATE_PASSES(double)

#undef QUARN_INSTANTIATE_PASSES

}  // namespace quarn::transforms::intensity
