// sse41.cpp - SSE4.1 kernels (built with -msse4.1): eight elements per step, four lanes per operation.
//
// Like every instruction-set file, this one defines its loops in an anonymous namespace and exports only
// its tables, and hands the tail of a loop to the scalar table: an inline function instantiated here
// would carry SSE4.1 instructions and could be the copy the linker keeps for the whole program.
#include "kernels/x86/sse41.hpp"

#include <immintrin.h>

#include "kernels/chacha.hpp"
#include "kernels/decode.hpp"
#include "kernels/intensity.hpp"
#include "kernels/layout.hpp"
#include "kernels/resample.hpp"

namespace quarn {

namespace {

// Shuffle mask that swaps the two bytes of every 16-bit element: result byte 0 takes source byte 1
// and byte 1 takes byte 0. sse41_16 uses it to read byte-swapped input, and sse41_reverse<2> uses
// it to write byte-swapped output.
inline __m128i swap16_mask_128() { return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
// Shuffle mask that reverses the four bytes inside each 32-bit element, so source bytes 0..3 come
// out as 3, 2, 1, 0. Element order is unchanged.
inline __m128i swap32_mask_128() { return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); }
// Shuffle mask that reverses the eight bytes inside each 64-bit half of the register. The two
// halves stay in place.
inline __m128i swap64_mask_128() { return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8); }

// Computes x * slope + intercept as a separate multiply and add, so there are two roundings. The
// store is unaligned, so dst needs no 16-byte alignment.
inline void store_scaled_128(float* dst, __m128 x, __m128 slope, __m128 intercept) {
    _mm_storeu_ps(dst, _mm_add_ps(_mm_mul_ps(x, slope), intercept));
}

// An unsigned 32-bit lane to float with one rounding: the high and low 16 bits convert exactly and
// hi * 2^16 is exact, so the one addition is the only rounding.
inline __m128 u32_to_ps_128(__m128i v) {
    // _mm_cvtepi32_ps reads a lane as signed, so 0xFFFFFFFF would become -1. Splitting the lane
    // keeps both halves in 0..65535, where the signed conversion is exact.
    const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
    // Worked case: v = 4294967295 gives hi = 65535 and lo = 65535. Then hi * 65536 = 4294901760,
    // which is exact. Adding lo rounds once to 4294967296.
    return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
}

// Decodes unsigned bytes to x * slope + intercept, eight per step. The loop stops before fewer
// than eight remain. When count is 0, only the scalar call runs, with a count of 0.
void sse41_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // A 64-bit load fetches exactly the eight bytes of this step, so the vector loop never
        // reads at or past src + count.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)), s, b);
        // Shifting right by four bytes brings bytes 4..7 down into the low lanes, where
        // _mm_cvtepu8_epi32 widens them.
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))), s, b);
    }
    // At most seven elements are left here, and the scalar table decodes them.
    kDecodeScalar.u8_to_f32(src + i, count - i, dst + i, slope, intercept);
}

// Elements are 2 bytes wide, so the source spans 2 * count bytes. Any byte swap happens before
// widening, so sign extension works on the corrected value. For example, the bytes FF FF become -1
// when Signed and 65535 when not.
template <bool Signed>
void sse41_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap16_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Sixteen bytes hold the eight 16-bit elements of this step, starting at byte 2 * i.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        if (swap) v = _mm_shuffle_epi8(v, mask);
        const __m128i lo = Signed ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v);
        // Shifting by eight bytes moves elements 4..7 into the low half that the widening
        // conversion reads.
        const __m128i hi = Signed ? _mm_cvtepi16_epi32(_mm_srli_si128(v, 8)) : _mm_cvtepu16_epi32(_mm_srli_si128(v, 8));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(lo), s, b);
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(hi), s, b);
    }
    // The tail function is picked by the same Signed flag, so both parts of the array get the same
    // widening rule.
    const auto tail = Signed ? kDecodeScalar.i16_to_f32 : kDecodeScalar.u16_to_f32;
    tail(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

// The three 32-bit element kinds that sse41_32 decodes. Each kind has its own lane conversion in
// word32_to_ps_128.
enum class Word32 { I32, U32, F32 };

// I32 uses the signed conversion, which rounds when the magnitude is above 2^24. U32 uses the
// split conversion above. F32 only reinterprets the bits, so those floats pass through unchanged
// before scaling.
template <Word32 Kind>
inline __m128 word32_to_ps_128(__m128i v) {
    if constexpr (Kind == Word32::I32) return _mm_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_128(v);
    return _mm_castsi128_ps(v);
}

// Each step reads 32 bytes as two registers of four words, so the byte offset is 4 * i.
template <Word32 Kind>
void sse41_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap32_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
        // Both registers are swapped before conversion, because integer conversion and float
        // reinterpretation both need the native byte order.
        if (swap) {
            v0 = _mm_shuffle_epi8(v0, mask);
            v1 = _mm_shuffle_epi8(v1, mask);
        }
        store_scaled_128(dst + i, word32_to_ps_128<Kind>(v0), s, b);
        store_scaled_128(dst + i + 4, word32_to_ps_128<Kind>(v1), s, b);
    }
    // The tail function is chosen by the same Kind, so elements past the last full group of eight
    // decode by the matching scalar rule.
    const auto tail = Kind == Word32::I32   ? kDecodeScalar.i32_to_f32
                      : Kind == Word32::U32 ? kDecodeScalar.u32_to_f32
                                            : kDecodeScalar.f32_to_f32;
    tail(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

// Whole 16-byte blocks by one shuffle each; the tail one element at a time.
template <std::size_t Size>
void sse41_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    // Only sizes 2, 4 and 8 are instantiated below, so the last branch serves Size 8.
    const __m128i mask = Size == 2 ? swap16_mask_128() : Size == 4 ? swap32_mask_128() : swap64_mask_128();
    // One register holds 8, 4 or 2 elements for Size 2, 4 or 8.
    constexpr std::size_t per_block = 16 / Size;
    std::size_t i = 0;
    // Worked case: Size 4 and count 10 give blocks at i = 0 and i = 4. The scalar tail then
    // handles the two elements from i = 8.
    for (; i + per_block <= count; i += per_block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * Size));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * Size), _mm_shuffle_epi8(v, mask));
    }
    const auto tail = Size == 2 ? kDecodeScalar.reverse_bytes_2
                      : Size == 4 ? kDecodeScalar.reverse_bytes_4
                                  : kDecodeScalar.reverse_bytes_8;
    tail(src + i * Size, count - i, dst + i * Size);
}

// These thin wrappers turn each template instance into a plain function with the signature the
// decode table stores.
void sse41_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<true>(s, n, w, d, a, b); }
void sse41_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<false>(s, n, w, d, a, b); }
void sse41_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::I32>(s, n, w, d, a, b); }
void sse41_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::U32>(s, n, w, d, a, b); }
void sse41_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::F32>(s, n, w, d, a, b); }

// ---- intensity ----

SumAndSumSq sse41_sum_and_sum_sq_f32(const float* x, std::size_t n) {
    // Accumulator pairs (S0,S1) (S2,S3) (S4,S5) (S6,S7) and the same for the squares.
    __m128d s[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    // Four registers of two doubles give eight lanes for the sums, and four more give eight for
    // the squares.
    __m128d q[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    // Only whole groups of eight are vectorized. The n % 8 leftover values go to the fold together
    // with the lanes.
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        const __m128 a = _mm_loadu_ps(x + 8 * g);
        const __m128 b = _mm_loadu_ps(x + 8 * g + 4);
        // v[0] holds elements 0 and 1, and _mm_movehl_ps gives elements 2 and 3 for v[1]. v[2] and
        // v[3] hold elements 4..7. So lane j always collects the elements whose index mod 8 is j.
        const __m128d v[4] = {_mm_cvtps_pd(a), _mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(b),
                              _mm_cvtps_pd(_mm_movehl_ps(b, b))};
        for (int k = 0; k < 4; ++k) {
            s[k] = _mm_add_pd(s[k], v[k]);
            // The square of a float converted to double is exact, since 24-bit significands
            // multiply into at most 48 bits. Only the running additions round.
            q[k] = _mm_add_pd(q[k], _mm_mul_pd(v[k], v[k]));
        }
    }
    // After the stores, sums[j] and squares[j] are lane j's totals, in the lane order set by the
    // conversions above.
    double sums[8], squares[8];
    for (int k = 0; k < 4; ++k) {
        _mm_storeu_pd(sums + 2 * k, s[k]);
        _mm_storeu_pd(squares + 2 * k, q[k]);
    }
    // The lanes and the unvectorized tail at x + 8 * groups are handed to fold_sum_lanes, which
    // combines them into the result.
    return detail::fold_sum_lanes(sums, squares, x + 8 * groups, n - 8 * groups);
}

// detail::SumSqDevLanes on Lanes (2 or 4) lanes, in two-lane accumulators: an interleave (two lanes) or a 4x4
// transpose (four) puts value i of each chunk side by side, and every lane adds its own chunk's values in index
// order.
template <std::size_t Lanes>
void add_sq_dev_lanes(const float* const* src, std::size_t begin, std::size_t end, double mean, double* lanes) {
    // The mean is broadcast once and subtracted in double, after each float is widened.
    const __m128d m = _mm_set1_pd(mean);
    __m128d acc[Lanes / 2];
    // The accumulators start from the caller's lanes array, not from zero, so one call continues
    // partial sums already there. The array holds Lanes doubles.
    for (std::size_t h = 0; h < Lanes / 2; ++h) acc[h] = _mm_loadu_pd(lanes + 2 * h);
    // The squared deviations of the low and of the high two floats of v, as doubles.
    const auto squares = [&](__m128 v, __m128d& low, __m128d& high) {
        const __m128d d0 = _mm_sub_pd(_mm_cvtps_pd(v), m);
        const __m128d d1 = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), m);
        low = _mm_mul_pd(d0, d0);
        high = _mm_mul_pd(d1, d1);
    };
    __m128d low, high;
    // Each step takes values i through i + 3 from every chunk pointer.
    for (std::size_t i = begin; i < end; i += 4) {
        if constexpr (Lanes == 2) {
            // (a0 b0 a1 b1), then (a2 b2 a3 b3): values i and i+1 of both chunks, then i+2 and i+3.
            const __m128 a = _mm_loadu_ps(src[0] + i), b = _mm_loadu_ps(src[1] + i);
            // After the unpack, low holds value i of chunks 0 and 1, and high holds value i + 1.
            // They are added in that order, so each lane adds its chunk's values in index order.
            for (const __m128 v : {_mm_unpacklo_ps(a, b), _mm_unpackhi_ps(a, b)}) {
                squares(v, low, high);
                acc[0] = _mm_add_pd(_mm_add_pd(acc[0], low), high);
            }
        } else {
            __m128 a0 = _mm_loadu_ps(src[0] + i), a1 = _mm_loadu_ps(src[1] + i);
            __m128 a2 = _mm_loadu_ps(src[2] + i), a3 = _mm_loadu_ps(src[3] + i);
            // After the transpose, a0 holds value i of chunks 0..3, a1 holds value i + 1, and so
            // on.
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            // Register k holds value i+k of the four chunks: chunks 0 and 1 low, 2 and 3 high.
            for (const __m128 v : {a0, a1, a2, a3}) {
                squares(v, low, high);
                acc[0] = _mm_add_pd(acc[0], low);
                // acc[0] collects chunks 0 and 1, and acc[1] collects chunks 2 and 3. Every lane
                // still adds its values in index order.
                acc[1] = _mm_add_pd(acc[1], high);
            }
        }
    }
    // The updated sums are written back to lanes, where the next call or the caller picks them up.
    for (std::size_t h = 0; h < Lanes / 2; ++h) _mm_storeu_pd(lanes + 2 * h, acc[h]);
}

// Four chunks to a group of lanes; the chunks after the last such group, the short one among them, in one
// more: of two lanes when they fit in it, since the four-lane transpose costs more than a lone chain saves.
void sse41_sum_sq_dev_f32_chunks(const float* x, std::size_t n, double mean, std::size_t chunk, double* sums) {
    // Worked case: n = 1000 and chunk = 128 give 7 whole chunks and a short chunk of 104 values.
    const std::size_t whole = n / chunk, last = n % chunk;
    const auto group = [&](std::size_t c, std::size_t count, std::size_t short_one, std::size_t width,
                           detail::SumSqDevLanes run) {
        // Each group starts at chunk c's first value and writes from sums + c.
        detail::sum_sq_dev_lane_group(x + c * chunk, chunk, count, short_one, mean, width, run, sums + c);
    };
    std::size_t c = 0;
    // Full groups take four whole chunks each and have no short chunk, which is the 0 passed here.
    for (; c + 4 <= whole; c += 4) group(c, 4, 0, 4, add_sq_dev_lanes<4>);
    // rest counts the chunks still to do, between 0 and 4. In the 1000/128 case, c ends at 4 and
    // rest = 3 + 1 = 4, so three whole chunks and the short one go to a four-lane group. With n =
    // 640, rest is 1 and a two-lane group runs.
    const std::size_t rest = whole - c + (last != 0 ? 1 : 0);
    if (rest > 2) group(c, whole - c, last, 4, add_sq_dev_lanes<4>);
    else if (rest > 0) group(c, whole - c, last, 2, add_sq_dev_lanes<2>);
}

// min_step / max_step of the scalar file on four lanes: a NaN lane first takes v; then
// MINPS(v, r) = v < r ? v : r and MAXPS(v, r) = v > r ? v : r.
inline __m128 min_step_ps(__m128 r, __m128 v) {
    // _mm_cmpunord_ps(r, r) is true only where r is NaN. Those lanes take v, so a NaN seed gives
    // way to the first value seen.
    r = _mm_blendv_ps(r, v, _mm_cmpunord_ps(r, r));
    // MINPS returns its second operand when v is NaN, so a NaN v leaves r as it was. Trace: r = 2
    // and v = NaN give 2; r = NaN and v = 3 give 3.
    return _mm_min_ps(v, r);
}
inline __m128 max_step_ps(__m128 r, __m128 v) {
    r = _mm_blendv_ps(r, v, _mm_cmpunord_ps(r, r));
    return _mm_max_ps(v, r);
}

MinMaxF32 sse41_min_max_f32(const float* x, std::size_t n) {
    // All four accumulators are seeded with x[0]. The seed reads x[0], so n must be at least 1.
    __m128 lo0 = _mm_set1_ps(x[0]), lo1 = lo0, hi0 = lo0, hi1 = lo0;
    const std::size_t groups = n / 8;
    // lo0 and hi0 follow positions 0..3 of each group of eight, and lo1 and hi1 follow positions
    // 4..7.
    for (std::size_t g = 0; g < groups; ++g) {
        const __m128 a = _mm_loadu_ps(x + 8 * g);
        const __m128 b = _mm_loadu_ps(x + 8 * g + 4);
        lo0 = min_step_ps(lo0, a);
        lo1 = min_step_ps(lo1, b);
        hi0 = max_step_ps(hi0, a);
        hi1 = max_step_ps(hi1, b);
    }
    float lo[8], hi[8];
    _mm_storeu_ps(lo, lo0);
    _mm_storeu_ps(lo + 4, lo1);
    _mm_storeu_ps(hi, hi0);
    _mm_storeu_ps(hi + 4, hi1);
    // The eight lane results and the n % 8 leftover values go to fold_min_max_lanes for the final
    // result.
    return detail::fold_min_max_lanes(lo, hi, x + 8 * groups, n - 8 * groups);
}

void sse41_scale_shift_f32(const float* x, float* out, std::size_t n, float a, float b) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    // Rounds n down to a multiple of eight. For example, n = 21 gives body = 16, and the scalar
    // tail does 5.
    const std::size_t body = n / 8 * 8;
    for (std::size_t i = 0; i < body; i += 8) {
        // Multiply and add are separate instructions, so each product is rounded before the shift
        // is added.
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i), va), vb));
        _mm_storeu_ps(out + i + 4, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i + 4), va), vb));
    }
    kIntensityScalar.scale_shift_f32(x + body, out + body, n - body, a, b);
}

// y < lo ? lo : (y > hi ? hi : y), lane by lane; a NaN y fails both tests and stays.
inline __m128 clamp_ps(__m128 y, __m128 lo, __m128 hi) {
    // _mm_cmpgt_ps is false when y is NaN, so NaN lanes are never replaced.
    const __m128 upper = _mm_blendv_ps(y, hi, _mm_cmpgt_ps(y, hi));
    // The lower test reads y, not upper, and it is applied last. When lo > hi, a y above hi and
    // below lo gets lo, just as the rule tests y < lo first.
    return _mm_blendv_ps(upper, lo, _mm_cmplt_ps(y, lo));
}

void sse41_scale_shift_clamp_f32(const float* x, float* out, std::size_t n, float scale, float shift, float lo,
                                 float hi) {
    const __m128 vs = _mm_set1_ps(scale), vh = _mm_set1_ps(shift);
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    const std::size_t body = n / 8 * 8;
    for (std::size_t i = 0; i < body; i += 8) {
        // The value is scaled and shifted first, then clamped, so the bounds apply to the result,
        // not to x.
        const __m128 y0 = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i), vs), vh);
        const __m128 y1 = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i + 4), vs), vh);
        _mm_storeu_ps(out + i, clamp_ps(y0, vlo, vhi));
        _mm_storeu_ps(out + i + 4, clamp_ps(y1, vlo, vhi));
    }
    kIntensityScalar.scale_shift_clamp_f32(x + body, out + body, n - body, scale, shift, lo, hi);
}

// ---- integer and double clamps: min(max(v, lo), hi), which equals the scalar rule for lo <= hi ----

struct ClampU8 {
    // The cast to char keeps the bit pattern, and the comparisons that follow treat it as
    // unsigned.
    static __m128i splat(std::uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
    // Worked case: lo = 10, hi = 200 and v = 250 give max 250, then min 200.
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epu8(_mm_max_epu8(v, lo), hi); }
};
struct ClampI8 {
    // Signed byte comparison, so 0x80 counts as -128.
    static __m128i splat(std::int8_t v) { return _mm_set1_epi8(v); }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi8(_mm_max_epi8(v, lo), hi); }
};
struct ClampI16 {
    static __m128i splat(std::int16_t v) { return _mm_set1_epi16(v); }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }
};
struct ClampU16 {
    // The cast to short keeps all sixteen bits, and _mm_min_epu16 and _mm_max_epu16 compare them
    // as unsigned.
    static __m128i splat(std::uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epu16(_mm_max_epu16(v, lo), hi); }
};
struct ClampI32 {
    // _mm_min_epi32 and _mm_max_epi32 are SSE4.1 instructions, which is why this file has a 32-bit
    // clamp at all.
    static __m128i splat(std::int32_t v) { return _mm_set1_epi32(v); }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi32(_mm_max_epi32(v, lo), hi); }
};
struct ClampU32 {
    // The cast to int keeps the bit pattern for the unsigned compares below.
    static __m128i splat(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epu32(_mm_max_epu32(v, lo), hi); }
};

// Half (infinity pattern 0x7C00) and bfloat16 (0x7F80) patterns compared as the scalar rule compares them: the
// magnitude with the sign applied, so -0 and +0 are both 0 (a 16-bit lane holds every key); a magnitude above
// infinity's is a NaN, copied as it is.
template <std::uint16_t kInfinityBits>
struct ClampFloat16 {
    static __m128i splat(std::uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
    // Clearing the top bit leaves the magnitude, which is between 0 and 0x7FFF.
    static __m128i magnitude(__m128i v) { return _mm_and_si128(v, _mm_set1_epi16(0x7FFF)); }
    // (magnitude ^ s) - s with s all ones for a negative pattern: the magnitude negated, else as it is.
    static __m128i key(__m128i v) {
        // The arithmetic shift by 15 gives all ones for a set sign bit and zero otherwise.
        const __m128i sign = _mm_srai_epi16(v, 15);
        // Worked case: 0x8001 has magnitude 1 and sign all ones. 1 ^ 0xFFFF = 0xFFFE, and 0xFFFE
        // minus 0xFFFF gives -1. For 0x8000 the key is 0, the same as for +0.
        return _mm_sub_epi16(_mm_xor_si128(magnitude(v), sign), sign);
    }
    static __m128i clamp(__m128i v, __m128i lo, __m128i hi) {
        const __m128i k = key(v);
        // A key greater than hi's key means v is above hi, so v is replaced by hi's own pattern.
        // The key itself is never stored.
        const __m128i upper = _mm_blendv_epi8(v, hi, _mm_cmpgt_epi16(k, key(hi)));
        // lo's key greater than v's key means v is below lo. Testing lo last gives lo priority, as
        // in the float clamp.
        const __m128i bounded = _mm_blendv_epi8(upper, lo, _mm_cmpgt_epi16(key(lo), k));
        // Worked case: half 0x7E00 or bfloat16 0x7FC0 has a magnitude above its infinity pattern,
        // so the lane is a NaN. The compare is signed, but magnitudes are never negative.
        const __m128i nan = _mm_cmpgt_epi16(magnitude(v), _mm_set1_epi16(static_cast<short>(kInfinityBits)));
        // Without this step a NaN's key, beyond infinity's, would be bounded. A positive NaN would
        // become hi and a negative one lo.
        return _mm_blendv_epi8(bounded, v, nan);
    }
};

// Two 16-byte vectors per step, the rest through the scalar table's entry `tail`.
template <class T, class Lanes, void (*IntensityKernels::*Tail)(const T*, T*, std::size_t, T, T)>
void sse41_clamp(const T* x, T* out, std::size_t n, T lo, T hi) {
    // kLanes is 16 for 1-byte elements, 8 for 2-byte and 4 for 4-byte. Each step covers two
    // registers.
    constexpr std::size_t kLanes = 16 / sizeof(T);
    const __m128i vlo = Lanes::splat(lo), vhi = Lanes::splat(hi);
    std::size_t i = 0;
    // Worked case: 16-bit elements and n = 20 give one step of 16, then the scalar entry handles
    // 4.
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + kLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Lanes::clamp(a, vlo, vhi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + kLanes), Lanes::clamp(b, vlo, vhi));
    }
    (kIntensityScalar.*Tail)(x + i, out + i, n - i, lo, hi);
}

// Compare-and-select rather than MINPD/MAXPD: a NaN element must stay, and a zero equal to a zero
// bound must keep its own sign.
inline __m128d clamp_pd(__m128d v, __m128d lo, __m128d hi) {
    // _mm_cmpgt_pd and _mm_cmplt_pd are false for NaN, and false when comparing -0 with +0. So in
    // both cases v passes through as it is.
    const __m128d upper = _mm_blendv_pd(v, hi, _mm_cmpgt_pd(v, hi));
    return _mm_blendv_pd(upper, lo, _mm_cmplt_pd(v, lo));
}

// Four doubles per step go through two registers, and the scalar entry handles the 0..3 left over.
void sse41_clamp_f64(const double* x, double* out, std::size_t n, double lo, double hi) {
    const __m128d vlo = _mm_set1_pd(lo), vhi = _mm_set1_pd(hi);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_pd(out + i, clamp_pd(_mm_loadu_pd(x + i), vlo, vhi));
        _mm_storeu_pd(out + i + 2, clamp_pd(_mm_loadu_pd(x + i + 2), vlo, vhi));
    }
    kIntensityScalar.clamp_f64(x + i, out + i, n - i, lo, hi);
}

// ---- resample ----

// Four taps of `row` picked by consecutive indices (scalar loads beat the gather instruction here).
inline __m128 taps4(const float* row, const std::uint64_t* index) {
    // Lane k takes row[index[k]]. Each index must lie inside row, since it is used without a
    // check.
    return _mm_setr_ps(row[index[0]], row[index[1]], row[index[2]], row[index[3]]);
}

inline __m128 interpolate4(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                           const float* w1, const float* w0) {
    // Each lane computes row[i1] * w1 + row[i0] * w0. Both products are rounded before the one
    // addition.
    const __m128 upper = _mm_mul_ps(taps4(row, i1), _mm_loadu_ps(w1));
    const __m128 lower = _mm_mul_ps(taps4(row, i0), _mm_loadu_ps(w0));
    return _mm_add_ps(upper, lower);
}

void sse41_interpolate_row(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                           const float* w1, const float* w0, std::size_t n, float* out) {
    std::size_t i = 0;
    // Eight outputs per step, then the scalar entry handles fewer than eight from i on.
    for (; i + 8 <= n; i += 8) {
        const __m128 a = interpolate4(row, i0 + i, i1 + i, w1 + i, w0 + i);
        const __m128 b = interpolate4(row, i0 + i + 4, i1 + i + 4, w1 + i + 4, w0 + i + 4);
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
    }
    kResampleScalar.interpolate_row(row, i0 + i, i1 + i, w1 + i, w0 + i, n - i, out + i);  // the same rule
}

// Four at a time, each four turned round in the register and stored from the end of `out` back.
void sse41_interpolate_row_reversed(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                                    const float* w1, const float* w0, std::size_t n, float* out) {
    // Output n - 1 - j receives input j. Worked case: n = 10 writes inputs 0..3 to out[6..9], then
    // inputs 4..7 to out[2..5]. The scalar call then places inputs 8 and 9 into out[0..1].
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = interpolate4(row, i0 + i, i1 + i, w1 + i, w0 + i);
        // _MM_SHUFFLE(0, 1, 2, 3) reverses the lanes, so lane 0 gets input i + 3 and lane 3 gets
        // input i.
        _mm_storeu_ps(out + (n - i - 4), _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
    }
    // The last n - i inputs fill the first n - i outputs.
    kResampleScalar.interpolate_row_reversed(row, i0 + i, i1 + i, w1 + i, w0 + i, n - i, out);
}

// The sum is ((t00 + t10) + t01) + t11. Each addition rounds in that fixed order, so regrouping
// could change the result.
inline __m128 blend4(const float* r00, const float* r10, const float* r01, const float* r11, __m128 p00,
                     __m128 p10, __m128 p01, __m128 p11) {
    const __m128 t00 = _mm_mul_ps(_mm_loadu_ps(r00), p00);
    const __m128 t10 = _mm_mul_ps(_mm_loadu_ps(r10), p10);
    const __m128 t01 = _mm_mul_ps(_mm_loadu_ps(r01), p01);
    const __m128 t11 = _mm_mul_ps(_mm_loadu_ps(r11), p11);
    return _mm_add_ps(_mm_add_ps(_mm_add_ps(t00, t10), t01), t11);
}

void sse41_blend_rows(const float* r00, const float* r10, const float* r01, const float* r11, float p00,
                      float p10, float p01, float p11, std::size_t n, float* out) {
    // The four weights are broadcast once. Output element i weights element i of each of the four
    // rows.
    const __m128 v00 = _mm_set1_ps(p00), v10 = _mm_set1_ps(p10), v01 = _mm_set1_ps(p01), v11 = _mm_set1_ps(p11);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 a = blend4(r00 + i, r10 + i, r01 + i, r11 + i, v00, v10, v01, v11);
        const __m128 b = blend4(r00 + i + 4, r10 + i + 4, r01 + i + 4, r11 + i + 4, v00, v10, v01, v11);
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
    }
    kResampleScalar.blend_rows(r00 + i, r10 + i, r01 + i, r11 + i, p00, p10, p01, p11, n - i, out + i);
}

// ---- chacha ----

template <int N>
inline __m128i rotl_lanes(__m128i v) {
    // SSE has no lane rotate, so a left shift by N is ORed with a right shift by 32 - N. Used here
    // with N = 16, 12, 8 and 7.
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// This is the ChaCha quarter round. Every 32-bit lane runs its own block in step with the others,
// so one call advances four blocks.
inline void quarter_round_lanes(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b); d = rotl_lanes<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rotl_lanes<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<7>(_mm_xor_si128(b, c));
}

// Lane b of register i holds state word i of block counter + b; a 4x4 transpose per group of four
// words turns lanes back into blocks.
void chacha_four_blocks_128(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                            unsigned double_rounds, std::uint32_t out[64]) {
    std::uint32_t base[16];
    // base holds the state for block counter. Words 12 and 13 of it are replaced below, lane by
    // lane.
    chacha_initial_state(key, counter, stream, base);
    std::uint32_t lo[4], hi[4];
    for (unsigned b = 0; b < 4; ++b) {
        // Adding in 64 bits before splitting carries into the high word. Counter 0xFFFFFFFF gives
        // lane 1 lo = 0 and hi = 1.
        const std::uint64_t c = counter + b;
        lo[b] = static_cast<std::uint32_t>(c);
        hi[b] = static_cast<std::uint32_t>(c >> 32);
    }
    // in keeps the starting state for the feed-forward addition after the rounds.
    __m128i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(static_cast<int>(base[i]));
    in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    __m128i x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    // Each pass is a column round over the first four calls, then a diagonal round over the last
    // four. So double_rounds counts pairs of rounds.
    for (unsigned r = 0; r < double_rounds; ++r) {
        quarter_round_lanes(x[0], x[4], x[8], x[12]);
        quarter_round_lanes(x[1], x[5], x[9], x[13]);
        quarter_round_lanes(x[2], x[6], x[10], x[14]);
        quarter_round_lanes(x[3], x[7], x[11], x[15]);
        quarter_round_lanes(x[0], x[5], x[10], x[15]);
        quarter_round_lanes(x[1], x[6], x[11], x[12]);
        quarter_round_lanes(x[2], x[7], x[8], x[13]);
        quarter_round_lanes(x[3], x[4], x[9], x[14]);
    }
    // The starting state is added back word by word, modulo 2^32.
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);
    // For words w..w+3, the unpacks collect lane b of each register into one vector, which is
    // block b's four words. Block b is stored from out + 16 * b, so the 64 output words are four
    // whole blocks in counter order.
    for (int w = 0; w < 16; w += 4) {
        const __m128i t0 = _mm_unpacklo_epi32(x[w], x[w + 1]);
        const __m128i t1 = _mm_unpacklo_epi32(x[w + 2], x[w + 3]);
        const __m128i t2 = _mm_unpackhi_epi32(x[w], x[w + 1]);
        const __m128i t3 = _mm_unpackhi_epi32(x[w + 2], x[w + 3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_unpacklo_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 + w), _mm_unpackhi_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + w), _mm_unpacklo_epi64(t2, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48 + w), _mm_unpackhi_epi64(t2, t3));
    }
}

void chacha_blocks_sse41(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                         unsigned double_rounds, std::size_t groups, std::uint32_t* out) {
    // Group g starts at counter + 4 * g and fills 64 words. The counter sum wraps modulo 2^64.
    for (std::size_t g = 0; g < groups; ++g) chacha_four_blocks_128(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
}

// ---- layout: tiles turned over in blocks of whole registers, edges by the scalar loop ----

inline __m128i load_128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// The 64-bit load and store move only eight bytes, so a row of eight one-byte elements is never
// overrun.
inline void store_128(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load_64(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store_64(std::uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// 8 x 8 bytes: rows of 8 bytes interleaved by bytes, pairs, then quads; each register ends holding two columns.
void transpose_block_1x8(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    __m128i r[8];
    // Strides are counted in elements, and one-byte elements make that the byte count.
    for (int i = 0; i < 8; ++i) r[i] = load_64(src + i * ss);
    // a0 interleaves rows 0 and 1 byte by byte: r0[0], r1[0], r0[1], r1[1], and so on.
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    // b0 holds columns 0..3 of rows 0..3, with each column's four bytes adjacent. b1 holds columns
    // 4..7 of the same rows.
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    // c[i] holds column 2i of rows 0..7 in its low eight bytes and column 2i + 1 in its high
    // eight.
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};
    for (int i = 0; i < 4; ++i) {
        store_64(dst + (2 * i) * ds, c[i]);
        // Unpacking the high 64 bits with themselves moves column 2i + 1 down into the low half
        // that store_64 writes.
        store_64(dst + (2 * i + 1) * ds, _mm_unpackhi_epi64(c[i], c[i]));
    }
}

// 8 x 8 two-byte elements: interleaved by elements, pairs, then quads.
void transpose_block_2x8(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    __m128i r[8];
    // The element stride is multiplied by two to get bytes, since each element is two bytes.
    for (int i = 0; i < 8; ++i) r[i] = load_128(src + i * ss * 2);
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        // a[2i] interleaves rows 2i and 2i + 1 over columns 0..3, and a[2i + 1] does the same over
        // columns 4..7.
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    // b[0..3]: rows 0-3, columns (0,1) (2,3) (4,5) (6,7); b[4..7]: the same for rows 4-7.
    for (int h = 0; h < 2; ++h) {
        b[4 * h + 0] = _mm_unpacklo_epi32(a[4 * h + 0], a[4 * h + 2]);
        b[4 * h + 1] = _mm_unpackhi_epi32(a[4 * h + 0], a[4 * h + 2]);
        b[4 * h + 2] = _mm_unpacklo_epi32(a[4 * h + 1], a[4 * h + 3]);
        b[4 * h + 3] = _mm_unpackhi_epi32(a[4 * h + 1], a[4 * h + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        // Joining rows 0..3 and rows 4..7 of column 2i gives one whole output row, and the high
        // halves give row 2i + 1.
        store_128(dst + (2 * i) * ds * 2, _mm_unpacklo_epi64(b[i], b[i + 4]));
        store_128(dst + (2 * i + 1) * ds * 2, _mm_unpackhi_epi64(b[i], b[i + 4]));
    }
}

// 4 x 4 four-byte elements, moved as floats (shuffles only: no bit is changed).
void transpose_block_4x4(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    __m128 r0 = _mm_castsi128_ps(load_128(src)), r1 = _mm_castsi128_ps(load_128(src + ss * 4));
    __m128 r2 = _mm_castsi128_ps(load_128(src + 2 * ss * 4)), r3 = _mm_castsi128_ps(load_128(src + 3 * ss * 4));
    // _MM_TRANSPOSE4_PS uses unpacks and shuffles only, so the integer bits reinterpreted as
    // floats come out unchanged.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    store_128(dst, _mm_castps_si128(r0));
    store_128(dst + ds * 4, _mm_castps_si128(r1));
    store_128(dst + 2 * ds * 4, _mm_castps_si128(r2));
    store_128(dst + 3 * ds * 4, _mm_castps_si128(r3));
}

// 2 x 2 eight-byte elements.
void transpose_block_8x2(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds) {
    const __m128i r0 = load_128(src), r1 = load_128(src + ss * 8);
    // The low halves give output row 0, which holds element 0 of both input rows. The high halves
    // give output row 1.
    store_128(dst, _mm_unpacklo_epi64(r0, r1));
    store_128(dst + ds * 8, _mm_unpackhi_epi64(r0, r1));
}

void sse41_transpose_1(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    // Eight-by-eight blocks of one-byte elements; blocks.turn is the register transpose above.
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {8, 0, transpose_block_1x8});
}
void sse41_transpose_2(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {8, 1, transpose_block_2x8});
}
void sse41_transpose_4(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    // Four-by-four blocks of four-byte elements. Each kernel's block side matches what it turns.
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {4, 2, transpose_block_4x4});
}
void sse41_transpose_8(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows, std::size_t cols) {
    x86::transpose_in_blocks(s, ss, d, ds, rows, cols, {2, 3, transpose_block_8x2});
}

// Element order reversed within 16 bytes, each element's own bytes kept in order.
template <std::size_t Size>
__m128i reverse_elements_mask() {
    // One-byte elements are fully reversed. For wider sizes, the element slots are reversed but
    // the bytes inside each slot stay in order. For example, for Size 4 the output bytes 0..3 are
    // input bytes 12..15.
    if constexpr (Size == 1) return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    if constexpr (Size == 2) return _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    if constexpr (Size == 4) return _mm_setr_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
}

// 16 bytes at a time from the end of the source; the first elements of the source end the output.
template <std::size_t Size>
void sse41_reverse_elements(const void* src, std::size_t count, void* dst) {
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    const __m128i mask = reverse_elements_mask<Size>();
    constexpr std::size_t kPerBlock = 16 / Size;
    std::size_t i = 0;
    for (; i + kPerBlock <= count; i += kPerBlock)
        store_128(out + i * Size, _mm_shuffle_epi8(load_128(in + (count - i - kPerBlock) * Size), mask));
    // Maps the element size to the table index, which is log2 of the size.
    constexpr std::size_t kSizeIndex = Size == 1 ? 0 : Size == 2 ? 1 : Size == 4 ? 2 : 3;
    // The first count - i source elements, such as in[0..1] in the case above, are reversed into
    // the last output slots.
    kLayoutScalar.reverse[kSizeIndex](in, count - i, out + i * Size);
}

}  // namespace

namespace x86 {
void transpose_in_blocks(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                         std::size_t rows, std::size_t cols, const TransposeBlocks& blocks) {
    // side is the block edge in elements, and size = 1 << size_index is the element width in
    // bytes.
    const std::size_t k = blocks.side, size = std::size_t{1} << blocks.size_index;
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    // Worked case: rows = 10, cols = 19 and k = 8 give full_rows = 8 and full_cols = 16.
    const std::size_t full_rows = rows - rows % k, full_cols = cols - cols % k;
    // Strides and offsets are counted in elements and turned into bytes here. Signed ptrdiff_t
    // arithmetic keeps a negative stride negative.
    const auto at = [size](std::ptrdiff_t elements) { return elements * static_cast<std::ptrdiff_t>(size); };
    // Input block (r, c) is written to output block (c, r), the usual transpose mapping.
    for (std::size_t c = 0; c < full_cols; c += k)
        for (std::size_t r = 0; r < full_rows; r += k)
            blocks.turn(in + at(static_cast<std::ptrdiff_t>(r) * src_stride + static_cast<std::ptrdiff_t>(c)), src_stride,
                        out + at(static_cast<std::ptrdiff_t>(c) * dst_stride + static_cast<std::ptrdiff_t>(r)), dst_stride);
    // The scalar entry is chosen by the same size_index, so edges use the same element width as
    // the blocks.
    const auto scalar = kLayoutScalar.transpose[blocks.size_index];
    // The right strip covers every row of input columns full_cols onward. That is columns 16..18
    // of all 10 rows in the case above, including the corner.
    if (full_cols < cols)
        scalar(in + at(static_cast<std::ptrdiff_t>(full_cols)), src_stride,
               out + at(static_cast<std::ptrdiff_t>(full_cols) * dst_stride), dst_stride, rows, cols - full_cols);
    // The bottom strip covers only input columns below full_cols, so the corner is not written
    // twice.
    if (full_rows < rows)
        scalar(in + at(static_cast<std::ptrdiff_t>(full_rows) * src_stride), src_stride,
               out + at(static_cast<std::ptrdiff_t>(full_rows)), dst_stride, rows - full_rows, full_cols);
}

// These wrappers sit outside the anonymous namespace, so they have external linkage and can be
// named from other translation units.
void sse41_reverse_bytes_2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<2>(s, n, d); }
void sse41_reverse_bytes_4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<4>(s, n, d); }
void sse41_reverse_bytes_8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<8>(s, n, d); }
void sse41_transpose_bytes_1(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows,
                             std::size_t cols) {
    // Only forwards to the anonymous-namespace kernel, giving it a name with external linkage.
    sse41_transpose_1(s, ss, d, ds, rows, cols);
}
void sse41_transpose_bytes_2(const void* s, std::ptrdiff_t ss, void* d, std::ptrdiff_t ds, std::size_t rows,
                             std::size_t cols) {
    sse41_transpose_2(s, ss, d, ds, rows, cols);
}
// One wrapper per element size, each forwarding to the matching template instance.
void sse41_reverse_elements_1(const void* s, std::size_t n, void* d) { sse41_reverse_elements<1>(s, n, d); }
void sse41_reverse_elements_2(const void* s, std::size_t n, void* d) { sse41_reverse_elements<2>(s, n, d); }
void sse41_reverse_elements_4(const void* s, std::size_t n, void* d) { sse41_reverse_elements<4>(s, n, d); }
void sse41_reverse_elements_8(const void* s, std::size_t n, void* d) { sse41_reverse_elements<8>(s, n, d); }
}  // namespace x86

// Aggregate initialization is positional, so this order must follow the member order of
// DecodeKernels.
const DecodeKernels kDecodeSse41 = {sse41_u8,  sse41_i16, sse41_u16, sse41_i32, sse41_u32, sse41_f32,
                                    x86::sse41_reverse_bytes_2, x86::sse41_reverse_bytes_4,
                                    x86::sse41_reverse_bytes_8};

// The 64-bit integer clamps use the scalar functions, because SSE4.1 has no 64-bit integer min or
// max. The two 16-bit float entries differ only in the infinity pattern they pass.
const IntensityKernels kIntensitySse41 = {
    sse41_sum_and_sum_sq_f32,
    sse41_sum_sq_dev_f32_chunks,
    sse41_min_max_f32,
    sse41_scale_shift_f32,
    sse41_scale_shift_clamp_f32,
    sse41_clamp<std::uint8_t, ClampU8, &IntensityKernels::clamp_u8>,
    sse41_clamp<std::int8_t, ClampI8, &IntensityKernels::clamp_i8>,
    sse41_clamp<std::int16_t, ClampI16, &IntensityKernels::clamp_i16>,
    sse41_clamp<std::uint16_t, ClampU16, &IntensityKernels::clamp_u16>,
    sse41_clamp<std::int32_t, ClampI32, &IntensityKernels::clamp_i32>,
    sse41_clamp<std::uint32_t, ClampU32, &IntensityKernels::clamp_u32>,
    detail::scalar_clamp_i64,
    detail::scalar_clamp_u64,
    sse41_clamp<std::uint16_t, ClampFloat16<0x7C00>, &IntensityKernels::clamp_f16>,
    sse41_clamp<std::uint16_t, ClampFloat16<0x7F80>, &IntensityKernels::clamp_bf16>,
    sse41_clamp_f64,
};

// Positional, like the other tables, so it follows the member order of ResampleKernels.
const ResampleKernels kResampleSse41 = {sse41_interpolate_row, sse41_interpolate_row_reversed, sse41_blend_rows};

// In each array, entry k handles elements of 1 << k bytes. This is the same indexing that
// transpose_in_blocks and sse41_reverse_elements use on the scalar table.
const LayoutKernels kLayoutSse41 = {
    {x86::sse41_transpose_bytes_1, x86::sse41_transpose_bytes_2, sse41_transpose_4, sse41_transpose_8},
    {x86::sse41_reverse_elements_1, x86::sse41_reverse_elements_2, x86::sse41_reverse_elements_4,
     x86::sse41_reverse_elements_8},
};

// One entry, whose calls produce four blocks per group.
const ChaChaKernels kChaChaSse41 = {chacha_blocks_sse41};

}  // namespace quarn
