// pipeline_lazy_test.cpp - the lazy executor: fused intensity pass, resampling by affine operations, layouts, threads, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/lazy.hpp"
#include "platform/threads/call_width.hpp"
#include "transforms/intensity.hpp"
#include "transforms/resample.hpp"
#include "pipeline_test_support.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace quarn::pipeline;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs the ops and reports a failed result with its error text through EXPECT_TRUE, so the failing
// test names the cause.
NiftiImage run(const NiftiImage& image, const std::vector<LazyOp>& ops) {
    Result<NiftiImage> out = execute_lazy_pipeline(image, ops);
    EXPECT_TRUE(out.ok()) << out.error().display();
    return std::move(out).value();
}

// ---- The fused pass ----

// Voxels 0 .. n-1 in a scrambled order: every sum of the statistics is exact in float64 whatever its
// grouping, so the expected coefficients can be computed here independently of the pool.
NiftiImage permutation_volume(const Shape& shape) {
    // Multiplying the column-major index by 7919 modulo n permutes 0 .. n − 1 whenever 7919 shares
    // no factor with n; for 40 · 30 · 20 = 24000 it shares none, since 7919 is prime, and the
    // largest product, 23999 · 7919, fits easily in 64 bits.
    const std::uint64_t n = shape[0] * shape[1] * shape[2];
    return volume_of(shape, Layout::ColumnMajor, [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return static_cast<float>(((x + shape[0] * (y + shape[1] * z)) * 7919) % n);
    });
}

TEST(LazyFusedPass, EveryVoxelIsOneRoundingOfTheFoldedMap) {
    const Shape shape{40, 30, 20};
    const NiftiImage image = permutation_volume(shape);
    const std::vector<float> x = values_of(image);
    // Population mean and deviation, divided by n, computed in double; only the reciprocal of the
    // standard deviation is rounded to float.
    const double n = static_cast<double>(x.size());
    double sum = 0, deviations = 0;
    for (float v : x) sum += v;
    const double mean = sum / n;
    for (float v : x) deviations += (v - mean) * (v - mean);
    const float inv = 1.0f / static_cast<float>(std::sqrt(deviations / n));
    // (0.5, 3) then (3, -1) fold to x * 1.5 + 8.
    const float s = 1.5f, o = 8.0f;
    // Folding z = x · inv − mean · inv into 1.5 z + 8 gives one multiply-add: scale = 1.5 · inv
    // and offset = 8 − (mean · inv) · 1.5, with mean rounded to float first.
    const float scale = s * inv, offset = o - (static_cast<float>(mean) * inv) * s;
    const float lo = -1.0f, hi = 9.25f;

    const NiftiImage out = run(image, {ZNormalizeOp{}, ScaleShiftOp{0.5f, 3.0f}, ScaleShiftOp{3.0f, -1.0f},
                                       ClampOp{lo, hi}});
    EXPECT_EQ(out.header.datatype, DataType::F32);
    const std::vector<float> got = values_of(out);
    std::size_t differs_from_two_passes = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Comparing bit patterns demands exactly this single rounding of x · scale + offset
        // followed by the clamp, not merely a close value.
        const float once = std::min(std::max(x[i] * scale + offset, lo), hi);
        ASSERT_EQ(f32_bits(got[i]), f32_bits(once)) << "voxel " << i;
        // What writing the z-scores first and mapping them again would give.
        const float z = x[i] * inv + -(static_cast<float>(mean) * inv);
        const float twice = std::min(std::max((z * 0.5f + 3.0f) * 3.0f + -1.0f, lo), hi);
        // Counts voxels where two separate roundings land on a different float than one rounding
        // does.
        differs_from_two_passes += f32_bits(twice) != f32_bits(once);
    }
    EXPECT_GT(differs_from_two_passes, 0u);  // so the comparison above tells the two apart
}

TEST(LazyFusedPass, ZNormalizeEqualsTheEagerTransform) {
    for (Layout layout : {Layout::ColumnMajor, Layout::RowMajor, Layout::Reversed}) {
        SCOPED_TRACE(layout_name(layout));
        // The eager transform sums in memory order and the executor in column-major order: equal
        // statistics (and so equal voxels) are promised where the two orders agree.
        const NiftiImage image = random_volume({33, 17, 9}, layout, 4);
        const NiftiImage eager = transforms::intensity::z_normalize(image).value();
        const NiftiImage lazy = run(image, {ZNormalizeOp{}});
        // Only column-major input is promised bit equality; the other layouts may differ in the
        // last bits of the sums, hence the 1e-6 tolerance.
        if (layout == Layout::ColumnMajor) {
            EXPECT_EQ(bits_of(lazy), bits_of(eager));
        } else {
            const std::vector<float> a = values_of(lazy), b = values_of(eager);
            for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;
        }
    }
}

TEST(LazyFusedPass, ConstantImageNormalisesToZero) {
    const NiftiImage image = volume_of({3, 4, 5}, Layout::ColumnMajor, [](auto, auto, auto) { return 2.0f; });
    // A zero spread must still give exactly +0.0 in every voxel; the bit comparison rejects −0.0
    // and NaN.
    for (float v : values_of(run(image, {ZNormalizeOp{}}))) EXPECT_EQ(f32_bits(v), f32_bits(0.0f));
}

TEST(LazyFusedPass, ClampKeepsNaNAtEveryPosition) {
    // 8193 voxels: the last one falls in a chunk of its own and in the scalar tail.
    const NiftiImage image = volume_of({8193, 1, 1}, Layout::ColumnMajor, [](std::uint64_t x, auto, auto) {
        // Every seventh voxel is NaN; the others cycle through −2, −1, 0, 1, 2, so the clamp to
        // [0, 1] both raises and lowers values.
        return x % 7 == 0 ? kNaN : static_cast<float>(x % 5) - 2.0f;
    });
    const std::vector<float> got = values_of(run(image, {ClampOp{0.0f, 1.0f}}));
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN is expected to pass through the clamp unchanged instead of becoming a bound.
        if (i % 7 == 0) ASSERT_TRUE(std::isnan(got[i])) << i;
        else ASSERT_EQ(got[i], std::min(std::max(static_cast<float>(i % 5) - 2.0f, 0.0f), 1.0f)) << i;
    }
}

// A scaled integer image: fused, the clamp bounds the scaled values and gives float32; run operation by
// operation (after a flip) it is the eager clamp, which keeps int16 and bounds the stored values.
TEST(LazyFusedPass, ScaledIntegersAreClampedAsScaledValuesOnlyWhenFused) {
    // With slope 2 the stored values stand for −8 .. 80. Worked case: stored 7 is 14 scaled, so
    // the fused clamp gives 10, while the stepwise clamp keeps 7 and scales it to 14; stored 40
    // gives 10 against 20.
    const std::vector<std::int16_t> stored{-4, 0, 1, 3, 7, 9, 12, 40};
    NiftiImage image = NiftiImage::from_array(
        TypedArray(NdArray<std::int16_t>::from_values_column_major(stored, {8, 1, 1}).value()));
    image.header.scl_slope = 2.0;

    const NiftiImage fused = run(image, {ClampOp{0.0f, 10.0f}});
    EXPECT_EQ(fused.header.datatype, DataType::F32);
    EXPECT_EQ(fused.header.scl_slope, 1.0);
    // FlipOp{0} changes no voxel but keeps the clamp from fusing, so it bounds the stored int16
    // values and the slope survives.
    const NiftiImage stepwise = run(image, {FlipOp{0}, ClampOp{0.0f, 10.0f}});
    EXPECT_EQ(stepwise.header.datatype, DataType::I16);
    EXPECT_EQ(stepwise.header.scl_slope, 2.0);
    const std::vector<float> a = values_of(fused), b = values_of(stepwise);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(a[i], std::min(std::max(stored[i] * 2.0f, 0.0f), 10.0f));
        EXPECT_EQ(b[i], std::min(std::max<float>(stored[i], 0.0f), 10.0f) * 2.0f);
    }
}

TEST(LazyFusedPass, Float64BecomesFloat32) {
    const std::vector<double> values{1, 2, 3, 4};
    const NiftiImage image =
        NiftiImage::from_array(TypedArray(NdArray<double>::from_values_column_major(values, {2, 2, 1}).value()));
    const NiftiImage out = run(image, {ZNormalizeOp{}});
    EXPECT_EQ(out.header.datatype, DataType::F32);
    // The output owns a float32 array instead of a view over the double input.
    EXPECT_NE(out.data.owned()->get_if<float>(), nullptr);
}

// ---- Voxel runs ----

TEST(VoxelRun, ReadsUnscaledColumnMajorStorageInPlace) {
    const NiftiImage owned = random_volume({6, 5, 4}, Layout::ColumnMajor, 1);
    // Unscaled column-major float32 needs no conversion: the run's data pointer is the image's own
    // storage.
    EXPECT_EQ(to_contiguous_f32(owned).value().values().data(), owned.as_f32_slice()->data());

    std::vector<std::uint8_t> bytes(6 * 5 * 4 * sizeof(float));
    const NiftiImage mapped = shared_bytes_image(DataType::F32, true, bytes, 352, {6, 5, 4});
    const VoxelRun run_of_bytes = to_contiguous_f32(mapped).value();
    // For an image over shared bytes, the run points into that buffer at the voxel offset given to
    // shared_bytes_image, again without copying.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(run_of_bytes.values().data()),
              mapped.data.bytes()->buffer + 352);
}

TEST(VoxelRun, IsColumnMajorAndScaledForEveryLayout) {
    const Shape shape{4, 3, 2};
    for (Layout layout : {Layout::ColumnMajor, Layout::RowMajor, Layout::Reversed}) {
        SCOPED_TRACE(layout_name(layout));
        NiftiImage image = volume_of(shape, layout, [](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            return static_cast<float>(x + 10 * y + 100 * z);
        });
        image.header.scl_slope = 2.0;
        image.header.scl_inter = 1.0;
        // For each layout the run is in column-major index order with slope and intercept applied.
        // Worked case: voxel (1, 2, 1) holds 121 and lands at index 1 + 4 · (2 + 3 · 1) = 21 as
        // 121 · 2 + 1 = 243.
        const VoxelRun voxels = to_contiguous_f32(image).value();
        EXPECT_EQ(voxels.shape(), shape);
        std::size_t i = 0;
        for (std::uint64_t z = 0; z < 2; ++z)
            for (std::uint64_t y = 0; y < 3; ++y)
                for (std::uint64_t x = 0; x < 4; ++x)
                    ASSERT_EQ(voxels.values()[i++], static_cast<float>(x + 10 * y + 100 * z) * 2.0f + 1.0f);
    }
}

// ---- Resampling ----

TEST(LazyResample, PositiveScalingIsTheSeparableResampling) {
    const NiftiImage image = random_volume({8, 8, 4}, Layout::ColumnMajor, 2);
    // A positive diagonal with an output shape must match the eager resample_to_shape bit for bit,
    // header datatype and axis count included.
    const NiftiImage out = run(image, {AffineOp{Extent3{4, 4, 4}, diagonal_matrix(2, 2, 1), true}});
    const NiftiImage eager = transforms::resample::resample_to_shape(image, {4, 4, 4}, true).value();
    EXPECT_EQ(out.shape, (Shape{4, 4, 4}));
    EXPECT_EQ(bits_of(out), bits_of(eager));
    const AffineMatrix a = out.header.affine();
    // Step 2 with offset 0.5 along x and y; z keeps step 1 and no offset.
    const AffineMatrix want = {{{2, 0, 0, 0.5}, {0, 2, 0, 0.5}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(a, want);
    EXPECT_EQ(out.header.pixdim[1], 2.0);
    EXPECT_EQ(out.header.pixdim[3], 1.0);
    EXPECT_EQ(out.header.datatype, DataType::F32);
    EXPECT_EQ(out.header.ndim, 3);
}

// The per-voxel gather against sampling written out by hand, on a 5 x 4 x 3 volume.
TEST(LazyResample, GatherSamplesWhereTheMatrixPoints) {
    const Shape in{5, 4, 3};
    const NiftiImage image = random_volume(in, Layout::ColumnMajor, 3);
    const std::vector<float> v = values_of(image);
    const auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return v[x + 5 * (y + 4 * z)]; };
    Matrix4f shift_x = diagonal_matrix(1, 1, 1);
    shift_x[0][3] = 1.0f;
    Matrix4f half_y = diagonal_matrix(1, 1, 1);
    half_y[1][3] = 0.5f;
    // Zero-initialised, then ones at (0, 1), (1, 0), (2, 2) and (3, 3): output axis 0 reads input
    // axis 1 and the reverse.
    Matrix4f swap_xy{};
    swap_xy[0][1] = swap_xy[1][0] = swap_xy[2][2] = swap_xy[3][3] = 1.0f;

    // A std::nullopt shape keeps the input's shape, and samples outside the input read 0, e.g.
    // shift_x at x = 4, half_y at y = 3, and the negative diagonal everywhere but x = 0. Halves
    // round away from zero: with step 0.5, x = 3 reads 1.5 → 2 = (3 + 1) / 2, while x = 9 reads
    // 4.5 → 5, past the last voxel, giving 0.
    struct Case {
        const char* name;
        AffineOp op;
        std::function<float(std::uint64_t, std::uint64_t, std::uint64_t)> want;
    } cases[] = {
        {"nearest, one voxel along x", AffineOp{std::nullopt, shift_x, false},
         [&](auto x, auto y, auto z) { return x + 1 < 5 ? at(x + 1, y, z) : 0.0f; }},
        {"trilinear, half a voxel along y", AffineOp{std::nullopt, half_y, true},
         [&](auto x, auto y, auto z) { return y + 1 < 4 ? at(x, y, z) * 0.5f + at(x, y + 1, z) * 0.5f : 0.0f; }},
        {"axes 0 and 1 swapped", AffineOp{Extent3{4, 5, 3}, swap_xy, true},
         [&](auto x, auto y, auto z) { return at(y, x, z); }},
        {"negative diagonal", AffineOp{std::nullopt, diagonal_matrix(-1, 1, 1), true},
         [&](auto x, auto y, auto z) { return x == 0 ? at(0, y, z) : 0.0f; }},
        {"nearest at half positions, halves away from zero", AffineOp{Extent3{10, 4, 3}, diagonal_matrix(0.5f, 1, 1), false},
         [&](auto x, auto y, auto z) { return x < 9 ? at((x + 1) / 2, y, z) : 0.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NiftiImage out = run(image, {c.op});
        const Shape& s = out.shape;
        const std::vector<float> got = values_of(out);
        for (std::uint64_t z = 0; z < s[2]; ++z)
            for (std::uint64_t y = 0; y < s[1]; ++y)
                for (std::uint64_t x = 0; x < s[0]; ++x)
                    ASSERT_EQ(f32_bits(got[x + s[0] * (y + s[1] * z)]), f32_bits(c.want(x, y, z)))
                        << x << "," << y << "," << z;
    }
}

TEST(LazyResample, ReadsAFlippedImageByPosition) {
    // Two voxels (a, b) along axis 0 after a flip, doubled: a, a*0.75 + b*0.25, ..., b.
    const NiftiImage flipped = run(volume_of({2, 1, 1}, Layout::ColumnMajor, [](std::uint64_t x, auto, auto) {
        return x == 0 ? 8.0f : 4.0f;
    }), {FlipOp{1}});
    // Consistent with sample positions −0.25, 0.25, 0.75, 1.25 held at the edge voxels: 4, 4 ·
    // 0.75 + 8 · 0.25 = 5, 4 · 0.25 + 8 · 0.75 = 7, 8; the leading 4 shows the flipped values are
    // read by position, not by storage order.
    const std::vector<float> got = values_of(run(flipped, {AffineOp{Extent3{4, 1, 1}, diagonal_matrix(0.5f, 1, 1), true}}));
    EXPECT_EQ(got, (std::vector<float>{4.0f, 5.0f, 7.0f, 8.0f}));
}

// ---- Whole lists: layouts and threads ----

std::vector<std::vector<LazyOp>> representative_lists() {
    // The shear term and z shift make this matrix non-diagonal, unlike every other affine in the
    // lists; FlipOp{5} flips axes 0 and 2.
    Matrix4f tilted = diagonal_matrix(1.25f, 0.8f, 1.0f);
    tilted[0][1] = 0.1f;
    tilted[2][3] = -0.5f;
    return {
        {ZNormalizeOp{}, ClampOp{-1.0f, 1.0f}},
        {ScaleShiftOp{0.01f, -1.0f}, ClampOp{-0.5f, 0.5f}},
        {ClampOp{60.0f, 140.0f}, ZNormalizeOp{}},
        {AffineOp{Extent3{21, 30, 11}, diagonal_matrix(1.5f, 0.8f, 2.0f), true}},
        {AffineOp{Extent3{30, 20, 16}, tilted, true}, ZNormalizeOp{}},
        {FlipOp{5}, AffineOp{Extent3{17, 17, 17}, diagonal_matrix(2, 1.5f, 1.25f), false}},
        {ZNormalizeOp{}, FlipOp{2}, ClampOp{-2.0f, 2.0f}},
    };
}

TEST(LazyExecutor, LayoutsGiveIdenticalResults) {
    const Shape shape{31, 24, 22};
    const auto lists = representative_lists();
    std::vector<std::vector<std::uint32_t>> want;
    // Reference bits come from column-major input; one seed gives one logical volume in every
    // layout, so the other layouts must reproduce them bit for bit, z-normalisation included.
    for (const auto& ops : lists) want.push_back(bits_of(run(random_volume(shape, Layout::ColumnMajor, 7), ops)));
    for (Layout layout : {Layout::RowMajor, Layout::Reversed}) {
        SCOPED_TRACE(layout_name(layout));
        const NiftiImage image = random_volume(shape, layout, 7);
        for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(bits_of(run(image, lists[i])), want[i]) << "list " << i;
    }
}

TEST(LazyExecutor, OneAndEightPoolThreadsAgree) {
    const NiftiImage image = random_volume({64, 48, 40}, Layout::ColumnMajor, 11);
    for (const auto& ops : representative_lists()) {
        const auto bits = [&] { return bits_of(run(image, ops)); };
        // Results must not depend on the pool's thread count, so splitting the work must not
        // change any value, not even through the grouping of the statistics sums.
        EXPECT_EQ(with_thread_limit(1, bits), with_thread_limit(8, bits));
    }
}

TEST(LazyExecutor, EmptyListSharesBytesAndFlipMaskZeroCopies) {
    std::vector<std::uint8_t> bytes(2 * 3 * 4 * sizeof(float), 0x3f);
    const NiftiImage mapped = shared_bytes_image(DataType::F32, true, bytes, 352, {2, 3, 4});
    const NiftiImage copy = run(mapped, {});
    // An empty op list returns an image over the same shared buffer.
    EXPECT_EQ(copy.data.bytes()->buffer, mapped.data.bytes()->buffer);

    const NiftiImage image = random_volume({3, 2, 2}, Layout::RowMajor, 5);
    // A zero mask flips no axis, so the values come back unchanged.
    const NiftiImage flipped = run(image, {FlipOp{0}});
    EXPECT_EQ(bits_of(flipped), bits_of(image));
    EXPECT_EQ(bits_of(run(image, {FlipOp{0xF8}})), bits_of(image));  // bits 3..7 are ignored
}

// ---- Errors ----

TEST(LazyExecutor, ErrorsStopTheRun) {
    const NiftiImage image = random_volume({4, 4, 4}, Layout::ColumnMajor, 1);
    const NiftiImage empty = volume_of({0, 2, 2}, Layout::ColumnMajor, [](auto, auto, auto) { return 0.0f; });
    const NiftiImage with_nan = volume_of({2, 2, 2}, Layout::ColumnMajor, [](std::uint64_t x, auto, auto) {
        return x == 1 ? kNaN : 1.0f;
    });
    const NiftiImage four_d = NiftiImage::from_array(
        TypedArray(NdArray<float>::from_values_column_major(std::vector<float>(16, 1.0f), {2, 2, 2, 2}).value()));
    const NiftiImage two_d = NiftiImage::from_array(
        TypedArray(NdArray<float>::from_values_column_major(std::vector<float>(4, 1.0f), {2, 2}).value()));
    // A record whose shape list claims more voxels than its array holds: the fused pass refuses it as
    // InvalidDimensions "Shape mismatch", an intended difference from the eager transforms, which build
    // their result from the array's own shape.
    NiftiImage mismatched = random_volume({2, 2, 2}, Layout::ColumnMajor, 1);
    mismatched.shape = {3, 3, 3};
    const AffineOp to_444{Extent3{4, 4, 4}, diagonal_matrix(1, 1, 1), true};
    // 2^40 voxels per axis makes 2^120 in all, beyond 64 bits; the case expects AllocationFailed,
    // and its empty text lets any message pass the prefix check.
    const std::uint64_t huge = std::uint64_t{1} << 40;

    // The first two cases append ClampOp{5, 1}, itself an error, so their expected z-normalisation
    // messages show the earlier op's error is the one reported. The NaN bound shows 0.1f printed
    // at double precision, and FlipOp{4} names axis 2 on a 2-D image.
    struct Case {
        const char* name;
        const NiftiImage& image;
        std::vector<LazyOp> ops;
        ErrorKind kind;
        std::string display;
    } cases[] = {
        {"z-normalise nothing", empty, {ZNormalizeOp{}, ClampOp{5, 1}}, ErrorKind::InvalidDimensions,
         "invalid dimensions: z-normalization on empty array"},
        {"NaN voxel", with_nan, {ZNormalizeOp{}, ClampOp{5, 1}}, ErrorKind::ConfigurationError,
         "configuration error: z-normalization statistics are not finite (input contains NaN or infinity)"},
        {"reversed bounds", image, {ClampOp{5, 1}}, ErrorKind::ConfigurationError,
         "configuration error: clamp requires min <= max, got min = 5, max = 1"},
        {"NaN bound", image, {ScaleShiftOp{2, 0}, ClampOp{0.1f, kNaN}}, ErrorKind::ConfigurationError,
         "configuration error: clamp requires min <= max, got min = 0.10000000149011612, max = NaN"},
        {"reversed bounds, stepwise", image, {FlipOp{1}, ClampOp{5, 1}}, ErrorKind::ConfigurationError,
         "configuration error: clamp requires min <= max, got min = 5, max = 1"},
        {"four axes", four_d, {to_444}, ErrorKind::InvalidDimensions,
         "invalid dimensions: resampling requires a 3D image, got 4 dimensions"},
        {"empty axis, separable", empty, {to_444}, ErrorKind::InvalidDimensions,
         "invalid dimensions: cannot resample an image with an empty axis (shape [0, 2, 2])"},
        {"empty axis, gather", empty, {FlipOp{2}, AffineOp{Extent3{4, 4, 4}, diagonal_matrix(-1, 1, 1), false}},
         ErrorKind::InvalidDimensions, "invalid dimensions: cannot resample an image with an empty axis (shape [0, 2, 2])"},
        {"zero output length", image, {AffineOp{Extent3{4, 0, 4}, diagonal_matrix(1, 1, 1), true}},
         ErrorKind::InvalidDimensions, "invalid dimensions: Target shape dimension 1 cannot be 0"},
        {"output beyond memory", image, {AffineOp{Extent3{huge, huge, huge}, diagonal_matrix(1, 1, 1), false}},
         ErrorKind::AllocationFailed, ""},
        {"flip of a missing axis", two_d, {FlipOp{4}, ZNormalizeOp{}}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Axis 2 out of bounds for image with 2 dimensions"},
        {"shape list disagrees with the voxels", mismatched, {ZNormalizeOp{}}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Shape mismatch: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<NiftiImage> out = execute_lazy_pipeline(c.image, c.ops);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind(), c.kind);
        // Only a prefix is compared, so the mismatch case's trailing details and any allocation
        // message go unchecked.
        EXPECT_EQ(out.error().display().substr(0, c.display.size()), c.display);
    }
}

}  // namespace
}  // namespace quarn
