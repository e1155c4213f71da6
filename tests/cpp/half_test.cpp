// half_test.cpp - f16 and bf16 conversions: bfloat16 rounding against a reference, worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/half.hpp"
#include "platform/threads/parallel.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using testing::f32_bits;
using testing::f32_from_bits;
using testing::kFloatPatternStep;

TEST(HalfNarrowing, WorkedValues) {
    struct Case {
        float value;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {65520.0f - 0.00390625f, 0x7BFF},   // 65520 - 2^-8 -> 65504
        {65520.0f, 0x7C00},                 // the midpoint overflows
        {-131072.0f, 0xFC00},               // -2^17 -> -inf
        {1.0f + 0x1p-11f, 0x3C00},          // tie to even: 1.0
        {1.0f + 3 * 0x1p-11f, 0x3C02},      // tie to even: 1 + 2^-9
        {0x1p-25f, 0x0000},                 // half of the smallest subnormal ties to zero
        {1.5f * 0x1p-25f, 0x0001},          // rounds up to 2^-24
        {-0x1p-26f, 0x8000},                // keeps its sign
        {0x1p-14f - 0x1p-25f, 0x0400},      // rounds up to the smallest normal
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
        {f32_from_bits(0x7F800001u), 0x7E00},   // signalling NaN -> quiet
        {f32_from_bits(0xFFC02000u), 0xFE01},   // negative NaN keeps sign and top payload bits
        {-0.0f, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(f32_to_f16_software(c.value), c.expected);
        EXPECT_EQ(f32_to_f16(c.value), c.expected);
    }
}

// Independent bfloat16 rounding: pick the nearer of the two neighbours in double arithmetic (the
// differences are exact there), ties to the even pattern.
std::uint16_t reference_f32_to_bf16(float x) {
    const std::uint32_t u = f32_bits(x);
    if (std::isnan(x)) return static_cast<std::uint16_t>((u >> 16) | 0x40);
    if (std::isinf(x)) return static_cast<std::uint16_t>(u >> 16);
    const std::uint16_t low = static_cast<std::uint16_t>(u >> 16);
    const std::uint16_t high = static_cast<std::uint16_t>(low + 1);
    const double lv = f32_from_bits(static_cast<std::uint32_t>(low) << 16);
    const double hv = (high & 0x7F80) == 0x7F80 ? std::ldexp(std::copysign(1.0, x), 128)
                                                 : f32_from_bits(static_cast<std::uint32_t>(high) << 16);
    const double dl = std::fabs(static_cast<double>(x) - lv), dh = std::fabs(hv - static_cast<double>(x));
    if (dl < dh) return low;
    if (dh < dl) return high;
    return (low & 1) ? high : low;
}

TEST(BFloat16Narrowing, FloatPatternsMatchReference) {
    // Every third pattern (3 is odd, so all mantissa bit combinations still occur): the reference
    // is slow double arithmetic and the rule has no per-pattern branches beyond those it samples.
    const std::uint64_t step = kFloatPatternStep == 1 ? 3 : kFloatPatternStep;
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    constexpr std::uint64_t kNone = std::uint64_t{1} << 32;
    // Each piece records its first disagreeing pattern; the lowest over all pieces is the first one.
    std::vector<std::uint64_t> first_in_piece((std::size_t{1} << 32) / kPiece, kNone);
    ASSERT_TRUE(parallel_for(std::size_t{1} << 32, kPiece, [&](std::size_t begin, std::size_t end) {
                    const std::uint64_t start = (begin + step - 1) / step * step;
                    for (std::uint64_t u = start; u < end; u += step) {
                        const float x = f32_from_bits(static_cast<std::uint32_t>(u));
                        if (f32_to_bf16(x) != reference_f32_to_bf16(x)) {
                            first_in_piece[begin / kPiece] = u;
                            return;
                        }
                    }
                }).ok());
    const std::uint64_t first_mismatch = *std::min_element(first_in_piece.begin(), first_in_piece.end());
    EXPECT_EQ(first_mismatch, std::uint64_t{1} << 32) << "first mismatch at 0x" << std::hex << first_mismatch;
}

TEST(BFloat16, WorkedValues) {
    struct Case {
        std::uint32_t f32_bits;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {f32_bits(1.0f + 0x1p-8f), 0x3F80},          // tie -> 1.0
        {f32_bits(1.0f + 3 * 0x1p-8f), 0x3F82},      // tie -> 1 + 2^-6
        {f32_bits(255.0f), 0x437F},
        {f32_bits(257.0f), 0x4380},                  // 256
        {0x7F7F8000u, 0x7F80},                   // (2 - 2^-8) * 2^127: the midpoint -> +inf
        {0x7F7F7FFFu, 0x7F7F},                   // just below it: the largest finite bf16
        {0x7F800001u, 0x7FC0},                   // signalling NaN -> quiet
        {0xFFC12345u, 0xFFC1},                   // negative quiet NaN keeps sign and top bits
        {f32_bits(-0.0f), 0x8000},
        {0x00000001u, 0x0000},                   // f32 subnormals round like any value
        {0x00008001u, 0x0001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f32_bits);
        EXPECT_EQ(f32_to_bf16(f32_from_bits(c.f32_bits)), c.expected);
    }
    EXPECT_EQ(f32_bits(bf16_to_f32(0x3F80)), f32_bits(1.0f));
    EXPECT_EQ(bf16_to_f32(0x0001), std::ldexp(1.0f, -133));
    EXPECT_EQ(f32_bits(bf16_to_f32(0x7F81)), 0x7FC10000u);  // quiet bit set, low half zero
    EXPECT_EQ(f32_bits(bf16_to_f32(0x7F80)), 0x7F800000u);
}

TEST(HalfWidening, WorkedValues) {
    EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(f16_to_f32(0x7C00), INFINITY);
    EXPECT_EQ(f16_to_f32(0xFC00), -INFINITY);
    EXPECT_EQ(f32_bits(f16_to_f32(0x7C01)), 0x7FC02000u);  // sNaN: quiet, payload shifted up by 13
    EXPECT_EQ(f16_to_f64(0x7BFF), 65504.0);
}

// Narrowing a double decides on its sign, exponent and top 20 fraction bits only. Cut to those, the
// double is exactly a float wherever the result is finite and not zero by underflow, so the tested
// float narrowing of the cut value is the reference.
TEST(HalfFromDouble, MatchesTheFloatRuleOnTheTopThirtyTwoBits) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state;
    };
    for (int i = 0; i < 2000000; ++i) {
        std::uint64_t pattern = next();
        // Exponents near the half and bfloat16 ranges, so rounding, subnormals and overflow all occur.
        const std::uint64_t exponent = 1023 - 30 + (next() >> 58) % 50;
        const std::uint64_t wide_exponent = 1023 - 140 + (next() >> 56) % 280;
        pattern = (pattern & 0x800FFFFFFFFFFFFFull) | ((i % 2 ? exponent : wide_exponent) << 52);
        if (i % 7 == 0) pattern &= ~std::uint64_t{0xFFFFFFFF};  // exact ties and exact values
        const double value = std::bit_cast<double>(pattern);
        const float cut = static_cast<float>(std::bit_cast<double>(pattern & ~std::uint64_t{0xFFFFFFFF}));
        ASSERT_EQ(f64_to_f16(value), f32_to_f16_software(cut)) << std::hex << pattern;
        // Outside the float's normal range the float itself rounds differently; those are the cases above.
        if (std::isnormal(cut)) {
            ASSERT_EQ(f64_to_bf16(value), f32_to_bf16(cut)) << std::hex << pattern;
        }
    }
}

TEST(HalfFromDouble, SpecialValues) {
    struct Case {
        double value;
        std::uint16_t f16, bf16;
    };
    const Case cases[] = {
        {0.0, 0x0000, 0x0000},
        {-0.0, 0x8000, 0x8000},
        {1.0, 0x3C00, 0x3F80},
        {65504.0, 0x7BFF, 0x4780},
        {65520.0, 0x7C00, 0x4780},           // the half tie above the largest finite half rounds to infinity
        {1e300, 0x7C00, 0x7F80},             // beyond both ranges
        {-1e300, 0xFC00, 0xFF80},
        {std::ldexp(1.0, -25), 0x0000, 0x3300},  // half of the smallest half subnormal ties to zero
        {std::ldexp(1.5, -25), 0x0001, 0x3340},
        {std::ldexp(1.0, -24) + std::ldexp(1.0, -80), 0x0001, 0x3380},  // the low 32 bits break no tie
        {1e-300, 0x0000, 0x0000},
        {HUGE_VAL, 0x7C00, 0x7F80},
        {-HUGE_VAL, 0xFC00, 0xFF80},
        {std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), 0x7E00, 0x7FC0},  // NaN only in the low bits
        {std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}), 0xFE00, 0xFFC0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f64_to_f16(c.value), c.f16) << c.value;
        EXPECT_EQ(f64_to_bf16(c.value), c.bf16) << c.value;
    }
}

}  // namespace
}  // namespace quarn
