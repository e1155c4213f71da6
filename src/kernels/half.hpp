// half.hpp - the half kernel family: bulk f16 <-> f32 conversions, F16C or software with the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "array/half.hpp"
#include "kernels/select.hpp"

namespace quarn {

// Widening is exact; narrowing rounds to nearest even (the rounding is part of the instruction, never
// taken from MXCSR). Every variant gives the bits of f16_to_f32_software / f32_to_f16_software.
struct HalfKernels {
    void (*f16_to_f32)(const std::uint16_t* src, float* dst, std::size_t count);
    void (*f32_to_f16)(const float* src, std::uint16_t* dst, std::size_t count);
    float (*f16_to_f32_one)(std::uint16_t h);
    std::uint16_t (*f32_to_f16_one)(float value);
};

// The table in force: F16C when the processor has it, else scalar, chosen once from cpu_features().
const HalfKernels& half_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<HalfKernels>> half_kernel_variants();

extern const HalfKernels kHalfScalar;  // kernels/scalar.cpp
extern const HalfKernels kHalfF16c;    // kernels/x86/f16c.cpp

inline float f16_to_f32(std::uint16_t h) { return half_kernels().f16_to_f32_one(h); }
inline std::uint16_t f32_to_f16(float value) { return half_kernels().f32_to_f16_one(value); }
inline double f16_to_f64(std::uint16_t h) { return static_cast<double>(f16_to_f32(h)); }

}  // namespace quarn
