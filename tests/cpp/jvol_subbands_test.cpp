// jvol_subbands_test.cpp - subband layout and zigzag-Rice coding of subband blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jvol/codec/encoding.hpp"
#include "jvol/codec/subbands.hpp"

namespace quarn::jvol::codec {
namespace {

using subbands::Subband;
using Bytes = std::vector<std::uint8_t>;

// Each entry reads level, offset, size, kind. Level-0 details come first with kinds 1 to 7, where
// kind adds 4 for the high half on axis 0, 2 for axis 1 and 1 for axis 2. The level-1
// approximation closes the list with kind 0. Splits round the low half up: 5 gives 3 low and 2
// high, 4 gives 2 and 2, and 3 gives 2 and 1.
TEST(JvolSubbands, LayoutOfFiveByFourByThree) {
    const std::vector<Subband> want = {
        {0, {0, 0, 2}, {3, 2, 1}, 1}, {0, {0, 2, 0}, {3, 2, 2}, 2}, {0, {0, 2, 2}, {3, 2, 1}, 3},
        {0, {3, 0, 0}, {2, 2, 2}, 4}, {0, {3, 0, 2}, {2, 2, 1}, 5}, {0, {3, 2, 0}, {2, 2, 2}, 6},
        {0, {3, 2, 2}, {2, 2, 1}, 7}, {1, {0, 0, 0}, {3, 2, 2}, 0},
    };
    EXPECT_EQ(subbands::subband_layout({5, 4, 3}, 1), want);
}

// With two levels, the seven level-1 details come before the seven level-0 ones, and the level-2
// approximation closes the list: 7 x 2 + 1 = 15 entries.
TEST(JvolSubbands, LevelsRunCoarsestFirstAndTileTheVolume) {
    const auto two = subbands::subband_layout({5, 4, 3}, 2);
    ASSERT_EQ(two.size(), 15u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(two[i].level, 1u);
    for (int i = 7; i < 14; ++i) EXPECT_EQ(two[i].level, 0u);
    EXPECT_EQ(two[14].level, 2u);
    EXPECT_EQ(two[14].kind, 0);

    // Shapes include a zero extent, a single voxel and odd sizes. The count still grows as 7 x
    // levels + 1 even at 32 levels, where most bands can hold no voxel.
    const Shape3 shapes[] = {{5, 4, 3}, {1, 1, 1}, {0, 7, 3}, {33, 47, 65}, {2, 9, 1}, {100, 100, 5}};
    for (const auto& shape : shapes) {
        for (std::uint64_t levels : {0u, 1u, 3u, 6u, 32u}) {
            SCOPED_TRACE(testing::Message() << shape[0] << "x" << shape[1] << "x" << shape[2] << " L=" << levels);
            const auto layout = subbands::subband_layout(shape, levels);
            ASSERT_EQ(layout.size(), 7 * levels + 1);
            // Counts how many bands claim each voxel, indexed row-major as (x * shape[1] + y) *
            // shape[2] + z. Every count must be exactly 1, so bands neither overlap nor leave
            // gaps.
            std::vector<int> covered(shape[0] * shape[1] * shape[2], 0);
            for (const auto& band : layout)
                for (std::uint64_t a = 0; a < band.size[0]; ++a)
                    for (std::uint64_t b = 0; b < band.size[1]; ++b)
                        for (std::uint64_t c = 0; c < band.size[2]; ++c)
                            ++covered[((band.offset[0] + a) * shape[1] + band.offset[1] + b) * shape[2] + band.offset[2] + c];
            for (int count : covered) ASSERT_EQ(count, 1);
        }
    }
}

// Zigzag maps v >= 0 to 2v and v < 0 to -2v - 1, so small magnitudes of either sign get small
// codes. The last two pairs check that INT32_MAX and INT32_MIN land on the top two uint32 values.
TEST(JvolRice, ZigzagMapping) {
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {2147483647, 4294967294u}, {-2147483647 - 1, 4294967295u}};
    for (auto [v, u] : cases) {
        EXPECT_EQ(zigzag_encode(v), u);
        EXPECT_EQ(zigzag_decode(u), v);
    }
}

TEST(JvolRice, EncoderExamples) {
    struct Case {
        std::vector<std::int32_t> values;
        std::uint8_t k;
        Bytes data;
    };
    // Bits go MSB-first: each value writes its quotient u >> k as that many 0 bits, then a 1, then
    // the low k bits of u. For {5} with k 2, u = 10 gives quotient 2 and remainder 2, so 001 then
    // 10, padded to 0x30. In the second case u = 200 starts 0001 then 001000.
    const Case cases[] = {
        {{0, -1, 1}, 0, {0xA4}},                                   // S = 3: bits 1, 01, 001, padding
        {{100, -100, 50, 0}, 6, {0x12, 0x04, 0x76, 0x48, 0x00}},  // S = 499, 35 code bits
        {{0, 0, 0}, 0, {0xE0}},
        {std::vector<std::int32_t>(8, 0), 0, {0xFF}},
        {{5}, 2, {0x30}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        // The encoder picks rice_k from the values, so each case pins both the chosen parameter
        // and the exact bitstream.
        auto block = encoding::encode_rice_subband(c.values);
        ASSERT_TRUE(block.ok());
        EXPECT_EQ(block->rice_k, c.k);
        EXPECT_EQ(block->num_values, c.values.size());
        EXPECT_EQ(block->data, c.data);
        auto back = decode_rice_subband(c.data, c.values.size(), c.k);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c.values);
    }
}

TEST(JvolRice, ParameterIsCappedAt24) {
    // INT32_MIN zigzags to 0xFFFFFFFF, the largest code, so the parameter reaches its cap of 24
    // and every quotient is 255.
    const std::vector<std::int32_t> huge(5, -2147483647 - 1);
    auto block = encoding::encode_rice_subband(huge);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block->rice_k, 24);
    EXPECT_EQ(*decode_rice_subband(block->data, 5, 24), huge);
}

// Bit string "0001..." to MSB-first bytes, zero-padded.
Bytes bits(const std::string& s) {
    // The byte count rounds up, so "101" yields the single byte 0xA0 with trailing zero bits.
    Bytes out((s.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return out;
}

TEST(JvolRice, DecoderLimitsAndFailures) {
    const std::string malformed = "invalid file format: jvol subband bitstream truncated or malformed";
    // 2^24 zero bits take 2^21 bytes. With k 0 this run decodes as quotient 2^24, which is the
    // zigzag code of 8388608.
    Bytes run_at_limit((std::size_t{1} << 24) / 8, 0);
    run_at_limit.push_back(0x80);  // exactly 2^24 zero bits, then the 1 bit
    Bytes run_over_limit((std::size_t{1} << 24) / 8, 0);
    run_over_limit.push_back(0x40);  // 2^24 + 1 zero bits
    Bytes with_extra = {0x12, 0x04, 0x76, 0x48, 0x00, 0xFF, 0x00};
    struct Case {
        const char* name;
        Bytes data;
        std::uint64_t n;
        std::uint8_t k;
        std::vector<std::int32_t> want;  // empty with ok=false: failure
        bool ok;
    };
    // k 31 is accepted and 32 is rejected. The "1" + 30 zeros + "1" case has quotient 0 and a
    // 31-bit remainder of 1, which unzigzags to -1. In the lost-bits case, quotient 4 shifted left
    // by k 30 is 2^32, which wraps to 0 in 32 bits.
    const Case cases[] = {
        {"n 0 ignores k and data", {}, 0, 255, {}, true},
        {"k 255", {0xFF, 0xFF}, 1, 255, {}, false},
        {"k 32", Bytes(16, 0xFF), 1, 32, {}, false},
        {"k 31 reads 31 remainder bits", bits("1" + std::string(30, '0') + "1"), 1, 31, {-1}, true},
        {"run of 2^24 zeros", run_at_limit, 1, 0, {8388608}, true},
        {"run of 2^24 + 1 zeros", run_over_limit, 1, 0, {}, false},
        {"data ends before the 1 bit", {0x00}, 1, 0, {}, false},
        {"data ends inside the remainder", {0x12, 0x04, 0x76, 0x48}, 4, 6, {}, false},
        {"extra bytes ignored", with_extra, 4, 6, {100, -100, 50, 0}, true},
        {"quotient bits beyond bit 31 are lost", bits("00001" + std::string(30, '0')), 1, 30, {0}, true},
        {"forged count on tiny data", {0xFF, 0xFF}, 4000000000u, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decodes n values with parameter k. Every rejected case must report the same
        // malformed-bitstream message.
        auto r = decode_rice_subband(c.data, c.n, c.k);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), malformed);
        }
    }
}

TEST(JvolRice, RandomRoundTripsAcrossParameters) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 200; ++trial) {
        // scale_bits cycles from 0 to 30, so the value range grows from ±1 to ±2^30, and lengths
        // run from 1 to 500. Every fifth trial plants INT32_MIN, the largest zigzag code, in the
        // middle of the block.
        const int scale_bits = trial % 31;
        std::uniform_int_distribution<std::int64_t> dist(-(std::int64_t{1} << scale_bits), (std::int64_t{1} << scale_bits));
        std::vector<std::int32_t> values(1 + trial * 7 % 500);
        for (auto& v : values) v = static_cast<std::int32_t>(dist(rng));
        if (trial % 5 == 0) values[values.size() / 2] = -2147483647 - 1;
        std::uint64_t run = 0;
        auto block = encoding::encode_rice_subband(values, &run);
        ASSERT_TRUE(block.ok());
        EXPECT_LE(block->rice_k, 24);
        // run comes back through the encoder's second argument. At k 24 a 32-bit code shifted
        // right by 24 leaves a quotient of at most 255, hence the bound of 256; otherwise the
        // bound is 2n / ln 2 + 1.
        EXPECT_LE(run, encoding::kMaxRiceK == block->rice_k ? 256u : 2 * values.size() / 0.6931471805599453 + 1);
        auto back = decode_rice_subband(block->data, values.size(), block->rice_k);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(*back, values);
    }
}

}  // namespace
}  // namespace quarn::jvol::codec
