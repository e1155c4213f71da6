// scalar.cpp - the plain x86-64 kernels of every family: the rule each vector variant must reproduce.
#include <bit>
#include <cstring>

#include "kernels/chacha.hpp"
#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "kernels/intensity.hpp"
#include "kernels/layout.hpp"
#include "kernels/resample.hpp"
#include "platform/byte_order.hpp"

namespace quarn {

namespace {

// ---- decode ----

template <class T>
void scalar_to_f32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                   float intercept) {
    // Each element goes through float before scaling, so a 32-bit integer above 2^24 is rounded
    // first (16777217 becomes 16777216.0f). The product is then taken, and the intercept added to
    // it.
    for (std::size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(load_element<T>(src + i * sizeof(T), swap));
        dst[i] = x * slope + intercept;
    }
}

// Single bytes have no byte order, so the swap flag is fixed to false and the slot takes no such
// parameter.
void scalar_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    scalar_to_f32<std::uint8_t>(src, count, false, dst, slope, intercept);
}
// These one-line wrappers only fix T, so that each one matches its slot in the DecodeKernels
// table.
void scalar_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int16_t>(s, n, w, d, a, b); }
void scalar_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint16_t>(s, n, w, d, a, b); }
void scalar_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int32_t>(s, n, w, d, a, b); }
void scalar_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint32_t>(s, n, w, d, a, b); }
void scalar_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<float>(s, n, w, d, a, b); }

template <class Bits>
void scalar_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    // Each element is read through load_element with swapping requested, and its bits are stored
    // back by memcpy, so dst needs no particular alignment.
    for (std::size_t i = 0; i < count; ++i) {
        const Bits v = load_element<Bits>(src + i * sizeof(Bits), true);
        std::memcpy(dst + i * sizeof(Bits), &v, sizeof(Bits));
    }
}
void scalar_reverse2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint16_t>(s, n, d); }
void scalar_reverse4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint32_t>(s, n, d); }
void scalar_reverse8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint64_t>(s, n, d); }

// ---- half ----

void f16_to_f32_scalar(const std::uint16_t* src, float* dst, std::size_t count) {
    // Each element is converted on its own by the software routines; the _one forms below do a
    // single value.
    for (std::size_t i = 0; i < count; ++i) dst[i] = f16_to_f32_software(src[i]);
}
void f32_to_f16_scalar(const float* src, std::uint16_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f32_to_f16_software(src[i]);
}
float f16_to_f32_scalar_one(std::uint16_t h) { return f16_to_f32_software(h); }
std::uint16_t f32_to_f16_scalar_one(float v) { return f32_to_f16_software(v); }

// ---- intensity ----

bool is_nan(float v) { return v != v; }

// One step of the NaN-ignoring minimum and maximum: a NaN running value takes v; a NaN v leaves it.
float min_step(float r, float v) { return is_nan(r) ? v : (v < r ? v : r); }
float max_step(float r, float v) { return is_nan(r) ? v : (v > r ? v : r); }

SumAndSumSq scalar_sum_and_sum_sq_f32(const float* x, std::size_t n) {
    // Lane k takes elements k, k + 8, k + 16, and so on, in double. For n = 19 there are two
    // groups that fill the lanes, and elements 16 to 18 are added as the tail after the lanes are
    // folded.
    double s[8] = {}, q[8] = {};
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        for (int k = 0; k < 8; ++k) {
            const double v = x[8 * g + k];
            s[k] += v;
            q[k] += v * v;
        }
    }
    return detail::fold_sum_lanes(s, q, x + 8 * groups, n - 8 * groups);
}

// Chunk c covers [c * chunk, (c + 1) * chunk), and the last, shorter chunk ends at n. For n = 10
// and chunk = 4 this gives [0,4), [4,8) and [8,10). sums needs one slot per chunk, and n = 0
// writes none.
void scalar_sum_sq_dev_f32_chunks(const float* x, std::size_t n, double mean, std::size_t chunk, double* sums) {
    for (std::size_t c = 0; c * chunk < n; ++c)
        sums[c] = detail::add_sq_dev(0.0, x, c * chunk, n - c * chunk < chunk ? n : (c + 1) * chunk, mean);
}

MinMaxF32 scalar_min_max_f32(const float* x, std::size_t n) {
    float lo[8], hi[8];
    // Every lane is seeded with x[0], so n must be at least 1. A NaN seed is replaced by the first
    // non-NaN value its lane sees, and an all-NaN input gives NaN.
    for (int k = 0; k < 8; ++k) lo[k] = hi[k] = x[0];
    const std::size_t groups = n / 8;
    for (std::size_t g = 0; g < groups; ++g) {
        for (int k = 0; k < 8; ++k) {
            lo[k] = min_step(lo[k], x[8 * g + k]);
            hi[k] = max_step(hi[k], x[8 * g + k]);
        }
    }
    return detail::fold_min_max_lanes(lo, hi, x + 8 * groups, n - 8 * groups);
}

void scalar_scale_shift_f32(const float* x, float* out, std::size_t n, float a, float b) {
    for (std::size_t i = 0; i < n; ++i) {
        // The product is formed first and b added to it afterwards; this order is the rule the
        // vector variants reproduce.
        const float product = x[i] * a;
        out[i] = product + b;
    }
}

void scalar_scale_shift_clamp_f32(const float* x, float* out, std::size_t n, float scale, float shift, float lo,
                                  float hi) {
    for (std::size_t i = 0; i < n; ++i) {
        const float product = x[i] * scale;
        const float y = product + shift;
        // A NaN y fails both comparisons and is passed through. When lo > hi, values below lo
        // still give lo.
        out[i] = y < lo ? lo : (y > hi ? hi : y);
    }
}

// Integers and doubles: plain comparisons (a NaN double compares false both ways and is copied).
template <class T>
void scalar_clamp(const T* x, T* out, std::size_t n, T lo, T hi) {
    for (std::size_t i = 0; i < n; ++i) {
        const T v = x[i];
        // The lower bound is tested first, so with lo = 5 and hi = 3 a value of 4 gives 5.
        out[i] = v < lo ? lo : (v > hi ? hi : v);
    }
}

// A 16-bit float pattern as an integer in the order of the values it encodes: sign and magnitude
// folded so that -0 and +0 both give 0. Only for non-NaN patterns.
std::int32_t ordered_key(std::uint16_t bits) {
    // The key is 0x8001 → -1, 0x0001 → 1, and 0x8000 or 0x0000 → 0. Keys lie in [-32767, 32767].
    const std::int32_t magnitude = bits & 0x7FFF;
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// Half (infinity pattern 0x7C00) and bfloat16 (0x7F80): a pattern whose magnitude lies above the
// infinity pattern is a NaN and is copied; the bounds are never NaN.
template <std::uint16_t kInfinityBits>
void scalar_clamp_float16(const std::uint16_t* x, std::uint16_t* out, std::size_t n, std::uint16_t lo,
                          std::uint16_t hi) {
    const std::int32_t lo_key = ordered_key(lo), hi_key = ordered_key(hi);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = x[i];
        const std::int32_t key = ordered_key(v);
        // A value equal in key to a bound keeps its own bits, so -0 stays -0 when lo is +0. Half
        // 0x7E00 and bfloat16 0x7FC0 are NaNs and are copied; infinity 0x7C00 is compared like any
        // other value.
        out[i] = (v & 0x7FFF) > kInfinityBits ? v : (key < lo_key ? lo : (key > hi_key ? hi : v));
    }
}

// ---- resample ----

void scalar_interpolate_row(const float* row, const std::uint64_t* i0, const std::uint64_t* i1, const float* w1,
                            const float* w0, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        // Each product is rounded on its own before the sum. For row {2, 4}, i0 = 0, i1 = 1, w0 =
        // 0.25 and w1 = 0.75, the result is 3 + 0.5 = 3.5. Every index must lie inside row.
        const float upper = row[i1[i]] * w1[i];
        const float lower = row[i0[i]] * w0[i];
        out[i] = upper + lower;
    }
}

void scalar_interpolate_row_reversed(const float* row, const std::uint64_t* i0, const std::uint64_t* i1,
                                     const float* w1, const float* w0, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float upper = row[i1[i]] * w1[i];
        const float lower = row[i0[i]] * w0[i];
        // The value computed for i lands at n - 1 - i, so with n = 3 the value for i = 0 lands in
        // out[2].
        out[n - 1 - i] = upper + lower;
    }
}

void scalar_blend_rows(const float* r00, const float* r10, const float* r01, const float* r11, float p00, float p10,
                       float p01, float p11, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float t00 = r00[i] * p00;
        const float t10 = r10[i] * p10;
        const float t01 = r01[i] * p01;
        const float t11 = r11[i] * p11;
        // The sum runs left to right in a fixed order. With p00 = p10 = 0.5 and the other weights
        // 0, rows of 2 and 4 give (1 + 2) + 0 + 0 = 3.
        out[i] = ((t00 + t10) + t01) + t11;
    }
}

// ---- layout ----

// Elements are moved as bytes of their size (floats and integers alike, through memcpy, which compiles to one move):
// bits, never values.
template <class Bits>
void scalar_transpose(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                      std::size_t rows, std::size_t cols) {
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    // Strides count elements and are scaled by the element size here; ptrdiff_t lets them be
    // negative.
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(Bits));
    // Destination rows written one after another (the source is the tile's buffer, in cache).
    for (std::size_t c = 0; c < cols; ++c) {
        std::uint8_t* row = out + static_cast<std::ptrdiff_t>(c) * dst_stride * size;
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(row + static_cast<std::ptrdiff_t>(r) * size,
                        in + (static_cast<std::ptrdiff_t>(r) * src_stride + static_cast<std::ptrdiff_t>(c)) * size,
                        sizeof(Bits));
    }
}

template <class Bits>
void scalar_reverse_elements(const void* src, std::size_t count, void* dst) {
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    // dst[i] receives src[count - 1 - i], and nothing is written when count is 0. src and dst must
    // not overlap: in place, the early writes would overwrite elements that have not yet been
    // read.
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * sizeof(Bits), in + (count - 1 - i) * sizeof(Bits), sizeof(Bits));
}

// ---- chacha ----

inline void chacha_quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    // This is the add-xor-rotate quarter round with rotations 16, 12, 8 and 7. All additions wrap
    // modulo 2^32.
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

void four_blocks_scalar(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                        unsigned double_rounds, std::uint32_t out[64]) {
    // The four blocks differ only in their counters, counter + 0 through counter + 3, which wrap
    // modulo 2^64.
    for (unsigned b = 0; b < 4; ++b) {
        std::uint32_t in[16];
        chacha_initial_state(key, counter + b, stream, in);
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = in[i];
        for (unsigned r = 0; r < double_rounds; ++r) {
            // These four calls are the column round: each works on one column of the 4 × 4 state.
            chacha_quarter_round(x[0], x[4], x[8], x[12]);
            chacha_quarter_round(x[1], x[5], x[9], x[13]);
            chacha_quarter_round(x[2], x[6], x[10], x[14]);
            chacha_quarter_round(x[3], x[7], x[11], x[15]);
            // These four calls are the diagonal round, which mixes across the columns the previous
            // round mixed.
            chacha_quarter_round(x[0], x[5], x[10], x[15]);
            chacha_quarter_round(x[1], x[6], x[11], x[12]);
            chacha_quarter_round(x[2], x[7], x[8], x[13]);
            chacha_quarter_round(x[3], x[4], x[9], x[14]);
        }
        // The starting state is added back word by word, and block b occupies out[16b] to out[16b
        // + 15].
        for (int i = 0; i < 16; ++i) out[16 * b + i] = x[i] + in[i];
    }
}

void chacha_blocks_scalar(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                          unsigned double_rounds, std::size_t groups, std::uint32_t* out) {
    // Group g starts at counter + 4g and writes 64 words, so counters run on without a gap across
    // groups and out needs 64 * groups words.
    for (std::size_t g = 0; g < groups; ++g) four_blocks_scalar(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
}

}  // namespace

// The table is filled by position, so the entries must follow the field order of DecodeKernels.
const DecodeKernels kDecodeScalar = {scalar_u8,       scalar_i16,      scalar_u16,     scalar_i32,     scalar_u32,
                                     scalar_f32,      scalar_reverse2, scalar_reverse4, scalar_reverse8};

const HalfKernels kHalfScalar = {f16_to_f32_scalar, f32_to_f16_scalar, f16_to_f32_scalar_one,
                                 f32_to_f16_scalar_one};

namespace detail {

// The lanes are added in order 0 to 7 and then the tail in order. This fixed sequence is what
// makes sums from different variants agree.
SumAndSumSq fold_sum_lanes(const double (&sums)[8], const double (&squares)[8], const float* tail, std::size_t count) {
    SumAndSumSq r{sums[0], squares[0]};
    for (int k = 1; k < 8; ++k) {
        r.sum += sums[k];
        r.sum_sq += squares[k];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double v = tail[i];
        r.sum += v;
        r.sum_sq += v * v;
    }
    return r;
}

MinMaxF32 fold_min_max_lanes(const float (&lo)[8], const float (&hi)[8], const float* tail, std::size_t count) {
    // Lane 0 seeds the result, and min_step/max_step drop a NaN seed in favour of the next lane
    // holding a non-NaN value.
    MinMaxF32 r{lo[0], hi[0]};
    for (int k = 1; k < 8; ++k) {
        r.min = min_step(r.min, lo[k]);
        r.max = max_step(r.max, hi[k]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        r.min = min_step(r.min, tail[i]);
        r.max = max_step(r.max, tail[i]);
    }
    return r;
}

// The deviations are added to the sum passed in, in double; when begin == end the sum comes back
// unchanged.
double add_sq_dev(double sum, const float* x, std::size_t begin, std::size_t end, double mean) {
    for (std::size_t i = begin; i < end; ++i) {
        const double d = static_cast<double>(x[i]) - mean;
        sum += d * d;
    }
    return sum;
}

void sum_sq_dev_lane_group(const float* p, std::size_t chunk, std::size_t whole, std::size_t last, double mean,
                           std::size_t width, SumSqDevLanes run, double* sums) {
    constexpr std::size_t kMostLanes = 8;
    const float* src[kMostLanes];
    double lanes[kMostLanes] = {};
    // Full chunks and the partial chunk each get their own start. Unused lanes read from p, and
    // their results are thrown away. For chunk = 10, whole = 2, last = 7 and width = 4, the starts
    // are p, p+10, p+20 and p.
    for (std::size_t j = 0; j < width; ++j) src[j] = j < whole || (j == whole && last != 0) ? p + j * chunk : p;
    const std::size_t body = chunk / 4 * 4;
    std::size_t begin = 0;
    // run takes only the part of the partial chunk that divides by 4 (here [0,4)). Elements 4 to 6
    // are then added one by one, and the partial lane is pointed back at p so that the next run
    // cannot read past its end.
    if (last != 0) {
        begin = last / 4 * 4;
        run(src, 0, begin, mean, lanes);
        sums[whole] = add_sq_dev(lanes[whole], src[whole], begin, last, mean);
        src[whole] = p;
    }
    if (whole == 0) return;
    // This continues the full lanes over [begin, body), here [4,8), then adds [body, chunk) one by
    // one. Each full lane's sum depends on run adding into lanes across both calls.
    run(src, begin, body, mean, lanes);
    for (std::size_t j = 0; j < whole; ++j) sums[j] = add_sq_dev(lanes[j], src[j], body, chunk, mean);
}

// These are non-template instances for the 64-bit slots of the intensity table.
void scalar_clamp_i64(const std::int64_t* x, std::int64_t* out, std::size_t n, std::int64_t lo, std::int64_t hi) {
    scalar_clamp(x, out, n, lo, hi);
}
void scalar_clamp_u64(const std::uint64_t* x, std::uint64_t* out, std::size_t n, std::uint64_t lo, std::uint64_t hi) {
    scalar_clamp(x, out, n, lo, hi);
}

}  // namespace detail

// The entries follow the field order of IntensityKernels, since the initialization is positional.
const IntensityKernels kIntensityScalar = {
    scalar_sum_and_sum_sq_f32,
    scalar_sum_sq_dev_f32_chunks,
    scalar_min_max_f32,
    scalar_scale_shift_f32,
    scalar_scale_shift_clamp_f32,
    scalar_clamp<std::uint8_t>,
    scalar_clamp<std::int8_t>,
    scalar_clamp<std::int16_t>,
    scalar_clamp<std::uint16_t>,
    scalar_clamp<std::int32_t>,
    scalar_clamp<std::uint32_t>,
    detail::scalar_clamp_i64,
    detail::scalar_clamp_u64,
    scalar_clamp_float16<0x7C00>,
    scalar_clamp_float16<0x7F80>,
    scalar_clamp<double>,
};

// The order is row, reversed row, then blend, matching the fields of ResampleKernels.
const ResampleKernels kResampleScalar = {scalar_interpolate_row, scalar_interpolate_row_reversed, scalar_blend_rows};

// The first brace holds transposes and the second holds reversals, each set for 1-, 2-, 4- and
// 8-byte elements in that order.
const LayoutKernels kLayoutScalar = {
    {scalar_transpose<std::uint8_t>, scalar_transpose<std::uint16_t>, scalar_transpose<std::uint32_t>,
     scalar_transpose<std::uint64_t>},
    {scalar_reverse_elements<std::uint8_t>, scalar_reverse_elements<std::uint16_t>,
     scalar_reverse_elements<std::uint32_t>, scalar_reverse_elements<std::uint64_t>},
};

const ChaChaKernels kChaChaScalar = {chacha_blocks_scalar};

}  // namespace quarn
