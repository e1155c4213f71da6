// simd_kernels.cpp - scalar, SSE4.1 and AVX2 loops from raw voxel bytes to scaled float32.
#include "pipeline/simd_kernels.hpp"

#include <immintrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

namespace quarn {

namespace {

// The scalar rule every vector lane must reproduce.
template <class T>
void scalar_to_f32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                   float intercept) {
    // Each element is converted to float and then multiplied and added as two separate steps; the
    // vector kernels use a separate multiply and add in the same order so that their lanes match
    // this rule.
    for (std::size_t i = 0; i < count; ++i) {
        // For 32-bit integer types this conversion can already round, since float holds only 24
        // bits of mantissa; the vector paths convert with the same single rounding.
        const float x = static_cast<float>(load_element<T>(src + i * sizeof(T), swap));
        dst[i] = x * slope + intercept;
    }
}

// Single bytes have no byte order, so the u8 kernels take no swap flag and pass false here.
void scalar_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    scalar_to_f32<std::uint8_t>(src, count, false, dst, slope, intercept);
}
// These thin wrappers give every element type one signature so that each can fill a slot of the
// DecodeKernels tables below; s, n, w, d, a and b are forwarded in order.
void scalar_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int16_t>(s, n, w, d, a, b); }
void scalar_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint16_t>(s, n, w, d, a, b); }
void scalar_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int32_t>(s, n, w, d, a, b); }
void scalar_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint32_t>(s, n, w, d, a, b); }
void scalar_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<float>(s, n, w, d, a, b); }

// Loads each element with load_element and swap set, then stores its bytes unchanged; the vector
// reversal loops use this for their tails.
template <class Bits>
void scalar_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        const Bits v = load_element<Bits>(src + i * sizeof(Bits), true);
        std::memcpy(dst + i * sizeof(Bits), &v, sizeof(Bits));
    }
}
void scalar_reverse2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint16_t>(s, n, d); }
void scalar_reverse4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint32_t>(s, n, d); }
void scalar_reverse8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint64_t>(s, n, d); }

// The element types of the vector families, so each loop's tail runs the scalar rule of its type.
template <bool Signed>
using Int16 = std::conditional_t<Signed, std::int16_t, std::uint16_t>;

// Picks the lane conversion for the three 32-bit element kinds; Word32Type maps each kind back to
// its scalar type for the tail.
enum class Word32 { I32, U32, F32 };

template <Word32 Kind>
using Word32Type = std::conditional_t<Kind == Word32::I32, std::int32_t,
                                      std::conditional_t<Kind == Word32::U32, std::uint32_t, float>>;

// ---- SSE4.1: eight elements per step, four lanes per operation ----

#define QUARN_SSE41 __attribute__((target("sse4.1")))

// Shuffle mask for the 16-bit byte swap, shared by sse41_16 and sse41_reverse<2>.
QUARN_SSE41 inline __m128i swap16_mask_128() {
    return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}
QUARN_SSE41 inline __m128i swap32_mask_128() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// Multiply then add, not a fused operation, so each lane rounds twice exactly as scalar_to_f32
// does.
QUARN_SSE41 inline void store_scaled_128(float* dst, __m128 x, __m128 slope, __m128 intercept) {
    _mm_storeu_ps(dst, _mm_add_ps(_mm_mul_ps(x, slope), intercept));
}

// An unsigned 32-bit lane to float with one rounding: the high and low 16 bits convert exactly and
// hi * 2^16 is exact, so the one addition is the only rounding.
QUARN_SSE41 inline __m128 u32_to_ps_128(__m128i v) {
    // _mm_cvtepi32_ps reads lanes as signed, so a value of 2^31 or more would come out negative;
    // shifting first leaves at most 16 bits per half.
    const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
    // Example: v = 70000 gives hi = 1 and lo = 4464, and 1 * 65536 + 4464 = 70000.
    return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
}

QUARN_SSE41 void sse41_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Loads only 8 bytes, so the read never passes src + i + 8, which the loop test keeps
        // within count.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)), s, b);
        // Shifting by 4 bytes brings elements 4 to 7 down for the second group of four.
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))), s, b);
    }
    // The tail has fewer than 8 elements: for count 13 the loop runs once with i = 0 and the
    // scalar rule converts the last 5.
    scalar_u8(src + i, count - i, dst + i, slope, intercept);
}

template <bool Signed>
QUARN_SSE41 void sse41_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                          float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap16_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // 16 bytes hold the step's eight 16-bit elements.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        // The bytes are put in order before widening, so sign or zero extension sees each
        // element's true high byte.
        if (swap) v = _mm_shuffle_epi8(v, mask);
        const __m128i lo = Signed ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v);
        // Shifting by 8 bytes brings elements 4 to 7 down for the upper four lanes.
        const __m128i hi = Signed ? _mm_cvtepi16_epi32(_mm_srli_si128(v, 8)) : _mm_cvtepu16_epi32(_mm_srli_si128(v, 8));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(lo), s, b);
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(hi), s, b);
    }
    // The tail keeps the same swap flag, so a swapped file stays consistent past the last full
    // step.
    scalar_to_f32<Int16<Signed>>(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

template <Word32 Kind>
QUARN_SSE41 inline __m128 word32_to_ps_128(__m128i v) {
    if constexpr (Kind == Word32::I32) return _mm_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_128(v);
    // F32 lanes are reinterpreted without conversion, keeping the bit pattern as loaded and, when
    // swap is set, reordered.
    return _mm_castsi128_ps(v);
}

template <Word32 Kind>
QUARN_SSE41 void sse41_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                          float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap32_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        // Two 16-byte loads cover the step's eight 4-byte elements, the second starting 16 bytes
        // further on.
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
        if (swap) {
            v0 = _mm_shuffle_epi8(v0, mask);
            v1 = _mm_shuffle_epi8(v1, mask);
        }
        store_scaled_128(dst + i, word32_to_ps_128<Kind>(v0), s, b);
        store_scaled_128(dst + i + 4, word32_to_ps_128<Kind>(v1), s, b);
    }
    scalar_to_f32<Word32Type<Kind>>(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

// Byte reversal of whole 16-byte blocks by one shuffle each; the tail one element at a time.
template <std::size_t Size>
QUARN_SSE41 void sse41_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    // The mask is chosen by element size; 2 and 4 reuse the masks of the decode loops.
    const __m128i mask = Size == 2 ? swap16_mask_128()
                         : Size == 4 ? swap32_mask_128()
                                     : _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // A 16-byte block holds 8, 4 or 2 elements for Size 2, 4 or 8.
    constexpr std::size_t per_block = 16 / Size;
    std::size_t i = 0;
    for (; i + per_block <= count; i += per_block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * Size));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * Size), _mm_shuffle_epi8(v, mask));
    }
    // The fewer than per_block elements left are reversed one at a time by the scalar loop.
    scalar_reverse<UnsignedOfSize<Size>>(src + i * Size, count - i, dst + i * Size);
}
void sse41_reverse2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<2>(s, n, d); }
void sse41_reverse4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<4>(s, n, d); }
void sse41_reverse8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<8>(s, n, d); }

void sse41_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<true>(s, n, w, d, a, b); }
void sse41_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<false>(s, n, w, d, a, b); }
void sse41_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::I32>(s, n, w, d, a, b); }
void sse41_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::U32>(s, n, w, d, a, b); }
void sse41_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::F32>(s, n, w, d, a, b); }

// ---- AVX2: eight lanes per operation, sixteen elements per step ----

#define QUARN_AVX2 __attribute__((target("avx2")))

QUARN_AVX2 inline void store_scaled_256(float* dst, __m256 x, __m256 slope, __m256 intercept) {
    _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_mul_ps(x, slope), intercept));
}

// Same split as u32_to_ps_128, over eight lanes.
QUARN_AVX2 inline __m256 u32_to_ps_256(__m256i v) {
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
    return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

QUARN_AVX2 void avx2_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // A full 16-byte load is in range because the loop needs i + 16 <= count.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), s, b);
        // Shifting the 128-bit value by 8 bytes brings bytes 8 to 15 down for the second eight
        // lanes.
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))), s, b);
    }
    scalar_u8(src + i, count - i, dst + i, slope, intercept);
}

template <bool Signed>
QUARN_AVX2 void avx2_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                        float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    // _mm256_shuffle_epi8 moves bytes only within each 128-bit half, so the mask repeats the same
    // pattern in both halves.
    const __m256i mask = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
        if (swap) v = _mm256_shuffle_epi8(v, mask);
        const __m128i lo128 = _mm256_castsi256_si128(v);
        // Each half holds eight 16-bit elements, and each is widened to eight 32-bit lanes.
        const __m128i hi128 = _mm256_extracti128_si256(v, 1);
        const __m256i lo = Signed ? _mm256_cvtepi16_epi32(lo128) : _mm256_cvtepu16_epi32(lo128);
        const __m256i hi = Signed ? _mm256_cvtepi16_epi32(hi128) : _mm256_cvtepu16_epi32(hi128);
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(lo), s, b);
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(hi), s, b);
    }
    // The tail has fewer than 16 elements and uses the scalar rule of the same type.
    scalar_to_f32<Int16<Signed>>(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

template <Word32 Kind>
QUARN_AVX2 inline __m256 word32_to_ps_256(__m256i v) {
    if constexpr (Kind == Word32::I32) return _mm256_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_256(v);
    return _mm256_castsi256_ps(v);
}

template <Word32 Kind>
QUARN_AVX2 void avx2_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                        float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        // A step reads 64 bytes, sixteen 4-byte elements, as two 32-byte loads.
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i + 32));
        if (swap) {
            v0 = _mm256_shuffle_epi8(v0, mask);
            v1 = _mm256_shuffle_epi8(v1, mask);
        }
        store_scaled_256(dst + i, word32_to_ps_256<Kind>(v0), s, b);
        store_scaled_256(dst + i + 8, word32_to_ps_256<Kind>(v1), s, b);
    }
    // The tail has fewer than 16 elements and runs the scalar conversion for Kind's type with the
    // same swap flag.
    scalar_to_f32<Word32Type<Kind>>(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

void avx2_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<true>(s, n, w, d, a, b); }
void avx2_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<false>(s, n, w, d, a, b); }
void avx2_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::I32>(s, n, w, d, a, b); }
void avx2_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::U32>(s, n, w, d, a, b); }
void avx2_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::F32>(s, n, w, d, a, b); }

// The byte reversal is bound by memory traffic, so AVX2 reuses the 128-bit shuffle loop.
constexpr DecodeKernels kScalar = {"scalar",       scalar_u8,       scalar_i16,      scalar_u16,
                                   scalar_i32,     scalar_u32,      scalar_f32,      scalar_reverse2,
                                   scalar_reverse4, scalar_reverse8};
// Its reversal slots are the SSE4.1 loops that AVX2 reuses.
constexpr DecodeKernels kSse41 = {"sse4.1",       sse41_u8,       sse41_i16,      sse41_u16,
                                  sse41_i32,      sse41_u32,      sse41_f32,      sse41_reverse2,
                                  sse41_reverse4, sse41_reverse8};
constexpr DecodeKernels kAvx2 = {"avx2",         avx2_u8,        avx2_i16,       avx2_u16,
                                 avx2_i32,       avx2_u32,       avx2_f32,       sse41_reverse2,
                                 sse41_reverse4, sse41_reverse8};

// The first match wins, so a processor reporting both features gets the AVX2 table.
const DecodeKernels& choose(const CpuFeatures& f) {
    if (f.avx2) return kAvx2;
    if (f.sse41) return kSse41;
    return kScalar;
}

std::atomic<const DecodeKernels*>& selected() {
    // The function-local static is set once on first use, thread-safely as the language
    // guarantees; the atomic lets the testing reselect replace the pointer while other threads
    // load it.
    static std::atomic<const DecodeKernels*> table{&choose(cpu_features())};
    return table;
}

}  // namespace

// A relaxed load is enough because only the pointer changes; every table it can point to is a
// constant with static storage.
const DecodeKernels& decode_kernels() { return *selected().load(std::memory_order_relaxed); }

std::span<const DecodeKernels* const> decode_kernel_variants() {
    // The lambda runs once, on the first call, and its result lives for the rest of the program.
    static const auto variants = [] {
        // Asked of the processor directly (the builtin checks OS support for AVX state too), so a
        // test override of cpu_features() never hides a variant.
        std::array<const DecodeKernels*, 3> list{&kScalar, nullptr, nullptr};
        // n counts the filled slots; the scalar table is always the first.
        std::size_t n = 1;
        // Readies the processor data that the __builtin_cpu_supports checks below read.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("sse4.1")) list[n++] = &kSse41;
        if (__builtin_cpu_supports("avx2")) list[n++] = &kAvx2;
        return std::pair{list, n};
    }();
    // The span covers only the n filled slots, so the null entries are never exposed.
    return {variants.first.data(), variants.second};
}

// Recomputes the choice from cpu_features(), so whatever it reports at that moment takes effect
// for later decode_kernels() calls; the variant list is not affected.
void reselect_decode_kernels_for_testing() {
    selected().store(&choose(cpu_features()), std::memory_order_relaxed);
}

}  // namespace quarn
