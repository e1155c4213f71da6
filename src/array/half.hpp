// half.hpp - IEEE half (f16) and bfloat16 value types and their exact scalar conversions to and from float.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quarn {

// An IEEE 754 binary16 value held as its bit pattern. A distinct type so that arrays of it are
// never mistaken for u16 data.
struct Float16 {
    std::uint16_t bits;
    friend constexpr bool operator==(Float16, Float16) = default;
};

// A bfloat16 value held as its bit pattern: the upper 16 bits of a float32.
struct BFloat16 {
    std::uint16_t bits;
    friend constexpr bool operator==(BFloat16, BFloat16) = default;
};

// Trivial, so arrays of them are filled with memcpy like any other element type.
static_assert(sizeof(Float16) == 2 && sizeof(BFloat16) == 2);
static_assert(std::is_trivial_v<Float16> && std::is_trivial_v<BFloat16>);

// ---- Software conversions (the reference every hardware path must match bit for bit) ----

// Exact widening. A NaN keeps sign and payload (shifted up by 13) and comes out quiet.
constexpr float f16_to_f32_software(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        // Infinity keeps a zero mantissa; a NaN gets the float's quiet bit (bit 22).
        bits = sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        // Rebias 15 -> 127.
        bits = sign | ((exponent + (127 - 15)) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal m * 2^-24: shift the leading one up to bit 10, the implicit bit of a normal half
        // with exponent field 1 (= 2^-14), counting the float exponent down from its field 113.
        std::uint32_t float_exponent = 127 - 15 + 1;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --float_exponent;
        }
        bits = sign | (float_exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

// Round to nearest, ties to even; overflow to infinity, subnormals kept, NaN made quiet keeping sign
// and the top ten payload bits.
constexpr std::uint16_t f32_to_f16_software(float value) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
    u &= 0x7FFFFFFFu;
    if (u > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((u >> 13) & 0x3FFu));
    // 65520 = 0x477FF000 is the midpoint between 65504 (largest half) and 2^16; it and above overflow.
    if (u >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (u >= 0x38800000u) {
        // Normal half (>= 2^-14): rebias 127 -> 15 and round away the low 13 mantissa bits to even;
        // a carry runs into the exponent, which the overflow test above keeps below 31.
        const std::uint32_t odd = (u >> 13) & 1u;
        u = u - (static_cast<std::uint32_t>(127 - 15) << 23) + 0xFFFu + odd;
        return static_cast<std::uint16_t>(sign | (u >> 13));
    }
    // 2^-25 (0x33000000) is the midpoint between 0 and the smallest subnormal: it ties to zero.
    if (u <= 0x33000000u) return sign;
    // Subnormal result: value = m * 2^(e - 150); in units of 2^-24 that is m >> (126 - e).
    const std::uint32_t e = u >> 23;
    const std::uint32_t m = (u & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - e;  // 14..24 for e in 102..112
    std::uint32_t result = m >> shift;
    const std::uint32_t remainder = m & ((1u << shift) - 1u);
    const std::uint32_t half_unit = 1u << (shift - 1);
    if (remainder > half_unit || (remainder == half_unit && (result & 1u))) ++result;  // may reach 2^-14
    return static_cast<std::uint16_t>(sign | result);
}

// Exact widening: the pattern becomes the upper half of a float32. A NaN first gets its quiet bit.
constexpr float bf16_to_f32(std::uint16_t b) {
    if ((b & 0x7FFFu) > 0x7F80u) b = static_cast<std::uint16_t>(b | 0x0040u);
    return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

// Round to nearest, ties to even, on the bit pattern; a NaN keeps sign and top payload bits, made quiet.
constexpr std::uint16_t f32_to_bf16(float value) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(value);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
    std::uint16_t upper = static_cast<std::uint16_t>(u >> 16);
    // Round up when the lower half is above one half, or exactly one half with an odd upper half:
    // bit 15 set and any of bits 0..14 (above half) or bit 16 (odd) set. The carry may reach the
    // exponent, and from the largest finite value on to infinity.
    if ((u & 0x8000u) != 0 && (u & 0x17FFFu) != 0) ++upper;
    return upper;
}

// ---- Narrowing a double directly (no single-precision step) ----

// Rounds a double to a 16-bit pattern with `mantissa_bits` fraction bits and exponent bias `bias`
// (half: 10 and 15; bfloat16: 7 and 127). Only the sign, the exponent and the leading 20 fraction
// bits of the double are looked at: round to nearest, ties to even, the lower 32 bits never breaking
// a tie. Overflow gives infinity, underflow a subnormal or a signed zero; a NaN stays a quiet NaN with
// its sign and top payload bits. One rule on every processor, so results never depend on F16C.
constexpr std::uint16_t f64_to_narrow_bits(double value, unsigned mantissa_bits, int bias) {
    const std::uint64_t all = std::bit_cast<std::uint64_t>(value);
    const std::uint32_t high = static_cast<std::uint32_t>(all >> 32);
    const std::uint32_t sign = (high >> 16) & 0x8000u;
    const std::uint32_t exponent_field = (high >> 20) & 0x7FFu;
    const std::uint32_t fraction = high & 0xFFFFFu;  // the leading 20 fraction bits
    const std::uint32_t max_exponent = (1u << (15 - mantissa_bits)) - 1u;  // 31 or 255
    const std::uint32_t infinity = max_exponent << mantissa_bits;
    const unsigned dropped = 20 - mantissa_bits;  // fraction bits below the result's
    if (exponent_field == 0x7FFu) {
        const bool nan = fraction != 0 || static_cast<std::uint32_t>(all) != 0;
        const std::uint32_t quiet = nan ? (1u << (mantissa_bits - 1)) : 0u;
        return static_cast<std::uint16_t>(sign | infinity | quiet | (fraction >> dropped));
    }
    const int exponent = static_cast<int>(exponent_field) - 1023 + bias;
    if (exponent >= static_cast<int>(max_exponent)) return static_cast<std::uint16_t>(sign | infinity);
    if (exponent <= 0) {
        // Subnormal result: the implicit bit joins the fraction, shifted right by 1 - exponent more.
        const int shift = static_cast<int>(dropped) + 1 - exponent;
        if (shift > 21) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
        const std::uint32_t full = fraction | 0x100000u;
        std::uint32_t result = full >> shift;
        const std::uint32_t round_bit = 1u << (shift - 1);
        // Up when the round bit is set and the result is odd or any lower bit is set.
        if ((full & round_bit) != 0 && (full & (3u * round_bit - 1u)) != 0) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    std::uint32_t result = (static_cast<std::uint32_t>(exponent) << mantissa_bits) | (fraction >> dropped);
    const std::uint32_t round_bit = 1u << (dropped - 1);
    // A carry out of the fraction steps the exponent, and from the largest finite value to infinity.
    if ((fraction & round_bit) != 0 && (fraction & (3u * round_bit - 1u)) != 0) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

constexpr std::uint16_t f64_to_f16(double value) { return f64_to_narrow_bits(value, 10, 15); }
constexpr std::uint16_t f64_to_bf16(double value) { return f64_to_narrow_bits(value, 7, 127); }

}  // namespace quarn
