// avx2.cpp - AVX2 kernels (built with -mavx2): eight lanes per operation, sixteen elements per step.
// The rules of kernels/x86/sse41.cpp hold here too: loops in an anonymous namespace, tails to scalar.
#include <immintrin.h>

#include "kernels/decode.hpp"
#include "kernels/x86/sse41.hpp"

namespace quarn {

namespace {

inline void store_scaled_256(float* dst, __m256 x, __m256 slope, __m256 intercept) {
    _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_mul_ps(x, slope), intercept));
}

// As u32_to_ps_128 in sse41.cpp: two exact halves, one rounding.
inline __m256 u32_to_ps_256(__m256i v) {
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
    return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

void avx2_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), s, b);
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))), s, b);
    }
    kDecodeScalar.u8_to_f32(src + i, count - i, dst + i, slope, intercept);
}

template <bool Signed>
void avx2_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    const __m256i mask = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                          1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
        if (swap) v = _mm256_shuffle_epi8(v, mask);
        const __m128i lo128 = _mm256_castsi256_si128(v);
        const __m128i hi128 = _mm256_extracti128_si256(v, 1);
        const __m256i lo = Signed ? _mm256_cvtepi16_epi32(lo128) : _mm256_cvtepu16_epi32(lo128);
        const __m256i hi = Signed ? _mm256_cvtepi16_epi32(hi128) : _mm256_cvtepu16_epi32(hi128);
        store_scaled_256(dst + i, _mm256_cvtepi32_ps(lo), s, b);
        store_scaled_256(dst + i + 8, _mm256_cvtepi32_ps(hi), s, b);
    }
    const auto tail = Signed ? kDecodeScalar.i16_to_f32 : kDecodeScalar.u16_to_f32;
    tail(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

enum class Word32 { I32, U32, F32 };

template <Word32 Kind>
inline __m256 word32_to_ps_256(__m256i v) {
    if constexpr (Kind == Word32::I32) return _mm256_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_256(v);
    return _mm256_castsi256_ps(v);
}

template <Word32 Kind>
void avx2_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m256 s = _mm256_set1_ps(slope), b = _mm256_set1_ps(intercept);
    const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i + 32));
        if (swap) {
            v0 = _mm256_shuffle_epi8(v0, mask);
            v1 = _mm256_shuffle_epi8(v1, mask);
        }
        store_scaled_256(dst + i, word32_to_ps_256<Kind>(v0), s, b);
        store_scaled_256(dst + i + 8, word32_to_ps_256<Kind>(v1), s, b);
    }
    const auto tail = Kind == Word32::I32   ? kDecodeScalar.i32_to_f32
                      : Kind == Word32::U32 ? kDecodeScalar.u32_to_f32
                                            : kDecodeScalar.f32_to_f32;
    tail(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

void avx2_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<true>(s, n, w, d, a, b); }
void avx2_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_16<false>(s, n, w, d, a, b); }
void avx2_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::I32>(s, n, w, d, a, b); }
void avx2_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::U32>(s, n, w, d, a, b); }
void avx2_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { avx2_32<Word32::F32>(s, n, w, d, a, b); }

}  // namespace

// The byte reversal is bound by memory traffic, so AVX2 reuses the 128-bit shuffle loop.
const DecodeKernels kDecodeAvx2 = {avx2_u8,  avx2_i16, avx2_u16, avx2_i32, avx2_u32, avx2_f32,
                                   x86::sse41_reverse_bytes_2, x86::sse41_reverse_bytes_4,
                                   x86::sse41_reverse_bytes_8};

}  // namespace quarn
