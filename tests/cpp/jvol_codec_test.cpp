// jvol_codec_test.cpp - the volume encoder and decoders: worked examples, limits, messages and round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "jvol/codec/decoding.hpp"
#include "jvol/codec/encoding.hpp"
#include "jvol/codec/subbands.hpp"

namespace quarn::jvol::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Besides serving as samples, these are the expected min and range of a volume with no finite
// sample: an empty or all-NaN volume reports min = +inf and range = -inf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills the volume's storage in its own `block_data` order. Callers pass at most as many values as
// the shape holds, and every test here passes exactly that many.
NdArray<double> make_volume(const Shape3& shape, const std::vector<double>& row_major) {
    auto v = allocate_volume<double>(shape);
    EXPECT_TRUE(v.ok());
    std::copy(row_major.begin(), row_major.end(), v->block_data());
    // Moves the array out of the Result rather than copying it.
    return std::move(*v);
}

// A smooth field with some texture, like an image, plus optional noise.
NdArray<double> smooth_volume(const Shape3& shape, unsigned seed, double scale) {
    // A fixed seed makes equal seed, shape and scale give the same volume, so expected block
    // counts and error bounds stay reproducible.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    auto v = *allocate_volume<double>(shape);
    // Samples stay near scale × 1.5 at most: the sin·cos term is bounded by 1, the second term by
    // 0.5, and the noise has σ = 0.02.
    for (std::size_t a = 0; a < shape[0]; ++a)
        for (std::size_t b = 0; b < shape[1]; ++b)
            for (std::size_t c = 0; c < shape[2]; ++c)
                v.at({a, b, c}) = scale * (std::sin(0.21 * a) * std::cos(0.13 * b) + 0.5 * std::sin(0.07 * (a + c)) + noise(rng));
    return v;
}

// Passes every field of the encoder's output straight to `decode_volume`, so a round trip varies
// only the shape, quality and sample type the test supplies.
Result<NdArray<double>> decode(const encoding::EncodeOutput& out, const Shape3& shape, std::uint8_t quality,
                              JvolDtype dtype) {
    return decoding::decode_volume(out.volume.blocks, out.volume.min, out.volume.range, out.volume.step, shape,
                                   out.wavelet, out.levels, quality, dtype);
}

// The level count follows the smallest axis. It is 0 below 4, then rises by one at each of 4, 7,
// 13, 25, 49 and 97, each threshold being twice the previous minus one. It stays at 6 from 97 up,
// as 5000 shows.
TEST(JvolEncoder, LevelsAndQuantiserSteps) {
    const std::pair<std::uint64_t, std::uint64_t> levels[] = {{0, 0},  {3, 0},  {4, 1},  {6, 1},  {7, 2},
                                                              {12, 2}, {13, 3}, {24, 3}, {25, 4}, {48, 4},
                                                              {49, 5}, {96, 5}, {97, 6}, {5000, 6}};
    // Putting the small size first and then last shows it counts wherever the smallest axis sits.
    for (auto [smallest, want] : levels) {
        EXPECT_EQ(encoding::lossy_levels({smallest, 5000, 5000}), want) << smallest;
        EXPECT_EQ(encoding::lossy_levels({5000, 5000, smallest}), want) << smallest;
    }
    // The step falls as quality rises, from 200 at quality 1 through 0.5 at quality 100 to about
    // 4.2e-5 at 255. Quality 0 is the lossless mode and has no step here.
    const std::pair<int, double> steps[] = {{1, 200.0},
                                            {50, 10.307224065220868},
                                            {60, 5.627394665714153},
                                            {90, 0.915807818493642},
                                            {100, 0.5},
                                            {255, 4.217331062539642e-05}};
    // EXPECT_DOUBLE_EQ allows a few ULPs, so these steps match to near full double precision.
    for (auto [q, step] : steps) EXPECT_DOUBLE_EQ(encoding::quantiser_step(static_cast<std::uint8_t>(q)), step) << q;
}

TEST(JvolEncoder, ByteShuffleAndUnshuffle) {
    // The three little-endian 16-bit elements 0x0002, 0xFFFB and 0x8002 become a plane of low
    // bytes (02 FB 02) followed by a plane of high bytes (00 FF 80).
    const Bytes le = {0x02, 0x00, 0xFB, 0xFF, 0x02, 0x80};
    const Bytes shuffled = {0x02, 0xFB, 0x02, 0x00, 0xFF, 0x80};
    EXPECT_EQ(*encoding::byte_shuffle(le, 2), shuffled);
    EXPECT_EQ(*decoding::byte_unshuffle(shuffled, 2), le);
    // Trailing bytes beyond the last whole element stay zero both ways.
    const Bytes two_and_a_bit = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // With 4-byte elements, the 9 bytes hold two whole elements. The planes are (1,5), (2,6),
    // (3,7) and (4,8), and the ninth output byte is zero rather than a copy of 9.
    EXPECT_EQ(*encoding::byte_shuffle(two_and_a_bit, 4), (Bytes{1, 5, 2, 6, 3, 7, 4, 8, 0}));
    // Unshuffling likewise rebuilds the two elements and writes 0 in place of the trailing 9.
    EXPECT_EQ(*decoding::byte_unshuffle(Bytes{1, 5, 2, 6, 3, 7, 4, 8, 9}, 4), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

// At quality 0 the encoder takes its lossless path. That means zero levels, LeGall53, one raw
// block marked by rice_k 255, and a neutral min 0, range 1, step 1.
TEST(JvolEncoder, LosslessWorkedExamples) {
    struct Case {
        const char* name;
        JvolDtype dtype;
        std::vector<double> samples;  // shape (n, 1, 1)
        Bytes data;
        std::vector<double> decoded;
    };
    const float f32_third = 1.0f / 3.0f;
    // The F32 case expects each float's bits written little-endian, one element after another,
    // with no delta and no plane split.
    Bytes f32_bytes;
    for (float f : {f32_third, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::max()}) {
        const auto u = std::bit_cast<std::uint32_t>(f);
        for (int i = 0; i < 4; ++i) f32_bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    // I16 rounds halves away from zero and clamps: 1.5→2, -2.5→-3, 40000→32767. That gives deltas
    // 2, -5 (0xFFFB) and 32770 (0x8002 mod 2^16), the shuffle example above. For U8, -3.7→0,
    // 255.5→255 and NaN→0, with deltas 0, 255 and 1 (0−255 mod 256). For I32, -1→0xFFFFFFFF and
    // the delta to 0x7FFFFFFF is 0x80000000, hence planes FF 00 | FF 00 | FF 00 | FF 80.
    const Case cases[] = {
        {"I16 rounds, clamps and wraps the delta", JvolDtype::I16, {1.5, -2.5, 40000}, {0x02, 0xFB, 0x02, 0x00, 0xFF, 0x80},
         {2, -3, 32767}},
        {"U8 clamps and maps NaN to 0", JvolDtype::U8, {-3.7, 255.5, kNaN}, {0x00, 0xFF, 0x01}, {0, 255, 0}},
        // Deltas 65535, 2, 65534 (modulo 2^16); planes FF 02 FE | FF 00 FF.
        {"U16", JvolDtype::U16, {65535.4, 0.5, 70000}, {0xFF, 0x02, 0xFE, 0xFF, 0x00, 0xFF}, {65535, 1, 65535}},
        {"I32", JvolDtype::I32, {-1, 2147483647.6}, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x80}, {-1, 2147483647}},
        {"F32 rounds to single precision, overflow to infinity", JvolDtype::F32,
         {1.0 / 3.0, 1e300, -1e39, static_cast<double>(std::numeric_limits<float>::max())}, f32_bytes,
         {static_cast<double>(f32_third), kInf, -kInf, static_cast<double>(std::numeric_limits<float>::max())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape3 shape{c.samples.size(), 1, 1};
        auto out = encoding::encode_volume(make_volume(shape, c.samples), 0, c.dtype);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->levels, 0u);
        EXPECT_EQ(out->wavelet, WaveletKind::LeGall53);
        ASSERT_EQ(out->volume.blocks.size(), 1u);
        // rice_k 255 marks a block of raw lossless bytes rather than a Rice bitstream.
        EXPECT_EQ(out->volume.blocks[0].rice_k, 255);
        EXPECT_EQ(out->volume.blocks[0].num_values, c.samples.size());
        EXPECT_EQ(out->volume.blocks[0].data, c.data);
        // Lossless output keeps no normalisation, so min, range and step stay at their neutral
        // values.
        EXPECT_EQ(out->volume.min, 0.0);
        EXPECT_EQ(out->volume.range, 1.0);
        EXPECT_EQ(out->volume.step, 1.0);
        // Quality 0 selects the lossless decoder. The decoded values are the clamped and rounded
        // samples, not the originals.
        auto back = decode(*out, shape, 0, c.dtype);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(std::vector<double>(back->block_data(), back->block_data() + back->size()), c.decoded);
    }
}

TEST(JvolDecoder, LosslessPlacementIsAxisZeroFastest) {
    // U8 deltas 0,1,1,1,1,1 rebuild elements 0..5; element m goes to [m % 2, m / 2, 0].
    const std::vector<EncodedBlock> blocks = {{255, 6, {0, 1, 1, 1, 1, 1}}};
    // Levels 0 and quality 0 select the lossless path. Min 0, range 1 and step 1 are the values
    // the lossless encoder writes.
    auto v = decoding::decode_volume(blocks, 0, 1, 1, {2, 3, 1}, WaveletKind::LeGall53, 0, 0, JvolDtype::U8);
    ASSERT_TRUE(v.ok());
    for (std::size_t i0 = 0; i0 < 2; ++i0)
        for (std::size_t i1 = 0; i1 < 3; ++i1) EXPECT_EQ(v->at({i0, i1, 0}), static_cast<double>(i0 + 2 * i1));
    // A longer I16 block locates its byte planes by its own length: 4 elements for 3 voxels.
    const std::vector<EncodedBlock> longer = {{255, 4, {0x02, 0xFB, 0x02, 0x07, 0x00, 0xFF, 0x80, 0x00}}};
    // The block's num_values of 4 fixes the plane width, so the high plane starts at byte 4. The
    // fourth rebuilt element (0x0007 low byte, 0x00 high) has no voxel and is dropped.
    auto w = decoding::decode_volume(longer, 0, 1, 1, {3, 1, 1}, WaveletKind::LeGall53, 0, 0, JvolDtype::I16);
    ASSERT_TRUE(w.ok());
    // Planes of 4 bytes: 02 FB 02 07 | 00 FF 80 00, deltas 0x0002, 0xFFFB, 0x8002.
    EXPECT_EQ(w->at({0, 0, 0}), 2.0);
    EXPECT_EQ(w->at({1, 0, 0}), -3.0);  // 2 + 0xFFFB
    EXPECT_EQ(w->at({2, 0, 0}), 32767.0);  // -3 + 0x8002 wraps to 0x7FFF
}

// Each type must come back identical after a lossless round trip: integers over their full range,
// floats bit for bit.
TEST(JvolCodec, LosslessRoundTripsEveryTypeBitForBit) {
    const Shape3 shape{7, 5, 3};
    std::mt19937 rng(99);
    struct Range {
        JvolDtype dtype;
        double lo, hi;
    };
    const Range ranges[] = {{JvolDtype::U8, 0, 255},
                            {JvolDtype::U16, 0, 65535},
                            {JvolDtype::I16, -32768, 32767},
                            {JvolDtype::I32, -2147483648.0, 2147483647.0}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(jvol_dtype_name(r.dtype));
        std::uniform_int_distribution<std::int64_t> dist(static_cast<std::int64_t>(r.lo), static_cast<std::int64_t>(r.hi));
        std::vector<double> samples(105);
        for (auto& s : samples) s = static_cast<double>(dist(rng));
        // Forcing both extremes into the first two samples makes the delta from lo to hi the
        // largest one, which must wrap and unwrap correctly.
        samples[0] = r.lo;
        samples[1] = r.hi;
        auto out = encoding::encode_volume(make_volume(shape, samples), 0, r.dtype);
        ASSERT_TRUE(out.ok());
        auto back = decode(*out, shape, 0, r.dtype);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(std::vector<double>(back->block_data(), back->block_data() + back->size()), samples);
    }
    for (JvolDtype dtype : {JvolDtype::F32, JvolDtype::F64}) {
        SCOPED_TRACE(jvol_dtype_name(dtype));
        std::uniform_real_distribution<float> dist(-1e6f, 1e6f);
        std::vector<double> samples(105);
        // The F64 samples are scaled by 2^200 / 3. They lie beyond float range and use the full
        // double mantissa, so any narrowing would show.
        for (auto& s : samples) s = dtype == JvolDtype::F32 ? dist(rng) : std::ldexp(static_cast<double>(dist(rng)), 200) / 3.0;
        // -0.0 compares equal to 0.0, but its sign bit must survive; the bit comparison below
        // checks it.
        samples[3] = -0.0;
        // Each type gets a NaN with payload bits set. For F32 it is a float NaN widened to double,
        // so the encoder's narrowing to float and the decoder's widening must both keep its
        // payload.
        samples[4] = std::bit_cast<double>(dtype == JvolDtype::F64 ? std::uint64_t{0x7ff80000000000ab}
                                                                   : std::bit_cast<std::uint64_t>(static_cast<double>(
                                                                         std::bit_cast<float>(0x7fc00001u))));
        samples[5] = -kInf;
        auto out = encoding::encode_volume(make_volume(shape, samples), 0, dtype);
        ASSERT_TRUE(out.ok());
        auto back = decode(*out, shape, 0, dtype);
        ASSERT_TRUE(back.ok());
        // Comparing raw bits is needed because NaN never equals itself and -0.0 equals 0.0 under
        // ==.
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back->block_data()[i]), std::bit_cast<std::uint64_t>(samples[i])) << i;
    }
}

// Lossy quality 60 picks Cdf97. The block count is 1 + 7 × levels: 1, 8, 29 and 43 for 0, 1, 4 and
// 6 levels. The smallest axes 2, 5, 33 and 100 give those level counts through the thresholds
// tested above.
TEST(JvolEncoder, LossyStructure) {
    struct Case {
        Shape3 shape;
        std::uint64_t levels;
        std::size_t blocks;
    };
    std::vector<Case> cases = {{{2, 2, 2}, 0, 1}, {{100, 100, 5}, 1, 8}, {{33, 47, 65}, 4, 29}};
#ifndef QUARN_SANITIZER_BUILD
    cases.push_back({{100, 100, 100}, 6, 43});
#endif
    for (const auto& c : cases) {
        auto out = encoding::encode_volume(smooth_volume(c.shape, 1, 100.0), 60, JvolDtype::F32);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->levels, c.levels);
        EXPECT_EQ(out->wavelet, WaveletKind::Cdf97);
        EXPECT_EQ(out->volume.blocks.size(), c.blocks);
        EXPECT_EQ(out->volume.step, encoding::quantiser_step(60));
        EXPECT_FALSE(out->diagnostics.problem().has_value());
    }
}

// With zero levels the single block holds every quantised voxel directly, so expected coefficients
// can be computed by hand.
TEST(JvolEncoder, ZeroLevelBlockIsTheQuantisedNormalisedVolume) {
    const std::vector<double> samples = {0, 10, 20, 30, 40, 50, 60, -20};
    auto out = encoding::encode_volume(make_volume({2, 2, 2}, samples), 100, JvolDtype::F64);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->volume.min, -20.0);
    EXPECT_EQ(out->volume.range, 80.0);
    std::vector<std::int32_t> want;
    for (double x : samples) {
        // Normalisation maps [min, min + range] onto [-128, 127]. For x = 0: 20 × 3.1875 − 128 =
        // −64.25, and floor(64.25 / 0.5) = 128, giving −128. x = 60 gives 127 → 254, and x = −20
        // gives −128 → −256.
        const double n = (x - -20.0) * (255.0 / 80.0) + -128.0;
        const double q = std::floor(std::fabs(n) / 0.5);  // step 0.5 at quality 100
        // Quantisation truncates toward zero on the magnitude and then restores the sign: a dead
        // zone around zero.
        want.push_back(static_cast<std::int32_t>(n >= 0 ? q : -q));
    }
    const auto& block = out->volume.blocks[0];
    // The block's Rice bitstream must decode to exactly these coefficients.
    EXPECT_EQ(*decode_rice_subband(block.data, block.num_values, block.rice_k), want);
}

TEST(JvolEncoder, DegenerateVolumes) {
    struct Case {
        const char* name;
        Shape3 shape;
        std::vector<double> samples;
        double min, range;
        std::uint64_t non_finite;
    };
    // In these cases min and range come from the finite samples only. One NaN leaves min 1 and
    // range 4 − 1 = 3. An infinite sample makes the range infinite, and with no finite sample min
    // stays +inf and range −inf.
    const Case cases[] = {
        {"constant", {2, 2, 2}, std::vector<double>(8, 3.0), 3.0, 0.0, 0},
        {"empty", {0, 4, 4}, {}, kInf, -kInf, 0},
        {"all NaN", {2, 1, 2}, std::vector<double>(4, kNaN), kInf, -kInf, 4},
        {"one NaN", {2, 1, 2}, {1, kNaN, 3, 4}, 1, 3, 1},
        {"infinite sample", {2, 1, 2}, {1, kInf, 3, 4}, 1, kInf, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = encoding::encode_volume(make_volume(c.shape, c.samples), 100, JvolDtype::F64);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->volume.min, c.min);
        EXPECT_EQ(out->volume.range, c.range);
        EXPECT_EQ(out->diagnostics.non_finite_samples, c.non_finite);
        // A problem is reported exactly when some sample was non-finite.
        EXPECT_EQ(out->diagnostics.problem().has_value(), c.non_finite != 0);
        auto back = decode(*out, c.shape, 100, JvolDtype::F64);
        ASSERT_TRUE(back.ok()) << back.error().display();
        if (std::string(c.name) == "constant") {
            // With range 0 every voxel decodes to min, whatever the coefficients hold.
            for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(back->block_data()[i], 3.0);  // `min`, whatever is coded
        }
        if (std::string(c.name) == "empty") {
            ASSERT_EQ(out->volume.blocks.size(), 1u);
            // An empty volume still codes as one block, with rice_k 0, no values and no bytes.
            EXPECT_EQ(out->volume.blocks[0], (EncodedBlock{0, 0, {}}));
        }
        if (std::string(c.name) == "all NaN") {
            // Volumes with no finite sample decode to zeros.
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(back->block_data()[i], 0.0);
        }
    }
}

TEST(JvolEncoder, ReportsWhatTheDecoderCannotReadBack) {
    // Six levels at quality 255 saturate the quantiser: a sample of 127 after normalisation grows by K^2 per axis
    // and level, to about 127 x 1.5133^18 = 220000 in the low band, beyond 2^31 steps of 4.2e-5.
    {
        // 97³ is the smallest cube given six levels. With one 0 among ones the range is 1, so
        // nearly every sample normalises to 127.
        std::vector<double> samples(97 * 97 * 97, 1.0);
        samples[0] = 0.0;
        auto out = encoding::encode_volume(make_volume({97, 97, 97}, samples), 255, JvolDtype::F64);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->levels, 6u);
        EXPECT_GT(out->diagnostics.saturated_coefficients, 0u);
        ASSERT_TRUE(out->diagnostics.problem().has_value());
        EXPECT_NE(out->diagnostics.problem()->find("32-bit range"), std::string::npos);
    }

    encoding::EncodeDiagnostics over_cap;
    // One voxel over 2^30 trips the cap, and the message quotes both numbers.
    over_cap.voxels = (std::uint64_t{1} << 30) + 1;
    EXPECT_TRUE(over_cap.over_voxel_cap());
    EXPECT_NE(over_cap.problem()->find("1073741825 voxels exceeds the 1073741824-voxel cap"), std::string::npos);
    encoding::EncodeDiagnostics at_cap;
    at_cap.voxels = std::uint64_t{1} << 30;
    // Exactly 2^30 voxels and a run of exactly 2^24 zero bits are both still accepted. One more
    // zero bit crosses the run limit.
    at_cap.longest_zero_run = std::uint64_t{1} << 24;
    EXPECT_FALSE(at_cap.problem().has_value());
    at_cap.longest_zero_run += 1;
    EXPECT_TRUE(at_cap.zero_run_too_long());
    EXPECT_NE(at_cap.problem()->find("16777217 zero bits"), std::string::npos);

    // Finite samples whose arithmetic overflows give NaN coefficients, which code as 0 and decode to
    // garbage: a range beyond the largest double.
    {
        std::vector<double> alternating(8);
        // Every sample is finite, but range = 1e308 − (−1e308) exceeds the largest double. The
        // encoder's arithmetic then yields non-finite coefficients without a single non-finite
        // sample.
        for (std::size_t i = 0; i < 8; ++i) alternating[i] = i % 2 ? 1e308 : -1e308;
        auto o = encoding::encode_volume(make_volume({2, 2, 2}, alternating), 60, JvolDtype::F64);
        ASSERT_TRUE(o.ok());
        EXPECT_EQ(o->diagnostics.non_finite_samples, 0u);
        EXPECT_GT(o->diagnostics.non_finite_coefficients, 0u);
        ASSERT_TRUE(o->diagnostics.problem().has_value());
        EXPECT_NE(o->diagnostics.problem()->find("overflow to non-finite values"), std::string::npos);
    }

    // The writer reports its longest quotient: u = 80 with k = 3 is a run of 10 zeros.
    std::uint64_t run = 0;
    // `encode_rice_subband` chooses rice_k itself; the optional pointer receives the longest unary
    // quotient it wrote.
    auto block = encoding::encode_rice_subband(std::vector<std::int32_t>{0, 0, 0, 40}, &run);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block->rice_k, 3);
    EXPECT_EQ(run, 10u);
}

// Blocks of the right count and size, all coefficients zero, for a shape and level count.
std::vector<EncodedBlock> zero_blocks(const Shape3& shape, std::uint64_t levels) {
    std::vector<EncodedBlock> blocks;
    // Blocks follow `subband_layout` order, each the Rice coding of that band's count of zeros.
    for (const auto& band : subbands::subband_layout(shape, levels))
        blocks.push_back(*encoding::encode_rice_subband(std::vector<std::int32_t>(band.count(), 0)));
    return blocks;
}

TEST(JvolDecoder, ChecksAndMessagesInOrder) {
    const Shape3 small{2, 2, 1};
    // (2, 2, 1) at one level has 1 + 7 = 8 subbands.
    auto good = zero_blocks(small, 1);
    auto wrong_count = good;
    wrong_count[3].num_values = 5;
    auto bad_bits_then_wrong_count = good;
    // Subbands 1, 3, 5 and 7 of (2, 2, 1) hold one value each, the others none.
    bad_bits_then_wrong_count[1].data = {0x00};  // room for one code, but no 1 bit
    // Block 5 also has a wrong count. Because the error names block 1's bitstream, blocks are
    // checked in order, and a bitstream fault stops the check before any later count.
    bad_bits_then_wrong_count[5].num_values = 9;
    auto bad_k = good;
    // A rice_k of 32 is rejected as a malformed bitstream rather than used as a shift.
    bad_k[7].rice_k = 32;
    struct Case {
        const char* name;
        Shape3 shape;
        std::uint64_t levels;
        std::vector<EncodedBlock> blocks;
        std::uint8_t quality;
        JvolDtype dtype;
        std::string message;
    };
    // 2^32 × 2^32 overflows 64 bits. The shape checks fire before the block checks and on the
    // lossless path too. A block claiming 2^30 values in 8 bytes fails as malformed rather than
    // being decoded. Lossless integer messages count whole elements: 11 bytes are 5 I16 or 2 I32
    // values, and 4 bytes are 2 U16. Float messages count bytes: 6 F32 voxels need 24.
    const Case cases[] = {
        {"overflow", {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1}, 0, {}, 60, JvolDtype::F32,
         "jvol shape overflows: 4294967296x4294967296x1"},
        {"too large", {1024, 1024, 1025}, 0, {}, 60, JvolDtype::F32,
         "jvol shape too large: 1024x1024x1025 = 1074790400 voxels exceeds the 1073741824 cap"},
        {"too large lossless", {1024, 1024, 1025}, 0, {{255, 0, {}}}, 0, JvolDtype::U8,
         "jvol shape too large: 1024x1024x1025 = 1074790400 voxels exceeds the 1073741824 cap"},
        {"levels 33", small, 33, {}, 60, JvolDtype::F32, "jvol levels too large: 33 exceeds the 32 cap"},
        {"block count", small, 1, {good.begin(), good.begin() + 7}, 60, JvolDtype::F32,
         "jvol subband count mismatch: expected 8, got 7"},
        {"num_values", small, 1, wrong_count, 60, JvolDtype::F32, "jvol subband num_values mismatch: expected 1, got 5"},
        {"earlier bitstream fault wins", small, 1, bad_bits_then_wrong_count, 60, JvolDtype::F32,
         "jvol subband bitstream truncated or malformed"},
        {"rice_k 32", small, 1, bad_k, 60, JvolDtype::F32, "jvol subband bitstream truncated or malformed"},
        {"forged huge volume", {1024, 1024, 1024}, 0, {{0, 1u << 30, Bytes(8, 0xFF)}}, 60, JvolDtype::F32,
         "jvol subband bitstream truncated or malformed"},
        {"lossless two blocks", small, 0, {{255, 4, {1, 2, 3, 4}}, {255, 0, {}}}, 0, JvolDtype::U8,
         "jvol lossless mode expects exactly one encoded block, got 2"},
        {"lossless U8 short", {6, 1, 1}, 0, {{255, 6, Bytes(5, 0)}}, 0, JvolDtype::U8,
         "jvol lossless U8 subband too short: expected at least 6, got 5"},
        {"lossless I16 short", {6, 1, 1}, 0, {{255, 6, Bytes(11, 0)}}, 0, JvolDtype::I16,
         "jvol lossless I16 subband too short: expected at least 6, got 5"},
        {"lossless U16 short", {3, 1, 1}, 0, {{255, 6, Bytes(4, 0)}}, 0, JvolDtype::U16,
         "jvol lossless U16 subband too short: expected at least 3, got 2"},
        {"lossless I32 short", {3, 1, 1}, 0, {{255, 6, Bytes(11, 0)}}, 0, JvolDtype::I32,
         "jvol lossless I32 subband too short: expected at least 3, got 2"},
        {"lossless F32 short", {6, 1, 1}, 0, {{255, 6, Bytes(20, 0)}}, 0, JvolDtype::F32,
         "jvol lossless F32 subband too short: expected at least 24, got 20"},
        {"lossless F64 short", {3, 1, 1}, 0, {{255, 6, Bytes(23, 0)}}, 0, JvolDtype::F64,
         "jvol lossless F64 subband too short: expected at least 24, got 23"},
        {"forged huge lossless", {1024, 1024, 1024}, 0, {{255, 0, Bytes(5, 0)}}, 0, JvolDtype::U8,
         "jvol lossless U8 subband too short: expected at least 1073741824, got 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case passes min 0, range 1, step 1 and Cdf97. The quality and level count choose
        // between the lossless and lossy checks.
        auto r = decoding::decode_volume(c.blocks, 0, 1, 1, c.shape, WaveletKind::Cdf97, c.levels, c.quality, c.dtype);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFileFormat);
        EXPECT_EQ(r.error().detail(), c.message);
        // For lossy cases, the float decoder (which takes no quality) must fail with the same
        // message.
        if (c.quality != 0) {
            auto f = subbands::decode_volume_f32(c.blocks, 0, 1, 1, c.shape, WaveletKind::Cdf97, c.levels, c.dtype);
            ASSERT_FALSE(f.ok());
            EXPECT_EQ(f.error().detail(), c.message);
        }
    }
}

TEST(JvolDecoder, AcceptedEdgeShapes) {
    // Exactly 2^30 voxels is accepted. A zero axis yields 0 voxels even beside a 2^40 axis, with
    // no overflow reported.
    EXPECT_EQ(*decoding::check_shape({1024, 1024, 1024}), std::uint64_t{1} << 30);
    EXPECT_EQ(*decoding::check_shape({0, std::uint64_t{1} << 40, 7}), 0u);
    // 32 levels on a tiny shape: 225 subbands, most of them empty.
    const auto blocks = zero_blocks({2, 2, 1}, 32);
    // 225 = 1 + 7 × 32, the largest level count allowed.
    ASSERT_EQ(blocks.size(), 225u);
    auto v = decoding::decode_volume(blocks, 0, 1, 1, {2, 2, 1}, WaveletKind::Cdf97, 32, 60, JvolDtype::F64);
    ASSERT_TRUE(v.ok()) << v.error().display();
    auto e = decoding::decode_volume(zero_blocks({0, 3, 3}, 2), 0, 1, 1, {0, 3, 3}, WaveletKind::Cdf97, 2, 60,
                                     JvolDtype::F64);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->size(), 0u);
    // Empty volumes with huge sizes on their other axes finish at once instead of walking them.
    for (const Shape3& wide : {Shape3{std::uint64_t{1} << 40, 0, std::uint64_t{1} << 23},
                               Shape3{0, std::uint64_t{1} << 40, std::uint64_t{1} << 23},
                               Shape3{std::uint64_t{1} << 23, std::uint64_t{1} << 40, 0}}) {
        // Each lossless type decodes an empty single block for these shapes.
        for (JvolDtype dtype : {JvolDtype::U8, JvolDtype::I16, JvolDtype::F64}) {
            const std::vector<EncodedBlock> one_empty = {{255, 0, {}}};
            auto lossless = decoding::decode_volume(one_empty, 0, 1, 1, wide, WaveletKind::LeGall53, 0, 0, dtype);
            ASSERT_TRUE(lossless.ok());
            EXPECT_EQ(lossless->size(), 0u);
        }
        // The lossy decoder accepts Rice-coded empty subbands for the same shapes.
        auto lossy = decoding::decode_volume(zero_blocks(wide, 3), 0, 1, 1, wide, WaveletKind::Cdf97, 3, 60, JvolDtype::F64);
        ASSERT_TRUE(lossy.ok());
        auto empty = allocate_volume<double>(wide);
        ASSERT_TRUE(empty.ok());
        for (std::uint8_t quality : {0, 60}) {
            // The encoder on an empty volume puts zero values in the first block at both the
            // lossless and a lossy quality.
            auto out = encoding::encode_volume(*empty, quality, JvolDtype::I16);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(out->volume.blocks[0].num_values, 0u);
        }
    }
}

TEST(JvolDecoder, LossyClampBySampleType) {
    // Zero levels: the single block holds the volume; a negative range (no encoder writes one) skips
    // denormalisation.
    const auto block = *encoding::encode_rice_subband(std::vector<std::int32_t>{2557, -3, 7});
    struct Case {
        JvolDtype dtype;
        double step;
        std::vector<double> f64;
        std::vector<float> f32;
    };
    // For U8, 255.7 clamps to 255 and −0.3 to 0. NaN becomes 0 for U8 but −32768 for I16. For I32
    // at step 1e7, 2.557e10 clamps to 2147483647 in doubles but 2147483648.0f in floats, the float
    // nearest 2^31 − 1. F64 is not clamped.
    const Case cases[] = {
        {JvolDtype::U8, 0.1, {255, 0, 7 * 0.1}, {255, 0, 7 * 0.1f}},
        {JvolDtype::U8, kNaN, {0, 0, 0}, {0, 0, 0}},
        {JvolDtype::I16, kNaN, {-32768, -32768, -32768}, {-32768, -32768, -32768}},
        {JvolDtype::F64, 0.1, {2557 * 0.1, -3 * 0.1, 7 * 0.1}, {2557 * 0.1f, -3 * 0.1f, 7 * 0.1f}},
        {JvolDtype::I32, 1e7, {2147483647, -3e7, 7e7}, {2147483648.0f, -3e7f, 7e7f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(jvol_dtype_name(c.dtype));
        auto v = decoding::decode_volume({&block, 1}, 0, -1, c.step, {3, 1, 1}, WaveletKind::Cdf97, 0, 60, c.dtype);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(std::vector<double>(v->block_data(), v->block_data() + 3), c.f64);
        // The float decoder takes no quality argument and must match the double decoder within
        // float precision.
        auto f = subbands::decode_volume_f32({&block, 1}, 0, -1, c.step, {3, 1, 1}, WaveletKind::Cdf97, 0, c.dtype);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(std::vector<float>(f->block_data(), f->block_data() + 3), c.f32);
    }
    // An infinite range denormalises to NaN or infinities, which the integer clamps then bound.
    auto inf = decoding::decode_volume({&block, 1}, 0, kInf, 0.1, {3, 1, 1}, WaveletKind::Cdf97, 0, 60, JvolDtype::U8);
    ASSERT_TRUE(inf.ok());
    // Whatever the infinite range produces, U8 clamping leaves only 0 or 255.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(inf->block_data()[i] == 0 || inf->block_data()[i] == 255);
}

// A constant codes as all-zero coefficients (a raw large constant grew past the quantiser's range or the largest
// double in the wavelet) and decodes to exactly itself in both precisions, at every quality.
TEST(JvolCodec, ConstantVolumesReadBackExactlyAtEveryQuality) {
    const double values[] = {0.0, -0.0, 1000.0, -1e9, 1e8, 1e20, 1e308, -1e308,
                             std::numeric_limits<double>::denorm_min(), 1.401298464324817e-45 /* least float */};
    // An axis size of 32 falls in the 25–48 band, hence four levels.
    const Shape3 shape{32, 32, 32};  // four levels: a raw 1000 grew past 2^31 steps at quality 255
    for (double value : values) {
        for (int q : {1, 60, 90, 255}) {
            SCOPED_TRACE(testing::Message() << value << " at quality " << q);
            const auto quality = static_cast<std::uint8_t>(q);
            auto out = encoding::encode_volume(make_volume(shape, std::vector<double>(32 * 32 * 32, value)), quality,
                                               JvolDtype::F32);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(out->levels, 4u);
            EXPECT_FALSE(out->diagnostics.problem().has_value()) << *out->diagnostics.problem();
            // min must keep the exact bits of the value, including the sign of −0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out->volume.min), std::bit_cast<std::uint64_t>(value));
            EXPECT_EQ(out->volume.range, 0.0);
            for (const auto& block : out->volume.blocks) {
                const auto coefficients = decode_rice_subband(block.data, block.num_values, block.rice_k);
                ASSERT_TRUE(coefficients.ok());
                EXPECT_EQ(*coefficients, std::vector<std::int32_t>(block.num_values, 0));
            }
            // Both decoders run. The double result must equal value bit for bit, and the float
            // result must equal value's conversion to float.
            auto back = decode(*out, shape, quality, JvolDtype::F64);
            auto back_f = subbands::decode_volume_f32(out->volume.blocks, out->volume.min, out->volume.range,
                                                      out->volume.step, shape, out->wavelet, out->levels,
                                                      JvolDtype::F64);
            ASSERT_TRUE(back.ok() && back_f.ok());
            for (std::size_t i = 0; i < back->size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(back->block_data()[i]), std::bit_cast<std::uint64_t>(value));
                ASSERT_EQ(std::bit_cast<std::uint32_t>(back_f->block_data()[i]),
                          std::bit_cast<std::uint32_t>(static_cast<float>(value)));
            }
        }
    }
}

TEST(JvolCodec, LossyRoundTripStaysWithinTheQuantiserBound) {
    // Zero levels: each sample is off by less than one step in normalised units.
    {
        const Shape3 shape{3, 3, 3};
        const auto input = smooth_volume(shape, 4, 1000.0);
        for (int q : {1, 30, 60, 100, 200}) {
            auto out = encoding::encode_volume(input, static_cast<std::uint8_t>(q), JvolDtype::F64);
            ASSERT_TRUE(out.ok());
            auto back = decode(*out, shape, static_cast<std::uint8_t>(q), JvolDtype::F64);
            ASSERT_TRUE(back.ok());
            // One quantiser step in sample units: normalisation spreads the range over 255 units,
            // so the unit is step × range / 255. The 1e-9 slack absorbs rounding.
            const double bound = out->volume.step * out->volume.range / 255.0 * (1 + 1e-9);
            for (std::size_t i = 0; i < input.size(); ++i) EXPECT_LE(std::fabs(back->block_data()[i] - input.block_data()[i]), bound);
        }
    }
    // Several levels: the dead-zone error of each coefficient is below one step; the synthesis spreads it,
    // so the bound is a few steps, and the error shrinks with the step.
    const Shape3 shape{40, 36, 33};
    const auto input = smooth_volume(shape, 5, 500.0);
    // Starting at infinity lets the first quality pass the decreasing check.
    double previous = kInf;
    for (int q : {30, 60, 90, 100, 150}) {
        SCOPED_TRACE(q);
        auto out = encoding::encode_volume(input, static_cast<std::uint8_t>(q), JvolDtype::F32);
        ASSERT_TRUE(out.ok());
        auto back = decode(*out, shape, static_cast<std::uint8_t>(q), JvolDtype::F32);
        auto back_f = subbands::decode_volume_f32(out->volume.blocks, out->volume.min, out->volume.range,
                                                  out->volume.step, shape, out->wavelet, out->levels, JvolDtype::F32);
        ASSERT_TRUE(back.ok());
        ASSERT_TRUE(back_f.ok());
        const double unit = out->volume.step * out->volume.range / 255.0;
        double worst = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            worst = std::max(worst, std::fabs(back->block_data()[i] - input.block_data()[i]));
            // The float and double decoders agree within 1e-4 of the range plus a thousandth of
            // one step.
            EXPECT_NEAR(back_f->block_data()[i], back->block_data()[i], 1e-4 * out->volume.range + 1e-3 * unit);
        }
        // The worst error must stay within four steps, and it must fall strictly as quality rises
        // through 30, 60, 90, 100 and 150.
        EXPECT_LE(worst, 4 * unit);
        EXPECT_LT(worst, previous);
        previous = worst;
    }
}

}  // namespace
}  // namespace quarn::jvol::codec
