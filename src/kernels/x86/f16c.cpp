// f16c.cpp - F16C half-precision conversion kernels (built with -mavx -mf16c).
#include <immintrin.h>

#include "kernels/half.hpp"

namespace quarn {

namespace {

// The rounding is given in the instruction (round to nearest even), never taken from MXCSR.
constexpr int kRoundNearestEven = _MM_FROUND_TO_NEAREST_INT;

void f16_to_f32_f16c(const std::uint16_t* src, float* dst, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) dst[i] = _cvtsh_ss(src[i]);
}

void f32_to_f16_f16c(const float* src, std::uint16_t* dst, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 f = _mm256_loadu_ps(src + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(f, kRoundNearestEven));
    }
    for (; i < count; ++i) dst[i] = _cvtss_sh(src[i], kRoundNearestEven);
}

float f16_to_f32_f16c_one(std::uint16_t h) { return _cvtsh_ss(h); }
std::uint16_t f32_to_f16_f16c_one(float v) { return _cvtss_sh(v, kRoundNearestEven); }

}  // namespace

const HalfKernels kHalfF16c = {f16_to_f32_f16c, f32_to_f16_f16c, f16_to_f32_f16c_one, f32_to_f16_f16c_one};

}  // namespace quarn
