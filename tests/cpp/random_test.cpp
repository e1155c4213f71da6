// random_test.cpp - the ChaCha kernels and the seeded generator against a reference written here from
// the published ChaCha and PCG32 definitions (RFC 8439's block function test vector checks it first).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "kernels/chacha.hpp"
#include "platform/entropy.hpp"
#include "transforms/random.hpp"

namespace quarn {
namespace {

// ---- Reference: RFC 8439 section 2.3 block function, any round count; PCG32 XSH RR ----

std::uint32_t rotl32(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void ref_quarter(std::uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl32(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl32(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl32(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl32(s[b], 7);
}

// The sixteen state words as the RFC lays them out: constants, key, then words 12-15 as given.
std::array<std::uint32_t, 16> ref_block(const std::array<std::uint32_t, 8>& key, std::uint32_t w12,
                                        std::uint32_t w13, std::uint32_t w14, std::uint32_t w15, int rounds) {
    std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = w12; in[13] = w13; in[14] = w14; in[15] = w15;
    std::array<std::uint32_t, 16> s = in;
    for (int r = 0; r < rounds; r += 2) {
        ref_quarter(s.data(), 0, 4, 8, 12);
        ref_quarter(s.data(), 1, 5, 9, 13);
        ref_quarter(s.data(), 2, 6, 10, 14);
        ref_quarter(s.data(), 3, 7, 11, 15);
        ref_quarter(s.data(), 0, 5, 10, 15);
        ref_quarter(s.data(), 1, 6, 11, 12);
        ref_quarter(s.data(), 2, 7, 8, 13);
        ref_quarter(s.data(), 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) s[i] += in[i];
    return s;
}

// PCG32 as published: the output is taken from the state before it advances. Starting it one step
// past the seed gives the expansion's "advance, then output" order.
struct RefPcg32 {
    std::uint64_t state;
    std::uint32_t next() {
        const std::uint64_t old = state;
        state = old * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const auto rot = static_cast<std::uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
};

std::array<std::uint32_t, 8> ref_key(std::uint64_t seed) {
    RefPcg32 pcg{seed * 6364136223846793005ULL + 11634580027462260723ULL};
    std::array<std::uint32_t, 8> key{};
    for (auto& k : key) k = pcg.next();
    return key;
}

// The first `words` keystream words of a seeded generator with `rounds` rounds (counter from 0, stream 0).
std::vector<std::uint32_t> ref_stream(const std::array<std::uint32_t, 8>& key, std::size_t words, int rounds) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t block = 0; out.size() < words; ++block) {
        const auto b = ref_block(key, static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32), 0, 0,
                                 rounds);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(words);
    return out;
}

// RFC 8439 2.3.2: key 00 01 .. 1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block count 1.
constexpr std::array<std::uint32_t, 8> kRfcKey{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                               0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
constexpr std::array<std::uint32_t, 16> kRfcBlock{
    0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
    0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};

TEST(ChaChaReference, MatchesRfc8439BlockVector) {
    EXPECT_EQ(ref_block(kRfcKey, 1, 0x09000000, 0x4a000000, 0, 20), kRfcBlock);
}

TEST(ChaChaKernels, EveryVariantMatchesRfc8439BlockVector) {
    // Words 12/13 are our 64-bit counter, 14/15 the stream: the RFC's nonce splits across them.
    const std::uint64_t counter = 0x0900000000000001ULL;
    for (const auto& variant : chacha_kernel_variants()) {
        SCOPED_TRACE(isa_name(variant.isa));
        const ChaChaKernels* k = variant.table;
        std::uint32_t out[64];
        k->blocks(kRfcKey.data(), counter, 0x4a000000, 10, 1, out);
        EXPECT_TRUE(std::equal(kRfcBlock.begin(), kRfcBlock.end(), out));
        // The next three blocks: consecutive counters.
        for (std::uint64_t b = 1; b < 4; ++b) {
            const std::uint64_t c = counter + b;
            const auto want = ref_block(kRfcKey, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32),
                                        0x4a000000, 0, 20);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out + 16 * b)) << "block " << b;
        }
    }
}

TEST(ChaChaKernels, VariantsMatchReferenceAcrossCountersStreamsAndRounds) {
    struct Case {
        std::uint64_t counter;
        std::uint64_t stream;
        unsigned double_rounds;
        std::size_t groups;  // of four blocks: odd counts leave the eight-block path a remainder
    };
    const Case cases[] = {
        {0, 0, 4, 1},                           // the transforms' generator
        {4, 0, 6, 2},                           // the loaders' generator, second refill
        {0xFFFFFFFFull - 5, 0, 4, 3},           // the low counter word carries into the high one
        {0xFFFFFFFFFFFFFFFAull, 7, 4, 3},       // the 64-bit counter wraps inside a batch
        {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 10, 5},
    };
    const auto key = ref_key(12345);
    for (const Case& c : cases) {
        for (const auto& variant : chacha_kernel_variants()) {
            SCOPED_TRACE(testing::Message() << isa_name(variant.isa) << " counter " << c.counter);
            const ChaChaKernels* k = variant.table;
            std::vector<std::uint32_t> out(64 * c.groups);
            k->blocks(key.data(), c.counter, c.stream, c.double_rounds, c.groups, out.data());
            for (std::uint64_t b = 0; b < 4 * c.groups; ++b) {
                const std::uint64_t ctr = c.counter + b;
                const auto want = ref_block(key, static_cast<std::uint32_t>(ctr), static_cast<std::uint32_t>(ctr >> 32),
                                            static_cast<std::uint32_t>(c.stream),
                                            static_cast<std::uint32_t>(c.stream >> 32),
                                            static_cast<int>(2 * c.double_rounds));
                EXPECT_TRUE(std::equal(want.begin(), want.end(), out.data() + 16 * b)) << "block " << b;
            }
        }
    }
}

// ---- The seeded generator ----

constexpr std::uint64_t kSeeds[] = {0, 1, 42, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};

TEST(SeedExpansion, MatchesPublishedPcg32) {
    for (std::uint64_t seed : kSeeds) EXPECT_EQ(expand_seed_pcg32(seed), ref_key(seed)) << seed;
    // Seed 0: the first word comes from state 11634580027462260723 (0xA17654E46FBE17F3).
    const std::uint64_t s = 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto rot = static_cast<unsigned>(s >> 59);
    EXPECT_EQ(expand_seed_pcg32(0)[0], (x >> rot) | (x << ((32 - rot) & 31)));
}

TEST(SeededRng, WordsAreTheEightRoundKeystreamAcrossRefills) {
    for (std::uint64_t seed : kSeeds) {
        SCOPED_TRACE(seed);
        const auto want = ref_stream(ref_key(seed), 64 * 3 + 5, 8);
        SeededRng rng = rng_from_seed(seed);
        EXPECT_EQ(rng.block_counter(), 0u);
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(rng.next_u32(), want[i]) << "word " << i;
        EXPECT_EQ(rng.block_counter(), 16u);  // four refills of four blocks
    }
}

TEST(SeededRng, FillGivesTheWordsOfSingleDraws) {
    // Starts at several buffer positions and lengths that cover part-buffers and whole multi-buffer runs.
    const auto want = ref_stream(ref_key(31), 2000, 8);
    for (std::size_t skip : {0u, 1u, 63u, 64u, 100u}) {
        for (std::size_t len : {0u, 5u, 64u, 128u, 700u}) {
            SeededRng rng = rng_from_seed(31);
            for (std::size_t i = 0; i < skip; ++i) rng.next_u32();
            std::vector<std::uint32_t> got(len);
            rng.fill(got);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(skip)))
                << skip << "+" << len;
            EXPECT_EQ(rng.next_u32(), want[skip + len]) << skip << "+" << len;
        }
    }
}

TEST(SeededRng, TwelveRoundGeneratorUsesTwelveRounds) {
    const auto key = ref_key(99);
    const auto want = ref_stream(key, 130, 12);
    ChaCha12Rng rng(expand_seed_pcg32(99));
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(rng.next_u32(), want[i]) << "word " << i;
}

TEST(SeededRng, SixtyFourBitDrawsStraddleARefill) {
    const auto w = ref_stream(ref_key(7), 200, 8);
    const auto pair = [&](std::size_t i) { return std::uint64_t{w[i]} | std::uint64_t{w[i + 1]} << 32; };
    SeededRng rng = rng_from_seed(7);
    EXPECT_EQ(rng.next_u64(), pair(0));  // from an empty buffer: words 0 and 1
    for (int i = 2; i < 63; ++i) rng.next_u32();
    EXPECT_EQ(rng.next_u64(), pair(63));  // low half word 63, high half the new buffer's word 0
    EXPECT_EQ(rng.block_counter(), 8u);
    EXPECT_EQ(rng.next_u32(), w[65]);  // the index was left at 1
    for (int i = 66; i < 128; ++i) rng.next_u32();
    EXPECT_EQ(rng.next_u64(), pair(128));  // index 64: refill, then words 0 and 1
}

TEST(SeededRng, SameSeedSameSequenceDifferentSeedDifferent) {
    SeededRng a = rng_from_seed(5), b = rng_from_seed(5), c = rng_from_seed(6);
    bool differs = false;
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t wa = a.next_u32();
        EXPECT_EQ(wa, b.next_u32());
        differs |= wa != c.next_u32();
    }
    EXPECT_TRUE(differs);
}

TEST(SeededRng, UnitFloatIsTheTop24Bits) {
    const auto w = ref_stream(ref_key(11), 500, 8);
    SeededRng rng = rng_from_seed(11);
    for (std::uint32_t word : w) {
        const float u = rng.unit_f32();
        EXPECT_EQ(static_cast<double>(u), std::ldexp(static_cast<double>(word >> 8), -24));
        EXPECT_LT(u, 1.0f);
    }
    // p = 0.5 exactly: true for the words whose top 24 bits are below 2^23.
    SeededRng half = rng_from_seed(11);
    for (std::uint32_t word : w) EXPECT_EQ(half.chance(0.5f), (word >> 8) < (1u << 23));
    SeededRng edges = rng_from_seed(12);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(edges.chance(0.0f));
        EXPECT_TRUE(edges.chance(1.0f));
    }
}

TEST(SeededRng, IndexBelowPowerOfTwoTakesTheTopBits) {
    // With r = 2^k the zone is 2^63 - 1: v * r keeps its low 64 bits (v << k) when bit 63 - k of v is
    // clear, and the result is then v >> (64 - k); otherwise v is drawn again.
    const auto w = ref_stream(ref_key(3), 400, 8);
    for (unsigned k : {1u, 2u, 17u, 63u}) {
        SCOPED_TRACE(k);
        SeededRng rng = rng_from_seed(3);
        std::size_t i = 0;
        for (int draw = 0; draw < 60; ++draw) {
            std::uint64_t v;
            do {
                v = std::uint64_t{w[i]} | std::uint64_t{w[i + 1]} << 32;
                i += 2;
            } while ((v >> (63 - k)) & 1);
            ASSERT_EQ(rng.index_below(std::uint64_t{1} << k), v >> (64 - k)) << "draw " << draw;
        }
    }
}

TEST(SeededRng, IndexBelowOneRedrawsWhileTheTopBitIsSet) {
    const auto w = ref_stream(ref_key(21), 400, 8);
    SeededRng rng = rng_from_seed(21);
    std::size_t i = 0;
    for (int draw = 0; draw < 50; ++draw) {
        EXPECT_EQ(rng.index_below(1), 0u);
        while (w[i + 1] >> 31) i += 2;  // rejected: value above the zone 2^63 - 1
        i += 2;
    }
    // The generator consumed exactly the values the rule rejects plus one accepted per draw.
    EXPECT_EQ(rng.next_u32(), w[i]);
}

TEST(SeededRng, IndexBelowStaysInRangeAndCoversIt) {
    struct Case {
        std::uint64_t r;
    };
    const Case cases[] = {{3}, {7}, {100}, {(std::uint64_t{1} << 63) + 1}, {0xFFFFFFFFFFFFFFFFull}};
    for (const Case& c : cases) {
        SeededRng rng = rng_from_seed(c.r);
        std::uint64_t lo = c.r, hi = 0;
        for (int i = 0; i < 2000; ++i) {
            const std::uint64_t v = rng.index_below(c.r);
            ASSERT_LT(v, c.r);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (c.r <= 100) {
            EXPECT_EQ(lo, 0u);
            EXPECT_EQ(hi, c.r - 1);
        }
    }
}

TEST(SeededRng, UniformClosedStaysInsideItsRange) {
    struct Case {
        float lo, hi;
    };
    const Case cases[] = {{-0.1f, 0.1f}, {0.7f, 1.5f}, {0.9f, 1.1f}, {1.0f, std::nextafter(1.0f, 2.0f)},
                          {-1e30f, 1e30f}, {0.0f, 1e-40f}, {-5.0f, -4.0f}};
    for (const Case& c : cases) {
        SeededRng rng = rng_from_seed(77);
        float lo = c.hi, hi = c.lo;
        for (int i = 0; i < 20000; ++i) {
            const float v = rng.uniform_f32_closed(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_LE(lo, c.lo + (c.hi - c.lo) * 0.01f);
        EXPECT_GE(hi, c.hi - (c.hi - c.lo) * 0.01f);
    }
}

TEST(SeededRng, UniformClosedOfAPointConsumesOneWord) {
    const auto w = ref_stream(ref_key(8), 3, 8);
    SeededRng rng = rng_from_seed(8);
    EXPECT_EQ(rng.uniform_f32_closed(0.25f, 0.25f), 0.25f);
    EXPECT_EQ(rng.next_u32(), w[1]);
}

TEST(SeededRng, UniformClosedIsTheMantissaFormula) {
    // Ranges of width 1 - 2^-23 have scale exactly 1, so the draw is (w >> 9) * 2^-23 + lo, exact.
    const float width = std::bit_cast<float>(0x3F7FFFFEu);
    for (float lo : {0.0f, -1.0f}) {
        const auto w = ref_stream(ref_key(13), 100, 8);
        SeededRng rng = rng_from_seed(13);
        for (std::uint32_t word : w) {
            const double want = std::ldexp(static_cast<double>(word >> 9), -23) + lo;
            EXPECT_EQ(static_cast<double>(rng.uniform_f32_closed(lo, lo + width)), want);
        }
    }
}

// ---- Unseeded generators ----

Status failing_source(std::span<std::uint8_t>) { return Error::io_errno(EIO); }

TEST(UnseededRng, EntropyKeysDifferAndFailuresAreIoErrors) {
    auto a = rng_from_seed(std::nullopt);
    auto b = rng_from_seed(std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok());
    bool differs = false;
    for (int i = 0; i < 8; ++i) differs |= a->next_u32() != b->next_u32();
    EXPECT_TRUE(differs);

    auto seeded = rng_from_seed(std::optional<std::uint64_t>(42));
    ASSERT_TRUE(seeded.ok());
    EXPECT_EQ(seeded->next_u32(), rng_from_seed(42).next_u32());

    override_entropy_source_for_testing(failing_source);
    const auto failed = rng_from_seed(std::nullopt);
    // A fresh thread has no thread generator yet, so it must ask the (failing) source.
    Result<std::uint64_t> thread_draw = std::uint64_t{0};
    std::thread([&] { thread_draw = thread_rng_next_u64(); }).join();
    override_entropy_source_for_testing(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    ASSERT_FALSE(thread_draw.ok());
    EXPECT_EQ(thread_draw.error().kind(), ErrorKind::Io);
    EXPECT_NE(thread_draw.error().display().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace quarn
