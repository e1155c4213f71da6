// augment_test.cpp - random augmentations: thread-count independence, layouts, argument refusals and
// quarter turns against explicit index maps. Values against NumPy live in tests/python/test_augment.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "nifti/image/image.hpp"
#include "platform/entropy.hpp"
#include "platform/threads/call_width.hpp"
#include "transforms/augment.hpp"
#include "transforms/augment_kernels.hpp"
#include "transforms/random.hpp"

namespace quarn {
namespace {

namespace aug = transforms::augment;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) * 0.01f - 3.0f;
    return v;
}

NiftiImage f32_image(const std::vector<float>& values, Shape shape) {
    auto a = NdArray<float>::from_values_column_major(values, shape);
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
    // functions returning void and this helper returns the image.
    EXPECT_TRUE(a.ok());
    return NiftiImage::from_array(TypedArray(std::move(*a)));
}

// Converts whatever type is stored to float32 and reads it back in column-major order, so two
// images compare by logical position whatever their memory layout.
std::vector<float> column_major_values(const NiftiImage& image) {
    auto f = image.to_f32();
    EXPECT_TRUE(f.ok());
    return f->to_vector_column_major();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using Augmentation = Result<NiftiImage> (*)(const NiftiImage&, std::uint64_t seed);
// Pairs a label for SCOPED_TRACE with a captureless lambda, which converts to the plain function
// pointer Augmentation.
struct NamedAugmentation {
    const char* name;
    Augmentation run;
};
// Every parameter except the seed is fixed, so the tests below can compare runs that differ only
// in seed, thread count or layout.
const NamedAugmentation kSeededAugmentations[] = {
    {"noise", [](const NiftiImage& i, std::uint64_t s) { return aug::random_gaussian_noise(i, 0.7f, s); }},
    {"scale", [](const NiftiImage& i, std::uint64_t s) { return aug::random_intensity_scale(i, 0.1f, s); }},
    {"shift", [](const NiftiImage& i, std::uint64_t s) { return aug::random_intensity_shift(i, 0.1f, s); }},
    {"gamma", [](const NiftiImage& i, std::uint64_t s) { return aug::random_gamma(i, 0.7f, 1.5f, s); }},
    {"rotate", [](const NiftiImage& i, std::uint64_t s) { return aug::random_rotate_90(i, {0, 2}, s); }},
    {"flip", [](const NiftiImage& i, std::uint64_t s) {
         // Axis 1 appears twice in the list passed to random_flip.
         const std::uint64_t axes[] = {0, 1, 2, 1};
         return aug::random_flip(i, axes, 0.5f, s);
     }},
    {"chain", [](const NiftiImage& i, std::uint64_t s) { return aug::random_augment(i, s); }},
};

// 41 * 37 * 29 = 43993 voxels; with 8192-voxel noise blocks that is five full blocks and a last
// one of 43993 - 40960 = 3033.
TEST(Augmentations, SeededResultsDoNotDependOnThreadCount) {
    // Several noise blocks, the last one short.
    const Shape shape{41, 37, 29};
    const NiftiImage image = f32_image(ramp(41 * 37 * 29), shape);
    for (const NamedAugmentation& a : kSeededAugmentations) {
        SCOPED_TRACE(a.name);
        // The same seed 1234 is run under one thread and under eight; the bits must match, so work
        // splitting may not change which random values reach which voxel.
        auto one = with_thread_limit(1, [&] { return a.run(image, 1234); });
        auto eight = with_thread_limit(8, [&] { return a.run(image, 1234); });
        ASSERT_TRUE(one.ok() && eight.ok());
        EXPECT_EQ(one->shape, eight->shape);
        EXPECT_TRUE(same_bits(column_major_values(*one), column_major_values(*eight)));
        auto other = a.run(image, 1235);
        ASSERT_TRUE(other.ok());
        // Rotate draws one of four turn counts and flip draws one choice per listed axis, so seeds
        // 1234 and 1235 can legitimately give equal output; only the other augmentations must
        // differ.
        if (std::string(a.name) != "rotate" && std::string(a.name) != "flip") {  // few outcomes: seeds may agree
            EXPECT_FALSE(same_bits(column_major_values(*one), column_major_values(*other)));
        }
    }
}

TEST(Augmentations, ValuesFollowLogicalPositionsWhateverTheLayout) {
    // The same logical voxels stored row-major and column-major get the same result at each position:
    // the noise field is laid out by column-major position, not by memory order.
    const Shape shape{90, 50, 3};  // 13500 voxels: two noise blocks
    // 90 * 50 * 3 = 13500 voxels: one full 8192-voxel block and a second of 5308.
    const std::vector<float> values = ramp(90 * 50 * 3);
    const NiftiImage column = f32_image(values, shape);
    auto row_major = NdArray<float>::uninit_row_major(shape);
    ASSERT_TRUE(row_major.ok());
    std::size_t p = 0;
    // i is the innermost loop, so p walks values in column-major order and each logical voxel gets
    // the same value as in the column-major image.
    for (std::uint64_t k = 0; k < 3; ++k)
        for (std::uint64_t j = 0; j < 50; ++j)
            for (std::uint64_t i = 0; i < 90; ++i) row_major->at({i, j, k}) = values[p++];
    const NiftiImage row = NiftiImage::from_array(TypedArray(std::move(*row_major)));
    // Every other element of a block twice as long: an owned array with gaps.
    auto gapped_array = NdArray<float>::uninit_with_layout(ArrayLayout(shape, {2, 180, 9000}, 0), 2 * 90 * 50 * 3);
    ASSERT_TRUE(gapped_array.ok());
    // Gaps hold NaN, so any gap read as a voxel would put a NaN in the result and break the bit
    // comparison.
    std::fill_n(gapped_array->block_data(), gapped_array->block_len(), kNaN);
    p = 0;
    for (std::uint64_t k = 0; k < 3; ++k)
        for (std::uint64_t j = 0; j < 50; ++j)
            for (std::uint64_t i = 0; i < 90; ++i) gapped_array->at({i, j, k}) = values[p++];
    const NiftiImage gapped = NiftiImage::from_array(TypedArray(std::move(*gapped_array)));
    for (const NamedAugmentation& a : kSeededAugmentations) {
        SCOPED_TRACE(a.name);
        auto from_column = a.run(column, 77);
        auto from_row = a.run(row, 77);
        ASSERT_TRUE(from_column.ok() && from_row.ok());
        EXPECT_TRUE(same_bits(column_major_values(*from_column), column_major_values(*from_row)));
        auto from_gapped = a.run(gapped, 77);
        // On failure the message shows the error, since the gapped layout is the case most likely
        // to be refused.
        ASSERT_TRUE(from_gapped.ok()) << from_gapped.error().display();
        EXPECT_TRUE(same_bits(column_major_values(*from_column), column_major_values(*from_gapped)));
    }
}

TEST(Augmentations, FloatResultsCarryScaledValuesAsUnscaledFloat32) {
    // The stored int16 values 1..8 become 2 * v - 1 = 1, 3, ..., 15 once slope 2 and intercept -1
    // are applied.
    auto stored = NdArray<std::int16_t>::from_values_column_major(std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8},
                                                                  Shape{2, 2, 2});
    ASSERT_TRUE(stored.ok());
    NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*stored)));
    image.header.scl_slope = 2.0;
    image.header.scl_inter = -1.0;
    image.header.descrip = "kept";
    auto shifted = aug::random_intensity_shift(image, 0.0f, 5);  // a zero-width range adds 0
    ASSERT_TRUE(shifted.ok());
    // The output is float32 with slope 1 and intercept 0, so the scaled values are stored directly
    // and not scaled a second time; descrip and affine must pass through.
    EXPECT_EQ(shifted->header.datatype, DataType::F32);
    EXPECT_EQ(shifted->header.scl_slope, 1.0);
    EXPECT_EQ(shifted->header.scl_inter, 0.0);
    EXPECT_EQ(shifted->header.descrip, "kept");
    EXPECT_EQ(shifted->header.affine(), image.header.affine());
    EXPECT_EQ(column_major_values(*shifted), (std::vector<float>{1, 3, 5, 7, 9, 11, 13, 15}));
    auto noised = aug::random_gaussian_noise(image, 0.0f, 5);  // std 0 adds a zero term
    ASSERT_TRUE(noised.ok());
    EXPECT_EQ(column_major_values(*noised), (std::vector<float>{1, 3, 5, 7, 9, 11, 13, 15}));
}

TEST(Augmentations, UnusableArgumentsAreRefusedNotDrawnFrom) {
    const NiftiImage image = f32_image(ramp(8), {2, 2, 2});
    struct Case {
        const char* what;
        Result<NiftiImage> (*run)(const NiftiImage&);
        const char* message;
    };
    // Each case must fail with ConfigurationError. A null message means only the kind is checked.
    // The 3e38 shift fails because its range [-3e38, 3e38] is 6e38 wide, beyond the float maximum
    // of about 3.4e38. The infinite scale is given no seed, so it is refused before any entropy is
    // asked for.
    const Case cases[] = {
        {"NaN std", [](const NiftiImage& i) { return aug::random_gaussian_noise(i, kNaN, 1); },
         "random_gaussian_noise requires a finite std, got NaN"},
        {"infinite std", [](const NiftiImage& i) { return aug::random_gaussian_noise(i, -kInf, 1); },
         "random_gaussian_noise requires a finite std, got -inf"},
        {"negative scale", [](const NiftiImage& i) { return aug::random_intensity_scale(i, -0.5f, 1); },
         "random_intensity_scale requires a non-negative scale_range with a finite range [-scale_range, "
         "scale_range], got -0.5"},
        {"NaN shift", [](const NiftiImage& i) { return aug::random_intensity_shift(i, kNaN, 1); },
         "random_intensity_shift requires a non-negative shift_range with a finite range [-shift_range, "
         "shift_range], got NaN"},
        {"shift width overflows", [](const NiftiImage& i) { return aug::random_intensity_shift(i, 3e38f, 1); },
         nullptr},
        {"infinite scale", [](const NiftiImage& i) { return aug::random_intensity_scale(i, kInf, std::nullopt); },
         nullptr},
        {"reversed gamma", [](const NiftiImage& i) { return aug::random_gamma(i, 2.0f, 1.0f, 1); },
         "random_gamma requires 0 < gamma_min <= gamma_max, got (2, 1)"},
        {"zero gamma", [](const NiftiImage& i) { return aug::random_gamma(i, 0.0f, 1.0f, 1); },
         "random_gamma requires 0 < gamma_min <= gamma_max, got (0, 1)"},
        {"NaN gamma", [](const NiftiImage& i) { return aug::random_gamma(i, 0.5f, kNaN, 1); },
         "random_gamma requires 0 < gamma_min <= gamma_max, got (0.5, NaN)"},
        {"infinite gamma", [](const NiftiImage& i) { return aug::random_gamma(i, 0.5f, kInf, 1); },
         "random_gamma requires finite gamma bounds, got (0.5, inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.run(image);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::ConfigurationError);
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().detail(), c.message);
        }
    }
    // What stays accepted: negative std (the noise term negated: exact negatives on a zero image),
    // zero-width ranges, a point gamma range.
    const NiftiImage zeros = f32_image(std::vector<float>(8, 0.0f), {2, 2, 2});
    // With the same seed 9 on an all-zero image, std -0.5 must give exactly the negatives of std
    // 0.5, bit for bit in value.
    auto neg = aug::random_gaussian_noise(zeros, -0.5f, 9);
    auto pos = aug::random_gaussian_noise(zeros, 0.5f, 9);
    ASSERT_TRUE(neg.ok() && pos.ok());
    const auto n = column_major_values(*neg), p = column_major_values(*pos);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(n[i], -p[i]) << i;
    EXPECT_TRUE(aug::random_intensity_scale(image, 0.0f, 1).ok());
    EXPECT_TRUE(aug::random_gamma(image, 1.0f, 1.0f, 1).ok());
}

// Fails every request for entropy with an errno-based I/O error, whatever the buffer.
Status failing_source(std::span<std::uint8_t>) { return Error::io_errno(ENOSYS); }

TEST(Augmentations, EntropyFailureIsAnIoErrorForUnseededCalls) {
    const NiftiImage image = f32_image(ramp(8), {2, 2, 2});
    // The override is installed before the thread starts and cleared only after join, so each of
    // the thread's unseeded calls can see only the failing source.
    override_entropy_source_for_testing(failing_source);
    std::vector<Result<NiftiImage>> results;
    // A new thread: its noise generator is keyed on first use, from the failing source.
    std::thread([&] {
        // The thread writes results without a lock; this holds because the main thread reads them
        // only after join.
        results.push_back(aug::random_gaussian_noise(image, 0.1f, std::nullopt));
        results.push_back(aug::random_intensity_scale(image, 0.1f, std::nullopt));
        results.push_back(aug::random_gamma(image, 0.7f, 1.5f, std::nullopt));
        results.push_back(aug::random_rotate_90(image, {0, 1}, std::nullopt));
    }).join();
    override_entropy_source_for_testing(nullptr);
    // All four unseeded augmentations must report the entropy failure as ErrorKind::Io, not as a
    // configuration error or a success.
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
}

TEST(NoiseKernel, BlockBoundaryAndWrappingBase) {
    // Voxel 8192 is the first of block 1: it comes from the generator of base + 1, which wraps to 0.
    const std::uint64_t base = std::numeric_limits<std::uint64_t>::max();
    // All 8193 sources are 1.0, so each output minus 1 is the noise term alone, and voxel 8192 is
    // the only one in block 1.
    std::vector<float> src(8193, 1.0f), out(8193, 0.0f), single(1, 0.0f);
    ASSERT_TRUE(random_gaussian_noise_chunks(out, src, 1.0f, base).ok());
    // A one-voxel run with base 0 gives the first value of the generator that block 1 of the
    // wrapped base must also use.
    ASSERT_TRUE(random_gaussian_noise_chunks(single, std::span<const float>(src).first(1), 1.0f, 0).ok());
    EXPECT_EQ(out[8192], single[0]);
    // Every noise term lies within the largest radius sqrt(-2 ln 1e-10) ~ 6.786.
    for (float v : out) EXPECT_LE(std::fabs(v - 1.0f), 6.7862f);
}

// ---- Quarter turns ----

// The seed of the first generator whose index_below(4) is k.
std::uint64_t seed_for_turns(unsigned k) {
    // Scans seeds upward from 0 and returns the first match; the tests pass only k from 0 to 3.
    for (std::uint64_t s = 0;; ++s)
        if (rng_from_seed(s).index_below(4) == k) return s;
}

TEST(RandomRotate90, TurnsMatchTheIndexMapForEveryCount) {
    // A 4-D int16 image (axes 0..3 of lengths 4, 5, 2, 3) turned in the plane (3, 1): other axes untouched.
    const Shape shape{4, 5, 2, 3};
    std::vector<std::int16_t> values(4 * 5 * 2 * 3);
    // Values i * 7 - 100 are distinct across all 120 voxels, so any wrong source index gives a
    // wrong value.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 7 - 100);
    auto a = NdArray<std::int16_t>::from_values_column_major(values, shape);
    ASSERT_TRUE(a.ok());
    NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*a)));
    // A non-default slope checks that a turn keeps the scaling and the int16 type rather than
    // converting to float.
    image.header.scl_slope = 3.0;
    const auto& src = *image.data.owned()->get_if<std::int16_t>();
    for (unsigned k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        auto r = aug::random_rotate_90(image, {3, 1}, seed_for_turns(k));
        ASSERT_TRUE(r.ok());
        const std::uint64_t n0 = 3, n1 = 5;  // lengths of axes a0 = 3 and a1 = 1 before turning
        Shape want_shape = shape;
        // Odd turn counts swap the lengths of axes 3 and 1: for k = 1 the shape becomes (4, 3, 2,
        // 5).
        if (k % 2) std::swap(want_shape[3], want_shape[1]);
        EXPECT_EQ(r->shape, want_shape);
        EXPECT_EQ(r->header.ndim, 4);
        EXPECT_EQ(r->header.dim[3], static_cast<std::int64_t>(want_shape[3]));
        EXPECT_EQ(r->header.scl_slope, 3.0);
        EXPECT_EQ(r->header.datatype, DataType::I16);
        // A turn in a plane with a non-spatial axis leaves the affine alone.
        EXPECT_EQ(r->header.affine(), image.header.affine());
        const auto* out = r->data.owned()->get_if<std::int16_t>();
        ASSERT_NE(out, nullptr);
        for (std::uint64_t x = 0; x < want_shape[0]; ++x)
            for (std::uint64_t i = 0; i < want_shape[3]; ++i)      // index on a0
                for (std::uint64_t j = 0; j < want_shape[1]; ++j)  // index on a1
                    for (std::uint64_t z = 0; z < 2; ++z) {
                        std::uint64_t s3, s1;
                        // The source position for each turn count. For k = 1, output (x, j, z, i)
                        // with j < 3 and i < 5 reads s3 = 2 - j and s1 = i; output (0, 0, 0, 4)
                        // comes from src (0, 4, 0, 2).
                        if (k == 0) s3 = i, s1 = j;
                        else if (k == 1) s3 = n0 - 1 - j, s1 = i;
                        else if (k == 2) s3 = n0 - 1 - i, s1 = n1 - 1 - j;
                        else s3 = j, s1 = n1 - 1 - i;
                        // The output is indexed with j on axis 1 and i on axis 3, matching the
                        // loop bounds from want_shape.
                        ASSERT_EQ(out->at({x, j, z, i}), src.at({x, s1, z, s3}));
                    }
    }
}

TEST(RandomRotate90, OneTurnOfTheIdentityAffine) {
    // The 2 x 3 plane (a b c / d e f) becomes (d a / e b / f c); columns 0, 1 become (0,1,0), (-1,0,0)
    // and the origin moves to (1, 0, 0).
    const NiftiImage image = f32_image({1, 4, 2, 5, 3, 6}, {2, 3, 1});
    auto r = aug::random_rotate_90(image, {0, 1}, seed_for_turns(1));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(column_major_values(*r), (std::vector<float>{4, 5, 6, 1, 2, 3}));  // column-major
    const AffineMatrix m = r->header.affine();
    const AffineMatrix want{{{0, -1, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    // Compared with a tolerance, element by element, because the affine is rebuilt in floating
    // point.
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) EXPECT_NEAR(m[row][col], want[row][col], 1e-7) << row << "," << col;
    // Both sform and qform codes stay 1, so both transforms still describe the turned image.
    EXPECT_EQ(r->header.sform_code, 1);
    EXPECT_EQ(r->header.qform_code, 1);
}

TEST(RandomRotate90, AxisErrorsOnlyWhenTurning) {
    const NiftiImage image = f32_image(ramp(8), {2, 2, 2});
    // A seed that draws zero turns returns without checking the axes, so equal or out-of-range
    // axes pass.
    EXPECT_TRUE(aug::random_rotate_90(image, {0, 0}, seed_for_turns(0)).ok());
    EXPECT_TRUE(aug::random_rotate_90(image, {7, 9}, seed_for_turns(0)).ok());
    // Two turns in the plane (1, 1) must be refused. Three turns with axis 3 on a 3-D image must
    // be refused as out of bounds.
    auto same = aug::random_rotate_90(image, {1, 1}, seed_for_turns(2));
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().display(), "invalid dimensions: Rotation axes must be different");
    auto out_of_range = aug::random_rotate_90(image, {0, 3}, seed_for_turns(3));
    ASSERT_FALSE(out_of_range.ok());
    EXPECT_EQ(out_of_range.error().detail(), "Rotation axes (0, 3) out of bounds for 3D image");
}

}  // namespace
}  // namespace quarn
