// sse41.cpp - SSE4.1 kernels (built with -msse4.1): eight elements per step, four lanes per operation.
//
// Like every instruction-set file, this one defines its loops in an anonymous namespace and exports only
// its tables, and hands the tail of a loop to the scalar table: an inline function instantiated here
// would carry SSE4.1 instructions and could be the copy the linker keeps for the whole program.
#include "kernels/x86/sse41.hpp"

#include <immintrin.h>

#include "kernels/decode.hpp"

namespace quarn {

namespace {

inline __m128i swap16_mask_128() { return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }
inline __m128i swap32_mask_128() { return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); }
inline __m128i swap64_mask_128() { return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8); }

inline void store_scaled_128(float* dst, __m128 x, __m128 slope, __m128 intercept) {
    _mm_storeu_ps(dst, _mm_add_ps(_mm_mul_ps(x, slope), intercept));
}

// An unsigned 32-bit lane to float with one rounding: the high and low 16 bits convert exactly and
// hi * 2^16 is exact, so the one addition is the only rounding.
inline __m128 u32_to_ps_128(__m128i v) {
    const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
    return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
}

void sse41_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)), s, b);
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))), s, b);
    }
    kDecodeScalar.u8_to_f32(src + i, count - i, dst + i, slope, intercept);
}

template <bool Signed>
void sse41_16(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap16_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        if (swap) v = _mm_shuffle_epi8(v, mask);
        const __m128i lo = Signed ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v);
        const __m128i hi = Signed ? _mm_cvtepi16_epi32(_mm_srli_si128(v, 8)) : _mm_cvtepu16_epi32(_mm_srli_si128(v, 8));
        store_scaled_128(dst + i, _mm_cvtepi32_ps(lo), s, b);
        store_scaled_128(dst + i + 4, _mm_cvtepi32_ps(hi), s, b);
    }
    const auto tail = Signed ? kDecodeScalar.i16_to_f32 : kDecodeScalar.u16_to_f32;
    tail(src + 2 * i, count - i, swap, dst + i, slope, intercept);
}

enum class Word32 { I32, U32, F32 };

template <Word32 Kind>
inline __m128 word32_to_ps_128(__m128i v) {
    if constexpr (Kind == Word32::I32) return _mm_cvtepi32_ps(v);
    if constexpr (Kind == Word32::U32) return u32_to_ps_128(v);
    return _mm_castsi128_ps(v);
}

template <Word32 Kind>
void sse41_32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope, float intercept) {
    const __m128 s = _mm_set1_ps(slope), b = _mm_set1_ps(intercept);
    const __m128i mask = swap32_mask_128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
        if (swap) {
            v0 = _mm_shuffle_epi8(v0, mask);
            v1 = _mm_shuffle_epi8(v1, mask);
        }
        store_scaled_128(dst + i, word32_to_ps_128<Kind>(v0), s, b);
        store_scaled_128(dst + i + 4, word32_to_ps_128<Kind>(v1), s, b);
    }
    const auto tail = Kind == Word32::I32   ? kDecodeScalar.i32_to_f32
                      : Kind == Word32::U32 ? kDecodeScalar.u32_to_f32
                                            : kDecodeScalar.f32_to_f32;
    tail(src + 4 * i, count - i, swap, dst + i, slope, intercept);
}

// Whole 16-byte blocks by one shuffle each; the tail one element at a time.
template <std::size_t Size>
void sse41_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    const __m128i mask = Size == 2 ? swap16_mask_128() : Size == 4 ? swap32_mask_128() : swap64_mask_128();
    constexpr std::size_t per_block = 16 / Size;
    std::size_t i = 0;
    for (; i + per_block <= count; i += per_block) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * Size));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * Size), _mm_shuffle_epi8(v, mask));
    }
    const auto tail = Size == 2 ? kDecodeScalar.reverse_bytes_2
                      : Size == 4 ? kDecodeScalar.reverse_bytes_4
                                  : kDecodeScalar.reverse_bytes_8;
    tail(src + i * Size, count - i, dst + i * Size);
}

void sse41_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<true>(s, n, w, d, a, b); }
void sse41_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_16<false>(s, n, w, d, a, b); }
void sse41_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::I32>(s, n, w, d, a, b); }
void sse41_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::U32>(s, n, w, d, a, b); }
void sse41_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { sse41_32<Word32::F32>(s, n, w, d, a, b); }

}  // namespace

namespace x86 {
void sse41_reverse_bytes_2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<2>(s, n, d); }
void sse41_reverse_bytes_4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<4>(s, n, d); }
void sse41_reverse_bytes_8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { sse41_reverse<8>(s, n, d); }
}  // namespace x86

const DecodeKernels kDecodeSse41 = {sse41_u8,  sse41_i16, sse41_u16, sse41_i32, sse41_u32, sse41_f32,
                                    x86::sse41_reverse_bytes_2, x86::sse41_reverse_bytes_4,
                                    x86::sse41_reverse_bytes_8};

}  // namespace quarn
