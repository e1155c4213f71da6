// intensity_test.cpp - z-normalisation, rescaling and clamping of images against long-double references and worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "kernels/half.hpp"
#include "kernels/select.hpp"
#include "nifti/image/image.hpp"
#include "platform/cpu.hpp"
#include "platform/threads/call_width.hpp"
#include "transforms/intensity.hpp"
#include "transforms/intensity_passes.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace ti = transforms::intensity;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
NiftiImage image_of(const std::vector<T>& values, double slope = 1.0, double inter = 0.0) {
    const Shape shape = {static_cast<std::uint64_t>(values.size())};
    NiftiImage img = NiftiImage::from_array(TypedArray(NdArray<T>::from_values_column_major(values, shape).value()));
    img.header.scl_slope = slope;
    img.header.scl_inter = inter;
    return img;
}

// The result's values in column-major index order as doubles (NaN kept).
std::vector<double> values_of(const NiftiImage& img) {
    std::vector<double> out;
    img.data.owned()->visit([&](const auto& a) {
        using T = typename std::decay_t<decltype(a)>::value_type;
        for (const T& v : a.to_vector_column_major()) {
            if constexpr (std::is_same_v<T, Float16>) out.push_back(ref_f16_to_f32(v.bits));
            else if constexpr (std::is_same_v<T, BFloat16>) out.push_back(ref_bf16_to_f32(v.bits));
            else out.push_back(static_cast<double>(v));
        }
    });
    return out;
}

// Bit patterns of a float result in column-major order, for exact comparisons.
std::vector<std::uint64_t> bits_of(const NiftiImage& img) {
    std::vector<std::uint64_t> out;
    img.data.owned()->visit([&](const auto& a) {
        for (const auto& v : a.to_vector_column_major()) {
            std::uint64_t b = 0;
            std::memcpy(&b, &v, sizeof v);
            out.push_back(b);
        }
    });
    return out;
}

template <class T>
std::vector<T> random_values(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<T> v(n);
    for (auto& x : v) {
        if constexpr (std::is_same_v<T, Float16>) {
            x = Float16{f32_to_f16_software(static_cast<float>(rng() % 20000) / 16.0f - 300.0f)};
        } else if constexpr (std::is_same_v<T, BFloat16>) {
            x = BFloat16{f32_to_bf16(static_cast<float>(rng() % 20000) / 16.0f - 300.0f)};
        } else if constexpr (std::is_floating_point_v<T>) {
            x = static_cast<T>(static_cast<double>(rng() % 2000001) / 1000.0 - 700.0);
        } else {
            const std::uint64_t r = rng();
            std::memcpy(&x, &r, sizeof(T));  // the whole range, sign included
        }
    }
    return v;
}

// Stored values as long doubles: integers exactly, the float types widened exactly.
template <class T>
std::vector<long double> exact_values(const std::vector<T>& v) {
    std::vector<long double> out;
    for (const T& x : v) {
        if constexpr (std::is_same_v<T, Float16>) out.push_back(ref_f16_to_f32(x.bits));
        else if constexpr (std::is_same_v<T, BFloat16>) out.push_back(ref_bf16_to_f32(x.bits));
        else out.push_back(static_cast<long double>(x));
    }
    return out;
}

std::vector<long double> reference_z(const std::vector<long double>& v) {
    long double mean = 0, var = 0;
    for (long double x : v) mean += x;
    mean /= v.size();
    for (long double x : v) var += (x - mean) * (x - mean);
    var /= v.size();
    const long double inv = var > 0 ? 1 / std::sqrt(var) : 1;
    std::vector<long double> out;
    for (long double x : v) out.push_back((x - mean) * inv);
    return out;
}

std::vector<long double> reference_rescale(const std::vector<long double>& v, long double lo, long double hi) {
    long double mn = v[0], mx = v[0];
    for (long double x : v) mn = std::min(mn, x), mx = std::max(mx, x);
    const long double range = mx - mn == 0 ? 1 : mx - mn;
    std::vector<long double> out;
    for (long double x : v) out.push_back((x - mn) / range * (hi - lo) + lo);
    return out;
}

void expect_close(const std::vector<double>& got, const std::vector<long double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], static_cast<double>(want[i]), tolerance) << "voxel " << i;
}

// ---- every element type against the long-double references ----

template <class T>
class IntensityByType : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::uint8_t, std::int8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                      std::int64_t, std::uint64_t, Float16, BFloat16, float, double>;
TYPED_TEST_SUITE(IntensityByType, ElementTypes);

TYPED_TEST(IntensityByType, ZNormalizeAndRescaleMatchReferenceAndSetHeader) {
    using T = TypeParam;
    constexpr bool f64 = std::is_same_v<T, double>;
    // Enough voxels for several chunks of every pass, and an odd tail.
    const std::vector<T> values = random_values<T>(3 * 16384 + 13, 9);
    NiftiImage img = image_of(values);
    img.header.descrip = "kept";
    img.header.pixdim[1] = 0.5;
    const std::vector<long double> exact = exact_values(values);
    // float32 results carry one or two roundings of values a few units large.
    const double tolerance = f64 ? 1e-12 : 2e-6;

    const NiftiImage z = ti::z_normalize(img).value();
    EXPECT_EQ(z.header.datatype, f64 ? DataType::F64 : DataType::F32);
    EXPECT_EQ(z.header.scl_slope, 1.0);
    EXPECT_EQ(z.header.scl_inter, 0.0);
    EXPECT_EQ(z.header.descrip, "kept");
    EXPECT_EQ(z.header.affine(), img.header.affine());
    EXPECT_EQ(z.shape, img.shape);
    expect_close(values_of(z), reference_z(exact), tolerance);

    const NiftiImage r = ti::rescale_intensity(img, -1.0, 3.0).value();
    EXPECT_EQ(r.header.datatype, f64 ? DataType::F64 : DataType::F32);
    expect_close(values_of(r), reference_rescale(exact, -1.0L, 3.0L), 4 * tolerance);

    // Clamping keeps the element type and the header as they are.
    const NiftiImage c = ti::clamp(img, -5.0, 100.0).value();
    EXPECT_EQ(c.header, img.header);
    EXPECT_EQ(c.data.owned()->element_type(), element_type_of<T>);
}

TYPED_TEST(IntensityByType, ResultsAreTheSameForOneAndEightThreads) {
    using T = TypeParam;
    const NiftiImage img = image_of(random_values<T>(200 * 1024 + 5, 4));
    const auto run = [&] {
        return std::vector{bits_of(ti::z_normalize(img).value()), bits_of(ti::rescale_intensity(img, 0.0, 1.0).value())};
    };
    EXPECT_EQ(with_thread_limit(1, run), with_thread_limit(8, run));
}

// ---- z-normalisation ----

TEST(ZNormalize, WorkedExamples) {
    struct Case {
        const char* name;
        NiftiImage image;
        std::vector<double> want;
    };
    Case cases[] = {
        // Variance 0: inv_std 1 and every output x - mean = 0.
        {"constant u16", image_of<std::uint16_t>({7, 7, 7, 7}), {0, 0, 0, 0}},
        // -128 enters as -128.0: mean -0.5, spread 127.5.
        {"i8 extremes", image_of<std::int8_t>({-128, 127}), {-1, 1}},
        {"f64 stays f64", image_of<double>({1, 3}), {-1, 1}},
        {"f32", image_of<float>({2, 4, 6, 8}), {-1.3416407864998738, -0.4472135954999579, 0.4472135954999579,
                                                1.3416407864998738}},
    };
    for (Case& c : cases) {
        const std::vector<double> got = values_of(ti::z_normalize(c.image).value());
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.name << " " << i;
    }
}

TEST(ZNormalize, NonFiniteStatisticsAreRefused) {
    struct Case {
        const char* name;
        NiftiImage image;
    };
    Case cases[] = {
        {"f32 NaN", image_of<float>({1.0f, std::nanf(""), 2.0f})},
        {"f32 +inf", image_of<float>({1.0f, INFINITY})},
        {"f64 -inf", image_of<double>({-kInf, 0.0})},
        {"f16 NaN", image_of<Float16>({Float16{0x3C00}, Float16{0x7E00}})},
        {"bf16 inf", image_of<BFloat16>({BFloat16{0x7F80}})},
        {"f64 sum overflows", image_of<double>({1e308, 1e308})},
        {"no voxels", image_of<std::int16_t>({})},
    };
    for (Case& c : cases) {
        const auto r = ti::z_normalize(c.image);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::ConfigurationError) << c.name;
        EXPECT_EQ(r.error().detail(), "z-normalization statistics are not finite (input contains NaN or infinity)");
    }
}

TEST(ZNormalize, Float32SpreadBelowSinglePrecisionGivesNaN) {
    // A positive variance whose square root is 0 or subnormal in float32 makes inv_std = 1/s infinite;
    // the single-precision rule then yields x * inf + offset, which is NaN for every voxel here.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<std::vector<float>> near_constant = {
        {0, 0, 0, 0, 0, 0, 0, tiny},       // sqrt(var) rounds to 0 in float32
        {1e-39f, 1e-39f, 1e-39f, 2e-39f},  // sqrt(var) is subnormal, its reciprocal overflows
    };
    for (const auto& values : near_constant) {
        const std::vector<double> got = values_of(ti::z_normalize(image_of(values)).value());
        for (double v : got) EXPECT_TRUE(std::isnan(v));
        // The double-precision passes of the other types have room for such a spread.
        std::vector<double> wide(values.begin(), values.end());
        for (double v : values_of(ti::z_normalize(image_of(wide)).value())) EXPECT_TRUE(std::isfinite(v));
    }
}

// ---- rescaling ----

TEST(Rescale, WorkedExamples) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        NiftiImage image;
        double out_min, out_max;
        std::vector<double> want;  // NaN where NaN is expected
    };
    Case cases[] = {
        {"constant f32: range 0 read as 1", image_of<float>({4, 4, 4}), 2.0, 5.0, {2, 2, 2}},
        {"constant i16", image_of<std::int16_t>({-3, -3}), 0.0, 1.0, {0, 0}},
        {"reversed range inverts", image_of<float>({0, 5, 10}), 1.0, 0.0, {1, 0.5, 0}},
        {"equal bounds", image_of<std::uint8_t>({0, 9, 200}), 0.25, 0.25, {0.25, 0.25, 0.25}},
        {"NaN ignored, stays NaN", image_of<float>({nan, 2, 4}), 0.0, 1.0, {kNaN, 0, 1}},
        {"f64 NaN", image_of<double>({kNaN, -1, 1}), 0.0, 2.0, {kNaN, 0, 2}},
        // +inf makes the range infinite: scale 0, finite voxels at out_min, the infinite one NaN.
        {"+inf voxel", image_of<float>({1, INFINITY, 3}), 0.0, 1.0, {0, kNaN, 0}},
        // -inf as the minimum makes the offset NaN.
        {"-inf voxel", image_of<float>({1, -INFINITY, 3}), 0.0, 1.0, {kNaN, kNaN, kNaN}},
        {"only NaN", image_of<float>({nan, nan}), 0.0, 1.0, {kNaN, kNaN}},
        {"f16 NaN", image_of<Float16>({Float16{0x7E00}, Float16{0x3C00}, Float16{0x4000}}), 0.0, 1.0, {kNaN, 0, 1}},
    };
    for (Case& c : cases) {
        const std::vector<double> got = values_of(ti::rescale_intensity(c.image, c.out_min, c.out_max).value());
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i])) EXPECT_TRUE(std::isnan(got[i])) << c.name << " " << i;
            else EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.name << " " << i;
        }
    }
}

// How a stored value enters each pass: the worked values of the per-type passes.
TEST(IntensityPasses, StoredValuesEnterAsDocumented) {
    using std::int32_t, std::int64_t, std::uint64_t;
    const float two54 = 18014398509481984.0f;
    // i64 2^54 + 2^30 + 1 rounds to the double 2^54 + 2^30, a float32 tie, which goes to the even 2^54.
    const std::vector<int64_t> i64 = {(int64_t{1} << 54) + (int64_t{1} << 30) + 1};
    std::vector<float> out(1);
    ASSERT_TRUE(ti::rescale_apply_chunks<int64_t>(i64, out, 1.0f, 0.0f).ok());
    EXPECT_EQ(out[0], two54);
    // u64 max is 2^64 as a double and as a float.
    const std::vector<uint64_t> u64 = {~uint64_t{0}};
    ASSERT_TRUE(ti::rescale_apply_chunks<uint64_t>(u64, out, 1.0f, 0.0f).ok());
    EXPECT_EQ(out[0], 18446744073709551616.0f);
    EXPECT_EQ(ti::rescale_min_max_chunks<uint64_t>(u64).value().max, 18446744073709551616.0);
    // i32 2^24 + 1: rounded to 2^24 by the float32 rescale apply, exact in the double z apply
    // (minus a mean of 1 it is exactly 2^24).
    const std::vector<int32_t> i32 = {(1 << 24) + 1};
    ASSERT_TRUE(ti::rescale_apply_chunks<int32_t>(i32, out, 1.0f, -1.0f).ok());
    EXPECT_EQ(out[0], 16777215.0f);
    ASSERT_TRUE(ti::z_normalize_apply_chunks<int32_t>(i32, out, 1.0, 1.0).ok());
    EXPECT_EQ(out[0], 16777216.0f);
    // i64 2^53 + 1 enters the sums as 2^53.
    const std::vector<int64_t> big = {(int64_t{1} << 53) + 1};
    EXPECT_EQ(ti::z_normalize_sum_chunks<int64_t>(big).value(), 9007199254740992.0);
    // Empty input: sums 0, extremes (+inf, -inf).
    EXPECT_EQ(ti::z_normalize_sum_chunks<std::int16_t>({}).value(), 0.0);
    const ti::MinMaxF64 none = ti::rescale_min_max_chunks<Float16>({}).value();
    EXPECT_EQ(none.min, kInf);
    EXPECT_EQ(none.max, -kInf);
    // f16 infinities are reported as extremes.
    const std::vector<Float16> inf16 = {Float16{0xFC00}, Float16{0x3C00}, Float16{0x7C00}};
    const ti::MinMaxF64 ext = ti::rescale_min_max_chunks<Float16>(inf16).value();
    EXPECT_EQ(ext.min, -kInf);
    EXPECT_EQ(ext.max, kInf);
}

TEST(IntensityPasses, IntegerSumsAreExactAcrossChunksAndPieces) {
    // Sums below 2^53 are exact in any grouping, so the integer sums are the reference; lengths cover
    // whole groups of four 4096-value chunks, a shorter last group and a short last chunk.
    for (std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4 * 4096}, std::size_t{9 * 4096 + 17}}) {
        std::mt19937 rng(static_cast<std::uint32_t>(n));
        std::vector<std::int32_t> v(n);
        long long sum = 0;
        for (auto& x : v) sum += x = static_cast<std::int32_t>(rng() % 200001) - 100000;
        EXPECT_EQ(ti::z_normalize_sum_chunks<std::int32_t>(v).value(), static_cast<double>(sum)) << n;
        // With an integer mean every deviation and square is exact too.
        long long squares = 0;
        for (std::int32_t x : v) squares += static_cast<long long>(x - 3) * (x - 3);
        EXPECT_EQ(ti::z_normalize_sum_sq_dev_chunks<std::int32_t>(v, 3.0).value(), static_cast<double>(squares)) << n;
        std::vector<double> f64(v.begin(), v.end());
        EXPECT_EQ(ti::z_normalize_sum_chunks<double>(f64).value(), static_cast<double>(sum)) << n;
    }
}

// Each chunk's squares added from zero in index order, the chunk sums in chunk order: written here, one
// chunk at a time, against the passes' pieces of four chunks run side by side, whatever the last piece
// holds (none to nine whole chunks, a short last chunk of every kind). Values and mean make every
// addition round, so a chunk summed in another order or grouping gives other bits.
template <class T>
void expect_squared_deviations_in_chunk_order(std::size_t chunk, double mean, const std::vector<T>& data) {
    for (const std::size_t whole : {0, 1, 3, 4, 5, 7, 8, 9})
        for (const std::size_t last : {std::size_t{0}, std::size_t{1}, std::size_t{5}, chunk - 1}) {
            const std::size_t n = whole * chunk + last;
            const std::span<const T> x(data.data(), n);
            double want = 0.0;
            for (std::size_t c = 0; c * chunk < n; ++c) {
                double sum = 0.0;
                for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
                    const double d = static_cast<double>(x[i]) - mean;
                    sum += d * d;
                }
                want += sum;
            }
            const double got = ti::z_normalize_sum_sq_dev_chunks<T>(x, mean).value();
            EXPECT_EQ(std::bit_cast<std::uint64_t>(want), std::bit_cast<std::uint64_t>(got))
                << "whole " << whole << " last " << last;
        }
}

TEST(IntensityPasses, SquaredDeviationsKeepEachChunkInOrderWhateverThePieceHolds) {
    std::mt19937 rng(21);
    std::vector<std::int16_t> i16(9 * ti::kZNormalizeChunk + ti::kZNormalizeChunk);
    for (auto& v : i16) v = static_cast<std::int16_t>(static_cast<int>(rng() % 4001) - 1000);
    expect_squared_deviations_in_chunk_order<std::int16_t>(ti::kZNormalizeChunk, 1000.3, i16);
    std::uniform_real_distribution<double> spread(-50.0, 150.0);
    std::vector<double> f64(9 * ti::kZNormalizeF64Chunk + ti::kZNormalizeF64Chunk);
    for (auto& v : f64) v = spread(rng);
    expect_squared_deviations_in_chunk_order<double>(ti::kZNormalizeF64Chunk, 50.7, f64);
}

// ---- clamping ----

TEST(Clamp, BoundConversions) {
    EXPECT_EQ(ti::clamp_bound<std::uint8_t>(0.5), 0);
    EXPECT_EQ(ti::clamp_bound<std::uint8_t>(2.9), 2);
    EXPECT_EQ(ti::clamp_bound<std::uint8_t>(300.0), 255);
    EXPECT_EQ(ti::clamp_bound<std::uint8_t>(-kInf), 0);
    EXPECT_EQ(ti::clamp_bound<std::int8_t>(-1.5), -1);
    EXPECT_EQ(ti::clamp_bound<std::int16_t>(-0.9), 0);
    EXPECT_EQ(ti::clamp_bound<std::int16_t>(-3.7), -3);
    EXPECT_EQ(ti::clamp_bound<std::uint16_t>(70000.0), 65535);
    EXPECT_EQ(ti::clamp_bound<std::int64_t>(1e19), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ti::clamp_bound<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ti::clamp_bound<std::uint64_t>(1e19), 10000000000000000000ull);
    EXPECT_EQ(ti::clamp_bound<std::uint64_t>(3e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ti::clamp_bound<std::uint64_t>(-5.0), 0u);
    EXPECT_EQ(ti::clamp_bound<double>(-0.3), -0.3);
    struct Half {
        double bound;
        std::uint16_t f16, bf16;
    };
    const Half halves[] = {
        {0.1, 0x2E66, 0x3DCD},       // 0.0999755859375 and 0.10009765625
        {0.2, 0x3266, 0x3E4D},       // bf16 0.2001953125
        {1e6, 0x7C00, 0x4974},       // beyond half's range: +inf; bf16 999424
        {-kInf, 0xFC00, 0xFF80},
        {1e-30, 0x0000, 0x0DA2},     // below half's subnormals: +0
        {-1e-30, 0x8000, 0x8DA2},
        // bfloat16 judged on the leading 20 fraction bits: 1 + 2^-8 + 2^-40 is a tie there (to even,
        // 1.0), while 1 + 2^-8 + 2^-20 lies above it.
        {1.0 + 0x1p-8 + 0x1p-40, 0x3C04, 0x3F80},
        {1.0 + 0x1p-8 + 0x1p-20, 0x3C04, 0x3F81},
    };
    for (const Half& h : halves) {
        EXPECT_EQ(ti::clamp_bound<Float16>(h.bound).bits, h.f16) << h.bound;
        EXPECT_EQ(ti::clamp_bound<BFloat16>(h.bound).bits, h.bf16) << h.bound;
    }
}

TEST(Clamp, HalfBoundIsTheSameWithAndWithoutF16C) {
    std::mt19937_64 rng(8);
    std::vector<double> bounds;
    for (int i = 0; i < 2000; ++i) bounds.push_back(std::ldexp(static_cast<double>(rng() >> 11), -50 + static_cast<int>(rng() % 60)));
    std::vector<std::uint16_t> detected;
    for (double b : bounds) detected.push_back(ti::clamp_bound<Float16>(b).bits);
    const CpuFeatures real = cpu_features();
    override_cpu_features_for_testing(CpuFeatures{});
    reselect_kernels_for_testing();
    std::vector<std::uint16_t> software;
    for (double b : bounds) software.push_back(ti::clamp_bound<Float16>(b).bits);
    override_cpu_features_for_testing(real);
    reselect_kernels_for_testing();
    EXPECT_EQ(detected, software);
}

TEST(Clamp, WorkedExamples) {
    struct Case {
        const char* name;
        NiftiImage image;
        double min, max;
        std::vector<double> want;
    };
    Case cases[] = {
        {"u8 bounds truncate to 0 and 2", image_of<std::uint8_t>({0, 1, 2, 3, 250}), 0.5, 2.9, {0, 1, 2, 2, 2}},
        {"u8 wide bounds change nothing", image_of<std::uint8_t>({0, 7, 255}), -5.0, 300.0, {0, 7, 255}},
        {"i8", image_of<std::int8_t>({-128, -1, 0, 2, 127}), -1.5, 1.5, {-1, -1, 0, 1, 1}},
        {"i16 both bounds 0", image_of<std::int16_t>({-500, 3, 0}), -0.9, -0.1, {0, 0, 0}},
        {"i16", image_of<std::int16_t>({-10, -3, 2, 9}), -3.7, 3.7, {-3, -3, 2, 3}},
        {"u16 unchanged", image_of<std::uint16_t>({0, 65535}), -5.0, 70000.0, {0, 65535}},
        {"u32 equal bounds", image_of<std::uint32_t>({1, 4000000000u}), 7.0, 7.0, {7, 7}},
        {"i64 infinite bounds", image_of<std::int64_t>({-(std::int64_t{1} << 62), 5}), -kInf, kInf,
         {-4611686018427387904.0, 5}},
        {"f64 NaN kept", image_of<double>({kNaN, -2, 0.5, kInf}), 0.0, 1.0, {kNaN, 0, 0.5, 1}},
        {"f16: lo 0.0999755859375, hi +inf",
         image_of<Float16>({Float16{0x2E00}, Float16{0x7C00}, Float16{0x4000}}), 0.1, 1e6,
         {0.0999755859375, kInf, 2}},
        {"bf16", image_of<BFloat16>({BFloat16{0x3F80}, BFloat16{0x0000}, BFloat16{0x3E4C}}), 0.1, 0.2,
         {0.2001953125, 0.10009765625, 0.19921875}},
        {"f32", image_of<float>({-INFINITY, 0.25f, 7.0f, INFINITY, std::nanf("")}), 0.0, 1.0, {0, 0.25, 1, 1, kNaN}},
    };
    for (Case& c : cases) {
        const std::vector<double> got = values_of(ti::clamp(c.image, c.min, c.max).value());
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i])) EXPECT_TRUE(std::isnan(got[i])) << c.name << " " << i;
            else EXPECT_EQ(got[i], c.want[i]) << c.name << " " << i;
        }
    }
}

TEST(Clamp, SignedZerosAndNaNPayloads) {
    // float32 goes through x * 1 + 0: -0 comes out +0. The other float types keep a zero's sign.
    const std::vector<std::uint64_t> f32 = bits_of(ti::clamp(image_of<float>({-0.0f}), -1.0, 1.0).value());
    EXPECT_EQ(f32[0], 0u);
    const std::vector<std::uint64_t> f64 = bits_of(ti::clamp(image_of<double>({-0.0}), 0.0, 1.0).value());
    EXPECT_EQ(f64[0], std::bit_cast<std::uint64_t>(-0.0));
    // A NaN element keeps its payload and sign.
    const double payload = std::bit_cast<double>(0xFFF8000000001234ull);
    EXPECT_EQ(bits_of(ti::clamp(image_of<double>({payload}), 0.0, 1.0).value())[0], 0xFFF8000000001234ull);
    EXPECT_EQ(bits_of(ti::clamp(image_of<BFloat16>({BFloat16{0xFFC1}}), 0.0, 1.0).value())[0], 0xFFC1u);
}

TEST(Clamp, RefusesBoundsOutOfOrder) {
    struct Case {
        double min, max;
        const char* detail;
    };
    const Case cases[] = {
        {5.0, 1.0, "clamp requires min <= max, got min = 5, max = 1"},
        {kNaN, 1.0, "clamp requires min <= max, got min = NaN, max = 1"},
        {0.0, kNaN, "clamp requires min <= max, got min = 0, max = NaN"},
        {kInf, -kInf, "clamp requires min <= max, got min = inf, max = -inf"},
    };
    const NiftiImage img = image_of<float>({1.0f});
    for (const Case& c : cases) {
        const auto r = ti::clamp(img, c.min, c.max);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::ConfigurationError);
        EXPECT_EQ(r.error().detail(), c.detail);
    }
}

TEST(Clamp, LimitsStoredValuesAndKeepsTheScaling) {
    // Slope 2: the stored values are limited to 0..10, so the scaled ones lie in 0..20.
    const NiftiImage img = image_of<std::int16_t>({-4, 3, 12, 40}, 2.0, 0.0);
    const NiftiImage c = ti::clamp(img, 0.0, 10.0).value();
    EXPECT_EQ(values_of(c), (std::vector<double>{0, 3, 10, 10}));
    EXPECT_EQ(c.header.scl_slope, 2.0);
    EXPECT_EQ(c.header.datatype, DataType::I16);
}

// ---- layouts and storage ----

// The same 3x4 logical values held in three layouts; the results must agree position by position.
TEST(Intensity, ResultsFollowLogicalPositionsWhateverTheLayout) {
    const ArrayLayout layouts[] = {
        ArrayLayout::column_major({3, 4}),
        ArrayLayout::row_major({3, 4}),
        ArrayLayout({3, 4}, {1, -3}, 9),  // axis 1 reversed
    };
    std::vector<std::vector<std::uint64_t>> first;
    for (const ArrayLayout& layout : layouts) {
        std::vector<float> block(12);
        std::vector<std::int16_t> block16(12);
        for (std::uint64_t i = 0; i < 3; ++i)
            for (std::uint64_t j = 0; j < 4; ++j) {
                const std::uint64_t index[] = {i, j};
                const auto at = static_cast<std::size_t>(layout.offset_of(index));
                block[at] = static_cast<float>((i + 3 * j) * (i + 3 * j)) - 20.0f;
                block16[at] = static_cast<std::int16_t>(block[at]);
            }
        const NiftiImage f32 = NiftiImage::from_array(TypedArray(strided(block, layout)));
        const NiftiImage i16 = NiftiImage::from_array(TypedArray(strided(block16, layout)));
        const std::vector<std::vector<std::uint64_t>> got = {
            bits_of(ti::z_normalize(f32).value()),     bits_of(ti::rescale_intensity(f32, 0, 1).value()),
            bits_of(ti::clamp(f32, -5, 30).value()),   bits_of(ti::z_normalize(i16).value()),
            bits_of(ti::rescale_intensity(i16, 0, 1).value()), bits_of(ti::clamp(i16, -5, 30).value()),
        };
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);
    }
}

TEST(Intensity, ArraysWithGaps) {
    // Every second row of a 4x3 block.
    std::vector<float> block(12);
    for (std::size_t i = 0; i < 12; ++i) block[i] = static_cast<float>(i);
    const ArrayLayout gaps({2, 3}, {2, 4}, 0);
    const NiftiImage f32 = NiftiImage::from_array(TypedArray(strided(block, gaps)));
    const auto z = ti::z_normalize(f32);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().kind(), ErrorKind::ArrayNotContiguous);
    EXPECT_EQ(z.error().detail(), "Array must be contiguous for z-normalization");
    EXPECT_EQ(ti::rescale_intensity(f32, 0, 1).error().detail(), "Array must be contiguous for rescale");
    EXPECT_EQ(ti::clamp(f32, 0, 1).error().detail(), "Array must be contiguous for clamp");
    // The other types clamp such arrays too, position by position.
    std::vector<std::uint16_t> block16(block.begin(), block.end());
    const NiftiImage u16 = NiftiImage::from_array(TypedArray(strided(block16, gaps)));
    const NiftiImage c = ti::clamp(u16, 3, 8).value();
    // Logical (i, j) holds block[2i + 4j]: rows 0 and 2 of the block.
    EXPECT_EQ(values_of(c), (std::vector<double>{3, 3, 4, 6, 8, 8}));
}

TEST(Intensity, ByteBackedDataGivesTheOwnedResult) {
    const std::vector<float> values = {3.5f, -1.0f, 8.25f, 0.0f, 2.0f, 1e3f};
    std::vector<std::uint8_t> native(values.size() * 4), swapped(values.size() * 4);
    std::memcpy(native.data(), values.data(), native.size());
    for (std::size_t i = 0; i < native.size(); ++i) swapped[i] = native[i / 4 * 4 + 3 - i % 4];
    const NiftiImage owned = image_of(values);
    // In place through the float32 view, then decoded from the other byte order.
    for (const NiftiImage& bytes : {shared_bytes_image(DataType::F32, true, native, 352, {2, 3}),
                                    shared_bytes_image(DataType::F32, false, swapped, 352, {2, 3})}) {
        EXPECT_EQ(bits_of(ti::z_normalize(bytes).value()), bits_of(ti::z_normalize(owned).value()));
        EXPECT_EQ(bits_of(ti::rescale_intensity(bytes, -1, 1).value()),
                  bits_of(ti::rescale_intensity(owned, -1, 1).value()));
        EXPECT_EQ(bits_of(ti::clamp(bytes, 0, 4).value()), bits_of(ti::clamp(owned, 0, 4).value()));
        EXPECT_EQ(ti::z_normalize(bytes).value().shape, (Shape{2, 3}));
    }
    // Big-endian int16 decoded to its values first.
    const NiftiImage be = shared_bytes_image(DataType::I16, false, {0x00, 0x05, 0xFF, 0xFE, 0x01, 0x00}, 0, {3});
    EXPECT_EQ(values_of(ti::clamp(be, -1, 100).value()), (std::vector<double>{5, -1, 100}));
    // A data offset past the buffer is the materialisation's error.
    const NiftiImage past = shared_bytes_image(DataType::I16, true, {}, 4, {1});
    NiftiImage broken = NiftiImage::from_parts(past.header, ImageData(SharedBytesData{
                                                                 past.data.shared_bytes()->buffer, 352, 2}));
    EXPECT_EQ(ti::z_normalize(broken).error().detail(), "data offset 352 exceeds buffer length 4");
}

TEST(Intensity, NegativeSlopeWorksOnScaledValues) {
    // Stored -4, 0, 2, 10 with slope -2 and intercept 5: scaled 13, 5, 1, -15.
    const std::vector<std::int16_t> stored = {-4, 0, 2, 10};
    const std::vector<long double> scaled = {13, 5, 1, -15};
    const NiftiImage img = image_of(stored, -2.0, 5.0);
    expect_close(values_of(ti::z_normalize(img).value()), reference_z(scaled), 1e-6);
    expect_close(values_of(ti::rescale_intensity(img, 0.0, 1.0).value()), reference_rescale(scaled, 0, 1), 1e-6);
    // float32 data: the negated z-scores, bit for bit, and the same for float64.
    const std::vector<float> f32 = {1.5f, -2.0f, 7.25f, 0.0f};
    std::vector<float> negated;
    for (float v : f32) negated.push_back(-v);
    EXPECT_EQ(bits_of(ti::z_normalize(image_of(f32, -1.0, 0.0)).value()),
              bits_of(ti::z_normalize(image_of(negated)).value()));
    // A positive slope drops out: the result is that of the stored values.
    EXPECT_EQ(bits_of(ti::z_normalize(image_of(stored, 2.0, 5.0)).value()),
              bits_of(ti::z_normalize(image_of(stored)).value()));
    EXPECT_EQ(bits_of(ti::rescale_intensity(image_of(stored, 3.0, -1.0), 0, 1).value()),
              bits_of(ti::rescale_intensity(image_of(stored), 0, 1).value()));
}

TEST(Intensity, ImagesOfMoreThanSevenAxesAreRefused) {
    const Shape eight(8, 1);
    const NiftiImage img =
        NiftiImage::from_array(TypedArray(NdArray<float>::from_values_column_major(std::vector<float>{1.0f}, eight).value()));
    for (const auto& r : {ti::z_normalize(img), ti::rescale_intensity(img, 0, 1), ti::clamp(img, 0, 1)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDimensions);
    }
}

}  // namespace
}  // namespace quarn
