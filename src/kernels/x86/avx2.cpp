// avx2.cpp - AVX2 kernels (built with -mavx2): eight lanes per operation, sixteen elements per step.
// The rules of kernels/x86/sse41.cpp hold here too: loops in an anonymous namespace, tails to scalar.
#include <immintrin.h>

#include "kernels/chacha.hpp"
#include "kernels/decode.hpp"
#include "kernels/intensity.hpp"
#include "kernels/layout.hpp"
#include "kernels/resample.hpp"
#include "kernels/x86/sse41.hpp"

namespace quarn {

namespace {

// Multiplies and then adds as two separate operations, so each product is rounded before the
// intercept is added; the store is unaligned, so `dst` needs no particular alignment.
inline void store_scaled_256(float* dst, __m256 x, __m256 slope, __m256 intercept) {
    _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_mul_ps(x, slope), intercept));
}

// As u32_to_ps_128 in sse41.cpp: two exact halves, one rounding.
inline __m256 u32_to_ps_256(__m256i v) {
    // A direct `_mm256_cvtepi32_ps` reads the word as signed, so words of 2^31 and above would
    // come out negative. Splitting at bit 16 gives two parts below 65536 that convert exactly, and
    // multiplying by 65536 is exact. Example: 0x80000001 gives hi 32768 and lo 1; 32768 * 65536 =
    // 2147483648 exactly, and adding 1 rounds once, to 2147483648.
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
    return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

// Each step widens sixteen bytes, eight at a time, by zero extension to 32-bit integers and then
// to floats. Example count 29: the loop covers 0..15, since 32 > 29 it stops at i = 16, the
// eight-value step covers 16..23, and the scalar table gets the last 5.
void avx2_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // `_mm256_cvtepu8_epi32` reads only the low eight bytes of its argument, so the upper
        // eight are first shifted down by eight bytes for the second register.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), s, b);
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))), s, b);
    }
    if (i + 8 <= count) {  // one more register, so that fewer than eight values are left one at a time
        // Loads only eight bytes, so nothing is read past `src + count` when fewer than sixteen
        // remain.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), s, b);
        i += 8;
    }
    // Receives 0 to 7 values, and is called even when `count - i` is 0.
    kDecodeScalar.u8_to_f32(src + i, count - i, dst + i, slope, intercept);
}

// Element i sits at `src + 2 * i`. A 32-byte load holds sixteen 16-bit words: the low 128 bits are
// elements 0..7 and the high 128 bits are 8..15. `Signed` is a template constant, so each ternary
// picks sign extension or zero extension at compile time.
template <bool Signed>
void avx2_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    // The pattern repeats in both halves because `_mm256_shuffle_epi8` moves bytes only within
    // each 128-bit half.
    const __m256i mask = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
        // The byte shuffle must come before the widening, because the widening reads each word's
        // value from its bytes in the order they end up in.
        if (swap) v = _mm256_shuffle_epi8(v, mask);
        const __m128i lo128 = _mm256_castsi256_si128(v);
        const __m128i hi128 = _mm256_extracti128_si256(v, 1);
        const __m256i lo = Signed ? _mm256_cvtepi16_epi32(lo128) : _mm256_cvtepu16_epi32(lo128);
        const __m256i hi = Signed ? _mm256_cvtepi16_epi32(hi128) : _mm256_cvtepu16_epi32(hi128);
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(lo), s, b);
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(hi), s, b);
    }
    // Eight 16-bit elements make exactly one 16-byte load. The low half of `mask` serves the
    // 128-bit shuffle because both halves are the same.
    if (i + 8 <= count) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        if (swap) v = _mm_shuffle_epi8(v, _mm256_castsi256_si128(mask));
        const __m256i wide = Signed ? _mm256_cvtepi16_epi32(v) : _mm256_cvtepu16_epi32(v);
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(wide), s, b);
        i += 8;
    }
    // Both scalar entries take the same arguments, `swap` included, so one call serves either
    // kind.
    const auto tail = Signed ? kDecodeScalar.i16_to_f32 : kDecodeScalar.u16_to_f32;
    tail(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

// Three ways of reading a 32-bit word as a value.
enum class Word32 { I32, U32, F32 };

// For `F32` the bits are reinterpreted and not converted, so the float stored in the word is used
// as it is.
template <Word32 Kind>
inline __m256 word32_to_ps_256(__m256i v) {
    if constexpr (Kind == Word32::I32) return _mm256_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_256(v);
    return _mm256_castsi256_ps(v);
}

// Element i sits at `src + 4 * i`. Each step takes two 32-byte loads of eight words each, sixteen
// elements in all.
template <Word32 Kind>
void avx2_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i + 32));
        // Byte order has to be fixed before conversion. For `F32` this matters most, because the
        // reinterpretation takes the bits as they stand.
        if (swap) {
            v0 = _mm256_shuffle_epi8(v0, mask);
            v1 = _mm256_shuffle_epi8(v1, mask);
        }
        store_scaled_256(dst + i, word32_to_ps_256<Kind>(v0), s, b);
        store_scaled_256(dst + i + 8, word32_to_ps_256<Kind>(v1), s, b);
    }
    // Eight remaining words make exactly one 32-byte load, so the read stays inside `src + 4 *
    // count`.
    if (i + 8 <= count) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        if (swap) v = _mm256_shuffle_epi8(v, mask);
        store_scaled_256(dst + i, word32_to_ps_256<Kind>(v), s, b);
        i += 8;
    }
    // Picks the scalar entry that matches `Kind`, so the last 0 to 7 elements follow the same
    // reading as the vector steps.
    const auto tail = Kind == Word32::I32   ? kDecodeScalar.i32_to_f32
                      : Kind == Word32::U32 ? kDecodeScalar.u32_to_f32
                                            : kDecodeScalar.f32_to_f32;
    tail(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

// Plain non-template functions with the table's signature, so the initialiser of `kDecodeAvx2` can
// hold ordinary function pointers to each template instance.
void avx2_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<true>(s, n, w, d, a, b); }
void avx2_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<false>(s, n, w, d, a, b); }
void avx2_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::I32>(s, n, w, d, a, b); }
void avx2_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::U32>(s, n, w, d, a, b); }
void avx2_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::F32>(s, n, w, d, a, b); }

// ---- intensity ----

SumAndSumSq avx2_sum_and_sum_sq_f32(const float* x, std::size_t n) {
    // Accumulators S0..S3 and S4..S7, and the same for the squares.
    __m256d s_lo = _mm256_setzero_pd(), s_hi = _mm256_setzero_pd();
    // Every float converts to double exactly. A product of two such doubles has at most 48
    // significant bits, so `lo * lo` is exact too, and only the additions round.
    __m256d q_lo = _mm256_setzero_pd(), q_hi = _mm256_setzero_pd();
    // Whole groups of eight go to the lanes and the rest to the fold. Example n 21: groups 2,
    // lanes cover 0..15, and five values starting at `x + 16` are passed on.
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        const __m256 v = _mm256_loadu_ps(x + 8 * g);
        const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        s_lo = _mm256_add_pd(s_lo, lo);
        s_hi = _mm256_add_pd(s_hi, hi);
        q_lo = _mm256_add_pd(q_lo, _mm256_mul_pd(lo, lo));
        q_hi = _mm256_add_pd(q_hi, _mm256_mul_pd(hi, hi));
    }
    // Lane k of the sums holds the elements 8g + k, with `s_lo` giving lanes 0..3 and `s_hi` lanes
    // 4..7. The arrays keep that order for `detail::fold_sum_lanes`.
    double sums[8], squares[8];
    _mm256_storeu_pd(sums, s_lo);
    _mm256_storeu_pd(sums + 4, s_hi);
    _mm256_storeu_pd(squares, q_lo);
    _mm256_storeu_pd(squares + 4, q_hi);
    return detail::fold_sum_lanes(sums, squares, x + 8 * groups, n - 8 * groups);
}

// detail::SumSqDevLanes on 4 x Quads lanes, lane j in quad accumulator j / 4: a 4x4 transpose per quad puts
// value i of each chunk side by side, and every lane adds its own chunk's values in index order.
template <std::size_t Quads>
void add_sq_dev_lanes(const float* const* src, std::size_t begin, std::size_t end, double mean, double* lanes) {
    // `lanes` is read in and written back at the end, so consecutive calls over successive
    // `[begin, end)` ranges keep adding to the same running sums. `src[j]` is the start of chunk
    // j.
    const __m256d m = _mm256_set1_pd(mean);
    __m256d acc[Quads];
    for (std::size_t q = 0; q < Quads; ++q) acc[q] = _mm256_loadu_pd(lanes + 4 * q);
    const float* s[4 * Quads];
    for (std::size_t j = 0; j < 4 * Quads; ++j) s[j] = src[j] + begin;
    // Each step reads four values from every chunk, values `begin + i` to `begin + i + 3`.
    for (std::size_t i = 0; i < end - begin; i += 4) {
        for (std::size_t q = 0; q < Quads; ++q) {
            __m128 a0 = _mm_loadu_ps(s[4 * q] + i), a1 = _mm_loadu_ps(s[4 * q + 1] + i);
            __m128 a2 = _mm_loadu_ps(s[4 * q + 2] + i), a3 = _mm_loadu_ps(s[4 * q + 3] + i);
            // After the transpose, `a[k]` holds value i + k of chunks 4q..4q+3. Adding `a[0]`
            // first and `a[3]` last gives each lane its values in order. Example with `Quads` 2:
            // chunk 5 is lane 1 of `acc[1]`.
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            const __m128 a[4] = {a0, a1, a2, a3};
            for (int k = 0; k < 4; ++k) {
                // The float is widened exactly and the mean is subtracted in double. That single
                // subtraction and the square are the roundings before each addition.
                const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(a[k]), m);
                acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(d, d));
            }
        }
    }
    // Stores every accumulator back to `lanes` in the order it was loaded.
    for (std::size_t q = 0; q < Quads; ++q) _mm256_storeu_pd(lanes + 4 * q, acc[q]);
}

// Eight chunks to a group of lanes; the chunks after the last group of eight, the short one among them,
// in one more group: of four lanes when they fit in it, and of SSE4.1's two when they fit in that, since one
// or two chains wait on their additions in any group and the narrowest costs least.
void avx2_sum_sq_dev_f32_chunks(const float* x, std::size_t n, double mean, std::size_t chunk, double* sums) {
    // `whole` counts full chunks and `last` is the length of a short final chunk, 0 when there is
    // none. Example n 1000, chunk 64: whole 15, last 40. One group of eight covers chunks 0..7,
    // and rest is 15 - 8 + 1 = 8 > 4, so chunks 8..14 and the short one go to one more eight-lane
    // group.
    const std::size_t whole = n / chunk, last = n % chunk;
    const auto group = [&](std::size_t c, std::size_t count, std::size_t short_one, std::size_t width,
                           detail::SumSqDevLanes run) {
        // The results of chunk c onward go to `sums + c`, one entry per chunk.
        detail::sum_sq_dev_lane_group(x + c * chunk, chunk, count, short_one, mean, width, run, sums + c);
    };
    std::size_t c = 0;
    // These groups hold only full chunks, so `short_one` is 0.
    for (; c + 8 <= whole; c += 8) group(c, 8, 0, 8, add_sq_dev_lanes<2>);
    // Counts the short chunk as one more when it exists. Example n 640, chunk 64: whole 10, last
    // 0, c 8, rest 2, so SSE4.1 gets `x + 512` with 128 values.
    const std::size_t rest = whole - c + (last != 0 ? 1 : 0);
    if (rest > 4) group(c, whole - c, last, 8, add_sq_dev_lanes<2>);
    else if (rest > 2) group(c, whole - c, last, 4, add_sq_dev_lanes<1>);
    else if (rest > 0) kIntensitySse41.sum_sq_dev_f32_chunks(x + c * chunk, n - c * chunk, mean, chunk, sums + c);
}

// min_step / max_step of the scalar file on eight lanes: a NaN lane first takes v; then
// VMINPS(v, r) = v < r ? v : r and VMAXPS(v, r) = v > r ? v : r.
inline __m256 min_step_ps(__m256 r, __m256 v) {
    // A NaN lane is unordered with itself and becomes v. Then `_mm256_min_ps(v, r)` returns r when
    // v is NaN, so once a lane holds a number, NaN inputs pass it by. Example: r NaN and v 3 give
    // 3; r 2 and v NaN give 2.
    r = _mm256_blendv_ps(r, v, _mm256_cmp_ps(r, r, _CMP_UNORD_Q));
    return _mm256_min_ps(v, r);
}
// The same NaN handling as `min_step_ps`, with the larger value kept.
inline __m256 max_step_ps(__m256 r, __m256 v) {
    r = _mm256_blendv_ps(r, v, _mm256_cmp_ps(r, r, _CMP_UNORD_Q));
    return _mm256_max_ps(v, r);
}

MinMaxF32 avx2_min_max_f32(const float* x, std::size_t n) {
    // Reads `x[0]` before anything else, so n must be at least 1. Seeding every lane with an
    // element of `x` cannot move the result past the true minimum or maximum, and a NaN seed is
    // replaced at the first step.
    __m256 lo = _mm256_set1_ps(x[0]), hi = lo;
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        const __m256 v = _mm256_loadu_ps(x + 8 * g);
        lo = min_step_ps(lo, v);
        hi = max_step_ps(hi, v);
    }
    // The lanes are spilled in lane order, and the `n % 8` values after `x + 8 * groups` are
    // folded in with them.
    float lo_lanes[8], hi_lanes[8];
    _mm256_storeu_ps(lo_lanes, lo);
    _mm256_storeu_ps(hi_lanes, hi);
    return detail::fold_min_max_lanes(lo_lanes, hi_lanes, x + 8 * groups, n - 8 * groups);
}

// `body` is n rounded down to a multiple of eight. Example n 13: body 8, and the scalar entry gets
// 5 values starting at `x + 8`.
void avx2_scale_shift_f32(const float* x, float* out, std::size_t n, float a, float b) {
    const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
    const std::size_t body = n / 8 * 8;
    for (std::size_t i = 0; i < body; i += 8)
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), va), vb));
    kIntensityScalar.scale_shift_f32(x + body, out + body, n - body, a, b);
}

// y < lo ? lo : (y > hi ? hi : y), lane by lane; a NaN y fails both (ordered) tests and stays.
inline __m256 clamp_ps(__m256 y, __m256 lo, __m256 hi) {
    // Both compares test the original `y`, not `upper`, and the `lo` blend comes last. That
    // follows the nested rule, where the `y < lo` test decides first, even when lo > hi.
    const __m256 upper = _mm256_blendv_ps(y, hi, _mm256_cmp_ps(y, hi, _CMP_GT_OQ));
    return _mm256_blendv_ps(upper, lo, _mm256_cmp_ps(y, lo, _CMP_LT_OQ));
}

// The value is scaled, shifted and rounded before the clamp, and the scalar entry gets the last `n
// % 8`.
void avx2_scale_shift_clamp_f32(const float* x, float* out, std::size_t n, float scale, float shift, float lo,
                                float hi) {
    const __m256 vs = _mm256_set1_ps(scale), vh = _mm256_set1_ps(shift);
    const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
    const std::size_t body = n / 8 * 8;
    for (std::size_t i = 0; i < body; i += 8)
        _mm256_storeu_ps(out + i, clamp_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vs), vh), vlo, vhi));
    kIntensityScalar.scale_shift_clamp_f32(x + body, out + body, n - body, scale, shift, lo, hi);
}

// ---- integer and double clamps: min(max(v, lo), hi), which equals the scalar rule for lo <= hi ----

struct ClampU8 {
    // The cast only fits the intrinsic's `char` parameter and keeps the bit pattern. The max and
    // min are unsigned, so 200 stays above 100 here.
    static __m256i splat(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epu8(_mm256_max_epu8(v, lo), hi); }
};
// Signed byte comparisons, so -1 orders below 0, where the unsigned `ClampU8` would put 0xFF at
// the top.
struct ClampI8 {
    static __m256i splat(std::int8_t v) { return _mm256_set1_epi8(v); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epi8(_mm256_max_epi8(v, lo), hi); }
};
struct ClampI16 {
    static __m256i splat(std::int16_t v) { return _mm256_set1_epi16(v); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epi16(_mm256_max_epi16(v, lo), hi); }
};
// The unsigned max and min matter here: in a signed 16-bit comparison 40000 would order below 100.
struct ClampU16 {
    static __m256i splat(std::uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epu16(_mm256_max_epu16(v, lo), hi); }
};
// AVX2 has 32-bit min and max in both signedness, so this clamp needs no compare-and-select.
struct ClampI32 {
    static __m256i splat(std::int32_t v) { return _mm256_set1_epi32(v); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epi32(_mm256_max_epi32(v, lo), hi); }
};
// `_mm256_max_epu32` orders 0xFFFFFFFF above 1, which the signed version would not.
struct ClampU32 {
    static __m256i splat(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epu32(_mm256_max_epu32(v, lo), hi); }
};

// 64-bit lanes by compare-and-select (AVX2 has no 64-bit minimum); unsigned ones with the top bit flipped,
// which keeps their order in a signed comparison.
struct ClampI64 {
    static __m256i splat(std::int64_t v) { return _mm256_set1_epi64x(v); }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) {
        // `_mm256_cmpgt_epi64` sets all 64 bits of a lane, so the byte-wise blend moves whole
        // lanes. Both compares use the original v, and the `lo` blend comes last.
        const __m256i upper = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(v, hi));
        return _mm256_blendv_epi8(upper, lo, _mm256_cmpgt_epi64(lo, v));
    }
};
struct ClampU64 {
    static __m256i splat(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    static __m256i flipped(__m256i v) {
        // XOR with the top bit maps 0 to the smallest signed value and 2^64 - 1 to the largest.
        // Example: 1 becomes -2^63 + 1 and 2^63 becomes 0, still in order.
        return _mm256_xor_si256(v, _mm256_set1_epi64x(static_cast<long long>(1ull << 63)));
    }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) {
        const __m256i upper = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(flipped(v), flipped(hi)));
        return _mm256_blendv_epi8(upper, lo, _mm256_cmpgt_epi64(flipped(lo), flipped(v)));
    }
};
// ClampFloat16 of sse41.cpp on sixteen lanes: keys are the magnitude with the sign applied, NaN copied.
template <std::uint16_t kInfinityBits>
struct ClampFloat16 {
    static __m256i splat(std::uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    static __m256i magnitude(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi16(0x7FFF)); }
    // `sign` is 0 or all ones, so (magnitude ^ sign) - sign is the magnitude itself for a clear
    // sign bit and its negation for a set one. Example: sign set with magnitude 5 gives key -5,
    // and both zeros give key 0.
    static __m256i key(__m256i v) {
        const __m256i sign = _mm256_srai_epi16(v, 15);
        return _mm256_sub_epi16(_mm256_xor_si256(magnitude(v), sign), sign);
    }
    static __m256i clamp(__m256i v, __m256i lo, __m256i hi) {
        const __m256i k = key(v);
        // Equal keys fail both compares, so a zero equal to a zero bound keeps its own sign bit.
        const __m256i upper = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi16(k, key(hi)));
        const __m256i bounded = _mm256_blendv_epi8(upper, lo, _mm256_cmpgt_epi16(key(lo), k));
        // Any magnitude above the infinity pattern is a NaN, and such a lane gets v back whatever
        // the key compares did.
        const __m256i nan = _mm256_cmpgt_epi16(magnitude(v), _mm256_set1_epi16(static_cast<short>(kInfinityBits)));
        return _mm256_blendv_epi8(bounded, v, nan);
    }
};

// Two 32-byte vectors per step, the rest through the scalar table's entry `tail`.
template <class T, class Lanes, void (*IntensityKernels::*Tail)(const T*, T*, std::size_t, T, T)>
void avx2_clamp(const T* x, T* out, std::size_t n, T lo, T hi) {
    // `kLanes` is 32 for bytes, 16 for 16-bit, 8 for 32-bit and 4 for 64-bit elements. Example
    // int16 with n 70: steps at 0 and 32 cover 64 elements, and the scalar entry named by `Tail`
    // gets the last 6.
    constexpr std::size_t kLanes = 32 / sizeof(T);
    const __m256i vlo = Lanes::splat(lo), vhi = Lanes::splat(hi);
    std::size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + kLanes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), Lanes::clamp(a, vlo, vhi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + kLanes), Lanes::clamp(b, vlo, vhi));
    }
    (kIntensityScalar.*Tail)(x + i, out + i, n - i, lo, hi);
}

// Compare-and-select rather than VMINPD/VMAXPD: a NaN element must stay, and a zero equal to a zero
// bound must keep its own sign.
inline __m256d clamp_pd(__m256d v, __m256d lo, __m256d hi) {
    // Ordered compares are false when v is NaN, so v stays. Example: v -0.0 with lo +0.0 is not
    // less than lo, so -0.0 is kept.
    const __m256d upper = _mm256_blendv_pd(v, hi, _mm256_cmp_pd(v, hi, _CMP_GT_OQ));
    return _mm256_blendv_pd(upper, lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
}

// Four doubles per register and eight per step. Example n 11: i stops at 8, and three go to the
// scalar entry.
void avx2_clamp_f64(const double* x, double* out, std::size_t n, double lo, double hi) {
    const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_pd(out + i, clamp_pd(_mm256_loadu_pd(x + i), vlo, vhi));
        _mm256_storeu_pd(out + i + 4, clamp_pd(_mm256_loadu_pd(x + i + 4), vlo, vhi));
    }
    kIntensityScalar.clamp_f64(x + i, out + i, n - i, lo, hi);
}

// ---- resample ----

// Eight taps of `row` at eight consecutive indices, by scalar loads: faster here than the gather instruction.
inline __m256 taps8(const float* row, const std::uint64_t* index) {
    // `_mm256_setr_ps` puts `row[index[0]]` in lane 0. Each index is used as a subscript of `row`
    // unchecked, so every one must lie inside the row.
    return _mm256_setr_ps(row[index[0]], row[index[1]], row[index[2]], row[index[3]], row[index[4]], row[index[5]],
                          row[index[6]], row[index[7]]);
}

// Computes out[k] = row[i1[k]] * w1[k] + row[i0[k]] * w0[k]: two products, then one addition.
void avx2_interpolate_row(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                          const float* w1, const float* w0, std::size_t n, float* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 upper = _mm256_mul_ps(taps8(row, i1 + i), _mm256_loadu_ps(w1 + i));
        const __m256 lower = _mm256_mul_ps(taps8(row, i0 + i), _mm256_loadu_ps(w0 + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(upper, lower));
    }
    kResampleScalar.interpolate_row(row, i0 + i, i1 + i, w1 + i, w0 + i, n - i, out + i);  // the same rule
}

// Eight at a time, turned round in the register and stored from the end of `out` back.
void avx2_interpolate_row_reversed(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                                   const float* w1, const float* w0, std::size_t n, float* out) {
    // The index vector sends lane 7 to lane 0 and so on, turning eight floats round.
    const __m256i turn = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 upper = _mm256_mul_ps(taps8(row, i1 + i), _mm256_loadu_ps(w1 + i));
        const __m256 lower = _mm256_mul_ps(taps8(row, i0 + i), _mm256_loadu_ps(w0 + i));
        // Input k lands at out[n - 1 - k]. Example n 20: inputs 0..7 fill out[12..19], inputs
        // 8..15 fill out[4..11], and the scalar call handles inputs 16..19 into out[0..3].
        _mm256_storeu_ps(out + (n - i - 8), _mm256_permutevar8x32_ps(_mm256_add_ps(upper, lower), turn));
    }
    // The last n - i inputs fill the first n - i outputs.
    kResampleScalar.interpolate_row_reversed(row, i0 + i, i1 + i, w1 + i, w0 + i, n - i, out);
}

// Each output is the four row values times their weights, added strictly left to right: t00 + t10,
// then t01, then t11.
void avx2_blend_rows(const float* r00, const float* r10, const float* r01, const float* r11, float p00,
                     float p10, float p01, float p11, std::size_t n, float* out) {
    const __m256 v00 = _mm256_set1_ps(p00), v10 = _mm256_set1_ps(p10);
    const __m256 v01 = _mm256_set1_ps(p01), v11 = _mm256_set1_ps(p11);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 t00 = _mm256_mul_ps(_mm256_loadu_ps(r00 + i), v00);
        const __m256 t10 = _mm256_mul_ps(_mm256_loadu_ps(r10 + i), v10);
        const __m256 t01 = _mm256_mul_ps(_mm256_loadu_ps(r01 + i), v01);
        const __m256 t11 = _mm256_mul_ps(_mm256_loadu_ps(r11 + i), v11);
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t00, t10), t01), t11));
    }
    kResampleScalar.blend_rows(r00 + i, r10 + i, r01 + i, r11 + i, p00, p10, p01, p11, n - i, out + i);
}

// ---- chacha: the SSE4.1 layout on eight lanes ----

template <int N>
inline __m256i rotl_lanes8(__m256i v) {
    // N must lie in 1..31 for both shifts to be meaningful. Here it is 12 or 7, and the byte-sized
    // rotations use shuffles.
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}
// Rotations by whole bytes are one byte shuffle.
inline __m256i rotl16_lanes8(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m256i rotl8_lanes8(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                                   4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}

// The ChaCha quarter round on eight blocks at once: each register holds one state word for eight
// blocks.
inline void quarter_round_lanes8(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b); d = rotl16_lanes8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl_lanes8<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = rotl8_lanes8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl_lanes8<7>(_mm256_xor_si256(b, c));
}

// Blocks counter .. counter + 7 into out[0 .. 127]: lane b of register i holds word i of block b.
void chacha_eight_blocks_256(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                             unsigned double_rounds, std::uint32_t* out) {
    // Eight blocks share every state word except the counter words, 12 and 13. Those are then
    // filled per lane with the low and high halves of counter + b. Example counter 0xFFFFFFFF, b
    // 1: lo 0 and hi 1.
    std::uint32_t base[16];
    chacha_initial_state(key, counter, stream, base);
    // `_mm256_load_si256` is an aligned load, so these arrays need 32-byte alignment.
    alignas(32) std::uint32_t lo[8], hi[8];
    for (unsigned b = 0; b < 8; ++b) {
        const std::uint64_t c = counter + b;
        lo[b] = static_cast<std::uint32_t>(c);
        hi[b] = static_cast<std::uint32_t>(c >> 32);
    }
    __m256i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(base[i]));
    in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    in[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    __m256i x[16];
    // `in` is kept unchanged for the addition after the rounds.
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (unsigned r = 0; r < double_rounds; ++r) {
        // Four column rounds, then four diagonal rounds: one double round per pass.
        quarter_round_lanes8(x[0], x[4], x[8], x[12]);
        quarter_round_lanes8(x[1], x[5], x[9], x[13]);
        quarter_round_lanes8(x[2], x[6], x[10], x[14]);
        quarter_round_lanes8(x[3], x[7], x[11], x[15]);
        quarter_round_lanes8(x[0], x[5], x[10], x[15]);
        quarter_round_lanes8(x[1], x[6], x[11], x[12]);
        quarter_round_lanes8(x[2], x[7], x[8], x[13]);
        quarter_round_lanes8(x[3], x[4], x[9], x[14]);
    }
    // Adds the input state back word by word, giving each block's output.
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
    // A 4x4 transpose in each 128-bit half: the low half gives blocks 0-3, the high half blocks 4-7.
    for (int w = 0; w < 16; w += 4) {
        // The unpacks stay within 128-bit halves, so after the two stages `rows[b]` holds words
        // w..w+3 of block b in its low half and of block b + 4 in its high half.
        const __m256i t0 = _mm256_unpacklo_epi32(x[w], x[w + 1]);
        const __m256i t1 = _mm256_unpacklo_epi32(x[w + 2], x[w + 3]);
        const __m256i t2 = _mm256_unpackhi_epi32(x[w], x[w + 1]);
        const __m256i t3 = _mm256_unpackhi_epi32(x[w + 2], x[w + 3]);
        const __m256i rows[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                                 _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
        for (int b = 0; b < 4; ++b) {
            // Block b takes 16 words starting at `out + 16 * b`, so the eight blocks fill 128
            // words.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b + w), _mm256_castsi256_si128(rows[b]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + 4) + w), _mm256_extracti128_si256(rows[b], 1));
        }
    }
}

// A group is four blocks: 64 words of output and a counter step of 4. Pairs of groups go through
// the eight-block path, and an odd last group goes to SSE4.1. Example groups 5: blocks 0..15 by
// AVX2, then blocks 16..19 at `out + 256`.
void chacha_blocks_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                        unsigned double_rounds, std::size_t groups, std::uint32_t* out) {
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) chacha_eight_blocks_256(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
    if (g < groups) kChaChaSse41.blocks(key, counter + 4 * g, stream, double_rounds, 1, out + 64 * g);
}

// ---- layout: 8 x 8 four-byte and 4 x 4 eight-byte blocks turned over in registers ----

// 8 x 8 four-byte elements, moved as floats (shuffles only: no bit is changed): pairs interleaved, then
// quads, then the 128-bit halves exchanged.
void transpose_block_4x8(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    // `ss` and `ds` are row strides in elements, so they are multiplied by 4 to give byte offsets.
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + i * ss * 4));
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        // Interleaves rows 2i and 2i + 1 within each 128-bit half.
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        // Combines pairs of `t`, still within 128-bit halves, so `u[j]` holds four-element columns
        // for both halves.
        u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        // Control 0x20 joins the low halves of `u[i]` and `u[i + 4]`, and 0x31 joins their high
        // halves, giving output rows i and i + 4.
        _mm256_storeu_ps(reinterpret_cast<float*>(dst + i * ds * 4), _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
        _mm256_storeu_ps(reinterpret_cast<float*>(dst + (i + 4) * ds * 4), _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
    }
}

// 4 x 4 eight-byte elements, moved as doubles.
void transpose_block_8x4(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    // Strides are in elements, so they are multiplied by 8 to give byte offsets.
    __m256d r[4];
    for (int i = 0; i < 4; ++i) r[i] = _mm256_loadu_pd(reinterpret_cast<const double*>(src + i * ss * 8));
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    // 0x20 joins low halves and 0x31 high halves, so output rows 0 and 2 come from t0 and t2, and
    // rows 1 and 3 from t1 and t3.
    _mm256_storeu_pd(reinterpret_cast<double*>(dst), _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + ds * 8), _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + 2 * ds * 8), _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(reinterpret_cast<double*>(dst + 3 * ds * 8), _mm256_permute2f128_pd(t1, t3, 0x31));
}

// Only the block kernel here is AVX2; walking `rows` and `cols` in blocks is left to
// `x86::transpose_in_blocks`.
void avx2_transpose_4(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {8, 2, transpose_block_4x8});
}
void avx2_transpose_8(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {4, 3, transpose_block_8x4});
}

// Eight four-byte or four eight-byte elements at a time from the end of the source, turned round in one register
// (lanes moved as floats or doubles: no bit is changed), two registers a step; the last few take the 128-bit loop.
void avx2_reverse_elements_4(const void* src, std::size_t count, void* dst) {
    // Computes out[k] = in[count - 1 - k]. Example count 21: the first step reverses in[13..20]
    // into out[0..7] and in[5..12] into out[8..15], and the five left, in[0..4], go to the SSE4.1
    // loop at out + 16.
    const auto* in = static_cast<const float*>(src);
    auto* out = static_cast<float*>(dst);
    const __m256i turn = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256 a = _mm256_loadu_ps(in + count - i - 8), b = _mm256_loadu_ps(in + count - i - 16);
        _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(a, turn));
        _mm256_storeu_ps(out + i + 8, _mm256_permutevar8x32_ps(b, turn));
    }
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(_mm256_loadu_ps(in + count - i - 8), turn));
    // The source still to be read is its first `count - i` elements, so `in` is passed unshifted.
    x86::sse41_reverse_elements_4(in, count - i, out + i);
}
void avx2_reverse_elements_8(const void* src, std::size_t count, void* dst) {
    const auto* in = static_cast<const double*>(src);
    auto* out = static_cast<double*>(dst);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256d a = _mm256_loadu_pd(in + count - i - 4), b = _mm256_loadu_pd(in + count - i - 8);
        // `_MM_SHUFFLE(0, 1, 2, 3)` turns the four doubles round.
        _mm256_storeu_pd(out + i, _mm256_permute4x64_pd(a, _MM_SHUFFLE(0, 1, 2, 3)));
        _mm256_storeu_pd(out + i + 4, _mm256_permute4x64_pd(b, _MM_SHUFFLE(0, 1, 2, 3)));
    }
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(out + i, _mm256_permute4x64_pd(_mm256_loadu_pd(in + count - i - 4), _MM_SHUFFLE(0, 1, 2, 3)));
    // As in the four-byte case, the unread elements are the first `count - i`.
    x86::sse41_reverse_elements_8(in, count - i, out + i);
}

}  // namespace

// The byte reversal is bound by memory traffic, so AVX2 reuses the 128-bit shuffle loop.
const DecodeKernels kDecodeAvx2 = {avx2_u8,  avx2_i16, avx2_u16, avx2_i32, avx2_u32, avx2_f32,
                                   x86::sse41_reverse_bytes_2, x86::sse41_reverse_bytes_4,
                                   x86::sse41_reverse_bytes_8};

// The entries are positional, so their order must match the member order of `IntensityKernels`.
const IntensityKernels kIntensityAvx2 = {
    avx2_sum_and_sum_sq_f32,
    avx2_sum_sq_dev_f32_chunks,
    avx2_min_max_f32,
    avx2_scale_shift_f32,
    avx2_scale_shift_clamp_f32,
    avx2_clamp<std::uint8_t, ClampU8, &IntensityKernels::clamp_u8>,
    avx2_clamp<std::int8_t, ClampI8, &IntensityKernels::clamp_i8>,
    avx2_clamp<std::int16_t, ClampI16, &IntensityKernels::clamp_i16>,
    avx2_clamp<std::uint16_t, ClampU16, &IntensityKernels::clamp_u16>,
    avx2_clamp<std::int32_t, ClampI32, &IntensityKernels::clamp_i32>,
    avx2_clamp<std::uint32_t, ClampU32, &IntensityKernels::clamp_u32>,
    avx2_clamp<std::int64_t, ClampI64, &IntensityKernels::clamp_i64>,
    avx2_clamp<std::uint64_t, ClampU64, &IntensityKernels::clamp_u64>,
    avx2_clamp<std::uint16_t, ClampFloat16<0x7C00>, &IntensityKernels::clamp_f16>,
    avx2_clamp<std::uint16_t, ClampFloat16<0x7F80>, &IntensityKernels::clamp_bf16>,
    avx2_clamp_f64,
};

// Positional entries: row interpolation, reversed interpolation, then row blending.
const ResampleKernels kResampleAvx2 = {avx2_interpolate_row, avx2_interpolate_row_reversed, avx2_blend_rows};

// Elements of 1 and 2 bytes take the 128-bit loops.
const LayoutKernels kLayoutAvx2 = {
    {x86::sse41_transpose_bytes_1, x86::sse41_transpose_bytes_2, avx2_transpose_4, avx2_transpose_8},
    {x86::sse41_reverse_elements_1, x86::sse41_reverse_elements_2, avx2_reverse_elements_4, avx2_reverse_elements_8},
};

// A single entry, the block generator above.
const ChaChaKernels kChaChaAvx2 = {chacha_blocks_avx2};

}  // namespace quarn
