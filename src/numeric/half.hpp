// half.hpp - bulk half-precision conversions, F16C or software, chosen once per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "array/half.hpp"
#include "platform/cpu.hpp"

namespace quarn {

// ---- Dispatched conversions: F16C when the processor has it, else the software path ----

// The bulk conversions; one table chosen once per process from cpu_features().
struct HalfKernels {
    void (*f16_to_f32)(const std::uint16_t* src, float* dst, std::size_t count);
    void (*f32_to_f16)(const float* src, std::uint16_t* dst, std::size_t count);
    float (*f16_to_f32_one)(std::uint16_t h);
    std::uint16_t (*f32_to_f16_one)(float value);
    bool uses_f16c;
};

// The table in force: chosen on first use from the detected features.
const HalfKernels& half_kernels();
// The table a given feature set selects (tests compare the F16C table against the software one).
const HalfKernels& half_kernels_for(const CpuFeatures& features);
// Re-chooses the table in force from cpu_features(), after tests overrode the features.
void reselect_half_kernels_for_testing();

inline float f16_to_f32(std::uint16_t h) { return half_kernels().f16_to_f32_one(h); }
inline std::uint16_t f32_to_f16(float value) { return half_kernels().f32_to_f16_one(value); }
inline double f16_to_f64(std::uint16_t h) { return static_cast<double>(f16_to_f32(h)); }

}  // namespace quarn
