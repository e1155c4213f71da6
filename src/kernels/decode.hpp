// decode.hpp - the decode kernel family: loops from raw voxel bytes to scaled float32, and byte reversal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/select.hpp"

namespace quarn {

// Each kernel reads `count` elements from `src` (any alignment; with `swap` each element's bytes are
// reversed first), widens them exactly (i32 and u32: rounded once to the nearest float) and writes
// x * slope + intercept, a multiply and an add each rounded to float32, never fused. Every variant
// gives the bits of the scalar one.
struct DecodeKernels {
    void (*u8_to_f32)(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept);
    void (*i16_to_f32)(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                       float intercept);
    void (*u16_to_f32)(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                       float intercept);
    void (*i32_to_f32)(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                       float intercept);
    void (*u32_to_f32)(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                       float intercept);
    void (*f32_to_f32)(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                       float intercept);
    // Copies `count` elements of 2, 4 or 8 bytes with each element's bytes reversed (any alignment).
    void (*reverse_bytes_2)(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);
    void (*reverse_bytes_4)(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);
    void (*reverse_bytes_8)(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);
};

// The table in force: AVX2, else SSE4.1, else scalar, chosen once from cpu_features().
const DecodeKernels& decode_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<DecodeKernels>> decode_kernel_variants();

// The tables, one per instruction-set file.
extern const DecodeKernels kDecodeScalar;  // kernels/scalar.cpp
extern const DecodeKernels kDecodeSse41;   // kernels/x86/sse41.cpp
extern const DecodeKernels kDecodeAvx2;    // kernels/x86/avx2.cpp

}  // namespace quarn
