// simd_kernels.hpp - vector loops turning raw voxel bytes into scaled float32, chosen once at run time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/byte_order.hpp"
#include "platform/cpu.hpp"

namespace quarn {

// One element of T (1, 2, 4 or 8 bytes) from its bytes at p, at any alignment; with `swap` its bytes
// are reversed first (the element was stored in the other byte order).
template <class T>
T load_element(const std::uint8_t* p, bool swap) {
    using Bits = UnsignedOfSize<sizeof(T)>;
    Bits bits;
    std::memcpy(&bits, p, sizeof(Bits));
    if (swap) {
        if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
        if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
        if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<T>(bits);
}

// Each kernel reads `count` elements from `src` (any alignment; with `swap` each element's bytes are
// reversed first), widens them exactly (i32 and u32: rounded once to the nearest float) and writes
// x * slope + intercept, a multiply and an add each rounded to float32, never fused. Every variant
// gives the bits of the scalar one.
struct DecodeKernels {
    const char* name;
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

// The table in force, chosen on first use from cpu_features(): AVX2, else SSE4.1, else scalar.
const DecodeKernels& decode_kernels();
// Every table this processor can run, the scalar one first (tests compare them all against it).
std::span<const DecodeKernels* const> decode_kernel_variants();
// Re-chooses the table in force from cpu_features(), after tests overrode the features.
void reselect_decode_kernels_for_testing();

}  // namespace quarn
