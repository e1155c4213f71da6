// half.cpp - software and F16C half-precision conversion kernels and their run-time choice.
#include "numeric/half.hpp"

#include <immintrin.h>

#include <atomic>

namespace quarn {

namespace {

void f16_to_f32_soft_n(const std::uint16_t* src, float* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f16_to_f32_software(src[i]);
}

void f32_to_f16_soft_n(const float* src, std::uint16_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f32_to_f16_software(src[i]);
}

// Single-value wrappers, so both tables hold plain function pointers of the same signatures.
float f16_to_f32_soft_one(std::uint16_t h) { return f16_to_f32_software(h); }
std::uint16_t f32_to_f16_soft_one(float v) { return f32_to_f16_software(v); }

// The rounding is given in the instruction (round to nearest even), never taken from MXCSR.
constexpr int kRoundNearestEven = _MM_FROUND_TO_NEAREST_INT;

// Compiled with AVX and F16C enabled for this function only, and reached only through kF16c, which
// half_kernels_for picks only when the features report F16C. Each pass loads 8 halves (128 bits)
// and stores 8 floats (256 bits); the tail goes one at a time, so count 20 takes two passes and 4
// single conversions.
__attribute__((target("avx,f16c"))) void f16_to_f32_f16c_n(const std::uint16_t* src, float* dst,
                                                             std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) dst[i] = _cvtsh_ss(src[i]);
}

// The reverse of the above, 8 floats to 8 halves per pass, with round-to-nearest-even given in the
// instruction for both the vector and the scalar tail.
__attribute__((target("avx,f16c"))) void f32_to_f16_f16c_n(const float* src, std::uint16_t* dst,
                                                             std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 f = _mm256_loadu_ps(src + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(f, kRoundNearestEven));
    }
    for (; i < count; ++i) dst[i] = _cvtss_sh(src[i], kRoundNearestEven);
}

__attribute__((target("avx,f16c"))) float f16_to_f32_f16c_one(std::uint16_t h) { return _cvtsh_ss(h); }
__attribute__((target("avx,f16c"))) std::uint16_t f32_to_f16_f16c_one(float v) {
    return _cvtss_sh(v, kRoundNearestEven);
}

// The final field records which path a table uses, for callers of uses_f16c.
constexpr HalfKernels kSoftware = {f16_to_f32_soft_n, f32_to_f16_soft_n, f16_to_f32_soft_one, f32_to_f16_soft_one,
                                   false};
constexpr HalfKernels kF16c = {f16_to_f32_f16c_n, f32_to_f16_f16c_n, f16_to_f32_f16c_one, f32_to_f16_f16c_one,
                               true};

// The function-local static is initialised once, on first call, from cpu_features(). It is atomic
// so reselect_half_kernels_for_testing can swap it while others read; relaxed order suffices
// because both targets are constexpr tables.
std::atomic<const HalfKernels*>& selected() {
    static std::atomic<const HalfKernels*> table{&half_kernels_for(cpu_features())};
    return table;
}

}  // namespace

const HalfKernels& half_kernels_for(const CpuFeatures& features) { return features.f16c ? kF16c : kSoftware; }

const HalfKernels& half_kernels() { return *selected().load(std::memory_order_relaxed); }

void reselect_half_kernels_for_testing() {
    selected().store(&half_kernels_for(cpu_features()), std::memory_order_relaxed);
}

}  // namespace quarn
