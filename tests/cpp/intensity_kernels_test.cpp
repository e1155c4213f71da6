// intensity_kernels_test.cpp - float32 reductions and maps and the clamp loops: every variant vs scalar, whole-array results vs references.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kernel_harness.hpp"
#include "kernels/float32_vector.hpp"
#include "kernels/intensity.hpp"
#include "platform/threads/call_width.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using testing::for_each_variant_against_scalar;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Sums must agree bit for bit, except that a NaN sum's sign and payload are whichever NaN the
// additions met first in the compiler's operand order (the transforms refuse NaN sums anyway).
bool same_sum(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// Random floats with the awkward values mixed in: NaN, both infinities, both zeros, subnormals.
std::vector<float> awkward_floats(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> spread(-1000.0f, 1000.0f);
    const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-42f, -1e-42f, 3.4e38f};
    std::vector<float> v(n);
    for (auto& x : v) x = rng() % 16 == 0 ? specials[rng() % 8] : spread(rng);
    return v;
}

std::vector<float> plain_floats(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> spread(-50.0f, 150.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = spread(rng);
    return v;
}

// Random bit patterns: every value of the integer types, NaN patterns among the float ones.
template <class T>
std::vector<T> random_elements(std::size_t n, std::uint32_t seed) {
    const std::vector<std::uint8_t> bytes = testing::random_bytes(n * sizeof(T), seed);
    std::vector<T> v(n);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

// ---- every variant against the scalar table, bit for bit ----

const std::size_t kCounts[] = {1, 2, 7, 8, 9, 15, 16, 17, 64, 1000, 1003};
const std::size_t kStarts[] = {0, 1, 3};  // unaligned starts

TEST(IntensityKernels, Float32VariantsMatchScalar) {
    // Three mixes: random values with rare specials; a quarter NaN (a NaN right after a lane's extreme
    // must not erase it); and only +0, -0, 1 and NaN (which zero a minimum reports depends on order).
    std::vector<std::vector<float>> mixes = {awkward_floats(1024 + 8, 1), plain_floats(1024 + 8, 2),
                                             std::vector<float>(1024 + 8)};
    std::mt19937 rng(3);
    for (auto& x : mixes[1])
        if (rng() % 4 == 0) x = kNaN;
    mixes[1][0] = kNaN;  // a NaN first value must not hide the others
    const float zeros[] = {0.0f, -0.0f, 1.0f, kNaN};
    for (auto& x : mixes[2]) x = zeros[rng() % 4];
    for (const std::vector<float>& data : mixes) {
        for_each_variant_against_scalar(intensity_kernel_variants(), [&](const IntensityKernels& scalar,
                                                                         const IntensityKernels& k) {
            for (std::size_t start : kStarts)
                for (std::size_t n : kCounts) {
                    SCOPED_TRACE(::testing::Message() << "start " << start << " n " << n);
                    const float* x = data.data() + start;
                    const SumAndSumSq s0 = scalar.sum_and_sum_sq_f32(x, n), s1 = k.sum_and_sum_sq_f32(x, n);
                    EXPECT_TRUE(same_sum(s0.sum, s1.sum)) << s0.sum << " " << s1.sum;
                    EXPECT_TRUE(same_sum(s0.sum_sq, s1.sum_sq)) << s0.sum_sq << " " << s1.sum_sq;
                    const MinMaxF32 m0 = scalar.min_max_f32(x, n), m1 = k.min_max_f32(x, n);
                    EXPECT_EQ(bits(m0.min), bits(m1.min));
                    EXPECT_EQ(bits(m0.max), bits(m1.max));
                    std::vector<float> want(n), got(n);
                    scalar.scale_shift_f32(x, want.data(), n, -0.37f, 11.5f);
                    k.scale_shift_f32(x, got.data(), n, -0.37f, 11.5f);
                    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * 4)) << "scale_shift";
                    for (const auto& [scale, shift] : {std::pair{1.0f, 0.0f}, std::pair{0.5f, -3.0f}}) {
                        scalar.scale_shift_clamp_f32(x, want.data(), n, scale, shift, -100.0f, 250.0f);
                        k.scale_shift_clamp_f32(x, got.data(), n, scale, shift, -100.0f, 250.0f);
                        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * 4)) << "scale_shift_clamp";
                    }
                }
        });
    }
}

TEST(IntensityKernels, SquaredDeviationChunksMatchScalar) {
    // Chunk sizes a multiple of four (the interleaved paths) and not; runs of whole chunks beyond the
    // widest interleave, and a short last chunk.
    const std::vector<float> data = awkward_floats(9 * 64 + 40, 4);
    for_each_variant_against_scalar(intensity_kernel_variants(), [&](const IntensityKernels& scalar,
                                                                     const IntensityKernels& k) {
        for (std::size_t chunk : {64u, 6u, 1u})
            for (std::size_t n : {std::size_t{0}, std::size_t{5}, 4 * chunk, 8 * chunk, 9 * chunk + 3}) {
                if (n > data.size()) continue;
                const std::size_t chunks = (n + chunk - 1) / chunk;
                std::vector<double> want(chunks), got(chunks);
                scalar.sum_sq_dev_f32_chunks(data.data(), n, -1.5, chunk, want.data());
                k.sum_sq_dev_f32_chunks(data.data(), n, -1.5, chunk, got.data());
                for (std::size_t c = 0; c < chunks; ++c)
                    ASSERT_TRUE(same_sum(want[c], got[c])) << "chunk " << chunk << " n " << n << " #" << c;
            }
    });
}

// Every count of whole chunks a vector kernel splits into lane groups (0 to 9: none, a narrower group, a
// full one and a full one with more after it), each with a short last chunk of every length that ends a
// lane's run differently (none, fewer than four, four, one past four, one short of whole), at the
// production chunk and at one that is not a multiple of four. Finite values around a mean that is no
// float, so each chunk's sum depends on the order of its additions (checked below); each run is a copy of
// exactly its length, so a read past it fails under ASan.
TEST(IntensityKernels, SquaredDeviationChunksMatchScalarAtEveryChunkCount) {
    const double mean = 100.1234567891;
    for (const std::size_t chunk : {kSumSqDevChunk, std::size_t{10}}) {
        const std::vector<float> data = plain_floats(10 * chunk + 1, 12);
        const std::size_t lasts[] = {0, 1, 3, 4, 5, chunk - 1};
        std::size_t order_sensitive = 0, chunk_sums = 0;
        for_each_variant_against_scalar(intensity_kernel_variants(), [&](const IntensityKernels& scalar,
                                                                         const IntensityKernels& k) {
            for (std::size_t whole = 0; whole <= 9; ++whole)
                for (const std::size_t last : lasts) {
                    const std::size_t n = whole * chunk + last, chunks = whole + (last != 0 ? 1 : 0);
                    const std::vector<float> x(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
                    std::vector<double> want(chunks + 1, -1.0), got(chunks + 1, -1.0);
                    scalar.sum_sq_dev_f32_chunks(x.data(), n, mean, chunk, want.data());
                    k.sum_sq_dev_f32_chunks(x.data(), n, mean, chunk, got.data());
                    for (std::size_t c = 0; c <= chunks; ++c)
                        ASSERT_EQ(bits(want[c]), bits(got[c]))
                            << "chunk " << chunk << " whole " << whole << " last " << last << " #" << c;
                    // The same squares added from the end: the data tells orders apart if most sums differ.
                    for (std::size_t c = 0; c < chunks; ++c, ++chunk_sums) {
                        double backwards = 0.0;
                        for (std::size_t i = std::min(n, (c + 1) * chunk); i-- > c * chunk;) {
                            const double d = static_cast<double>(x[i]) - mean;
                            backwards += d * d;
                        }
                        order_sensitive += bits(backwards) != bits(want[c]) ? 1 : 0;
                    }
                }
        });
        // Sums of ten values may well come out alike in either order; those of thousands do not.
        if (chunk == kSumSqDevChunk) {
            EXPECT_GT(order_sensitive, chunk_sums * 9 / 10);
        }
    }
}

// Each clamp loop of every variant against the scalar one, over random bit patterns (NaN patterns
// included for the float types).
template <class Bits>
void check_clamp_variants(void (*IntensityKernels::*entry)(const Bits*, Bits*, std::size_t, Bits, Bits), Bits lo,
                          Bits hi, const std::vector<Bits>& data = random_elements<Bits>(1024 + 8, 7)) {
    for_each_variant_against_scalar(intensity_kernel_variants(), [&](const IntensityKernels& scalar,
                                                                     const IntensityKernels& k) {
        for (std::size_t start : kStarts)
            for (std::size_t n : kCounts) {
                std::vector<Bits> want(n), got(n);
                (scalar.*entry)(data.data() + start, want.data(), n, lo, hi);
                (k.*entry)(data.data() + start, got.data(), n, lo, hi);
                ASSERT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(Bits))) << "n " << n;
            }
    });
}

TEST(IntensityKernels, ClampVariantsMatchScalar) {
    // Integer bounds around the middle of each range, so both bounds bite on random data.
    check_clamp_variants<std::uint8_t>(&IntensityKernels::clamp_u8, 60, 200);
    check_clamp_variants<std::int8_t>(&IntensityKernels::clamp_i8, -70, 50);
    check_clamp_variants<std::int16_t>(&IntensityKernels::clamp_i16, -9000, 12000);
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_u16, 9000, 50000);
    check_clamp_variants<std::int32_t>(&IntensityKernels::clamp_i32, -1 << 29, 1 << 30);
    check_clamp_variants<std::uint32_t>(&IntensityKernels::clamp_u32, 1u << 29, 3u << 30);
    check_clamp_variants<std::int64_t>(&IntensityKernels::clamp_i64, -(1ll << 61), 1ll << 62);
    check_clamp_variants<std::uint64_t>(&IntensityKernels::clamp_u64, 1ull << 61, 3ull << 62);
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_f16, 0xB800, 0x4900);   // -0.5, 10
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_bf16, 0xBF00, 0x4120);  // -0.5, 10
    check_clamp_variants<double>(&IntensityKernels::clamp_f64, -1e100, 1e-100);
    // Elements equal to the bounds, zeros of both signs against zero bounds, NaN: which one is written
    // (the element or the bound) shows in the sign of a zero.
    std::mt19937 rng(5);
    const double mix[] = {0.0, -0.0, 1.0, -1.0, 2.0, std::nan("")};
    std::vector<double> edges(1024 + 8);
    for (double& v : edges) v = mix[rng() % 6];
    check_clamp_variants<double>(&IntensityKernels::clamp_f64, 0.0, 1.0, edges);
    check_clamp_variants<double>(&IntensityKernels::clamp_f64, -0.0, 0.0, edges);
    // The same for half and bfloat16 patterns: -0, +0, 1, -1, the largest finite magnitude, infinities, NaN.
    const std::uint16_t half_mix[] = {0x8000, 0x0000, 0x3C00, 0xBC00, 0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0xFC01};
    std::vector<std::uint16_t> half_edges(1024 + 8);
    for (std::uint16_t& v : half_edges) v = half_mix[rng() % 9];
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_f16, 0x8000, 0x0000, half_edges);  // -0, +0
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_f16, 0xBC00, 0x7BFF, half_edges);  // -1, max
    check_clamp_variants<std::uint16_t>(&IntensityKernels::clamp_bf16, 0x0000, 0x8000, half_edges);  // +0, -0
}

// ---- the clamp rule itself, against plain comparisons written here ----

TEST(IntensityKernels, HalfAndBfloat16ClampCompareValuesAndCopyNaN) {
    // Half patterns: -2, -0, +0, 0.5, 1, 3, +inf, -inf, a NaN with payload, a negative NaN.
    const std::uint16_t half[] = {0xC000, 0x8000, 0x0000, 0x3800, 0x3C00, 0x4200, 0x7C00, 0xFC00, 0x7C01, 0xFE00};
    // Bounds -0 and 1: -2 -> -0 (lo as given), both zeros keep their sign, 3 and +inf -> 1, -inf -> -0.
    const std::uint16_t want_half[] = {0x8000, 0x8000, 0x0000, 0x3800, 0x3C00, 0x3C00, 0x3C00, 0x8000, 0x7C01, 0xFE00};
    // bfloat16 patterns of the same values.
    const std::uint16_t bf[] = {0xC000, 0x8000, 0x0000, 0x3F00, 0x3F80, 0x4040, 0x7F80, 0xFF80, 0x7F81, 0xFFC0};
    const std::uint16_t want_bf[] = {0x8000, 0x8000, 0x0000, 0x3F00, 0x3F80, 0x3F80, 0x3F80, 0x8000, 0x7F81, 0xFFC0};
    for (const KernelVariant<IntensityKernels>& k : intensity_kernel_variants()) {
        SCOPED_TRACE(isa_name(k.isa));
        std::uint16_t out[10];
        k.table->clamp_f16(half, out, 10, 0x8000, 0x3C00);
        EXPECT_TRUE(std::equal(out, out + 10, want_half));
        k.table->clamp_bf16(bf, out, 10, 0x8000, 0x3F80);
        EXPECT_TRUE(std::equal(out, out + 10, want_bf));
    }
}

// ---- whole arrays: references, empty arrays, chunk edges ----

TEST(Float32Vector, IntegerValuedSumsAreExactAcrossChunks) {
    // Integer values whose sums stay below 2^53 add exactly in any grouping: the reference is the
    // integer sum. Lengths straddle the 16384-value chunks and leave odd tails.
    for (std::size_t n : {std::size_t{1}, std::size_t{9}, kSumChunk - 1, kSumChunk + 1, 3 * kSumChunk + 5}) {
        std::mt19937 rng(static_cast<std::uint32_t>(n));
        std::vector<float> v(n);
        long long sum = 0, sum_sq = 0;
        for (auto& x : v) {
            const int k = static_cast<int>(rng() % 200001) - 100000;  // beyond 2^24 once summed
            x = static_cast<float>(k);
            sum += k;
            sum_sq += static_cast<long long>(k) * k;
        }
        const SumAndSumSq s = simd_sum_and_sum_sq_f32(v).value();
        EXPECT_EQ(s.sum, static_cast<double>(sum)) << n;
        EXPECT_EQ(s.sum_sq, static_cast<double>(sum_sq)) << n;
    }
}

TEST(Float32Vector, SquaredDeviationsMatchLongDoubleReference) {
    for (std::size_t n : {std::size_t{3}, kSumSqDevChunk + 1, 5 * kSumSqDevChunk + 77}) {
        const std::vector<float> v = plain_floats(n, 11);
        long double mean = 0;
        for (float x : v) mean += x;
        mean /= static_cast<long double>(n);
        long double ref = 0;
        for (float x : v) ref += (x - mean) * (x - mean);
        const double got = z_normalize_sum_sq_dev_f32_chunks(v, static_cast<double>(mean)).value();
        EXPECT_NEAR(got, static_cast<double>(ref), 1e-12 * static_cast<double>(ref)) << n;
    }
}

// The driver over whole arrays around the pieces' edges: the chunk sums of the scalar kernel, added in
// chunk order, for any thread count.
TEST(Float32Vector, SquaredDeviationsAreTheScalarChunkSumsInOrder) {
    const std::size_t piece = 8 * kSumSqDevChunk;
    const std::vector<float> data = plain_floats(2 * piece + kSumSqDevChunk, 13);
    const double mean = 99.87654321;
    for (const std::size_t n : {kSumSqDevChunk - 1, piece - 1, piece + 1, piece + 7 * kSumSqDevChunk + 2560,
                                2 * piece + kSumSqDevChunk - 1}) {
        const std::span<const float> x(data.data(), n);
        std::vector<double> sums((n + kSumSqDevChunk - 1) / kSumSqDevChunk);
        kIntensityScalar.sum_sq_dev_f32_chunks(x.data(), n, mean, kSumSqDevChunk, sums.data());
        double want = 0.0;
        for (double s : sums) want += s;
        for (const unsigned threads : {1u, 8u}) {
            const double got =
                with_thread_limit(threads, [&] { return z_normalize_sum_sq_dev_f32_chunks(x, mean).value(); });
            EXPECT_EQ(bits(want), bits(got)) << "n " << n << ", " << threads << " threads";
        }
    }
}

TEST(Float32Vector, MinMaxIgnoresNaNAndReportsInfinities) {
    struct Case {
        const char* name;
        std::vector<float> values;
        float min, max;
    };
    std::vector<float> nan_first(kMinMaxChunk + 20, 2.0f);
    nan_first[0] = kNaN;                  // first value of chunk 0
    nan_first[kMinMaxChunk] = kNaN;       // first value of chunk 1
    nan_first[kMinMaxChunk + 19] = -7.0f;  // in the one-by-one tail
    nan_first[100] = 9.0f;
    const Case cases[] = {
        {"empty", {}, kInf, -kInf},
        {"only NaN", std::vector<float>(kMinMaxChunk + 3, kNaN), kInf, -kInf},
        {"infinities", {1.0f, -kInf, 3.0f, kInf, kNaN}, -kInf, kInf},
        {"NaN at chunk starts", nan_first, -7.0f, 9.0f},
        {"one value", {-0.5f}, -0.5f, -0.5f},
    };
    for (const Case& c : cases) {
        const MinMaxF32 m = simd_min_max_f32(c.values).value();
        EXPECT_EQ(m.min, c.min) << c.name;
        EXPECT_EQ(m.max, c.max) << c.name;
    }
}

TEST(Float32Vector, EmptyArraysGiveIdentities) {
    const std::span<const float> none;
    const SumAndSumSq s = simd_sum_and_sum_sq_f32(none).value();
    EXPECT_EQ(s.sum, 0.0);
    EXPECT_EQ(s.sum_sq, 0.0);
    EXPECT_EQ(z_normalize_sum_sq_dev_f32_chunks(none, 1.0).value(), 0.0);
    EXPECT_TRUE(simd_scale_shift_f32(none, {}, 2.0f, 1.0f).ok());
}

TEST(Float32Vector, MapsMatchTheElementRuleAtEveryPosition) {
    // 8193 values: a full 8192-value chunk, then one value done on its own.
    std::vector<float> v = awkward_floats(kMapChunk + 1, 3);
    v[kMapChunk] = -0.0f;
    v[kMapChunk - 1] = kNaN;
    v[5] = kInf;
    v[6] = -kInf;
    std::vector<float> out(v.size());
    ASSERT_TRUE(simd_scale_shift_f32(v, out, 0.75f, -2.5f).ok());
    for (std::size_t i = 0; i < v.size(); ++i) {
        volatile float product = v[i] * 0.75f;  // rounded before the add
        const float want = product + -2.5f;
        ASSERT_EQ(bits(out[i]), bits(want)) << i;
    }
    ASSERT_TRUE(simd_scale_shift_clamp_f32(v, out, 1.0f, 0.0f, -10.0f, 10.0f).ok());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) {
            ASSERT_TRUE(std::isnan(out[i])) << i;
            continue;
        }
        const float y = v[i] + 0.0f;  // -0 becomes +0
        ASSERT_EQ(bits(out[i]), bits(std::min(10.0f, std::max(-10.0f, y)))) << i;
    }
    EXPECT_EQ(out[5], 10.0f);
    EXPECT_EQ(out[6], -10.0f);
    EXPECT_EQ(bits(out[kMapChunk]), bits(0.0f));
}

TEST(Float32Vector, ResultsDoNotDependOnThreadCount) {
    const std::vector<float> v = plain_floats(40 * kSumChunk + 13, 5);
    const auto run = [&] {
        const SumAndSumSq s = simd_sum_and_sum_sq_f32(v).value();
        const double dev = z_normalize_sum_sq_dev_f32_chunks(v, s.sum / v.size()).value();
        const MinMaxF32 m = simd_min_max_f32(v).value();
        return std::vector<std::uint64_t>{bits(s.sum), bits(s.sum_sq), bits(dev), bits(m.min), bits(m.max)};
    };
    const auto one = with_thread_limit(1, run);
    const auto eight = with_thread_limit(8, run);
    EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace quarn
