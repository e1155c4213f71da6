// pipeline_compose_test.cpp - transform steps, their lazy forms, the merge rules, and eager and lazy application.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "pipeline/compose.hpp"
#include "transforms/intensity.hpp"
#include "transforms/resample.hpp"
#include "pipeline_test_support.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace quarn::pipeline;

// Quiet NaN fed to the spacing form below, where the test expects it refused just as 0 and −1 are.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns a copy of image with only the three diagonal entries of its affine replaced; the image
// is taken by value, so the caller's is left as it was. The 1 x 1 x 2.5 case below reads its input
// spacing from this diagonal.
NiftiImage with_pixdim(NiftiImage image, double p0, double p1, double p2) {
    AffineMatrix a = image.header.affine();
    a[0][0] = p0;
    a[1][1] = p1;
    a[2][2] = p2;
    image.header.set_affine(a);
    return image;
}

// ---- Lazy forms ----

TEST(TransformSteps, ResamplingLazyForms) {
    // Voxel values play no part here: only the shape, interpolation and matrix of each form are
    // checked.
    const auto flat = [](auto, auto, auto) { return 1.0f; };
    const NiftiImage big = volume_of({128, 128, 64}, Layout::ColumnMajor, flat);
    const NiftiImage thick = with_pixdim(volume_of({100, 100, 60}, Layout::ColumnMajor, flat), 1, 1, 2.5);
    const NiftiImage single = volume_of({1, 1, 1}, Layout::ColumnMajor, flat);
    // image is a reference, which is why the three volumes are declared before the array and
    // outlive it.
    struct Case {
        const char* name;
        std::unique_ptr<Transform> step;
        const NiftiImage& image;
        Extent3 shape;
        std::array<float, 3> diagonal;
    };
    // Worked numbers: 128 x 128 x 64 to 64^3 steps 128 / 64 = 2 and 64 / 64 = 1; spacing 2 from 1
    // x 1 x 2.5 mm gives 100 · 1 / 2 = 50 and 60 · 2.5 / 2 = 75 voxels with steps 2 and 2 / 2.5 =
    // 0.8; a single voxel stays one voxel with step 5.
    Case cases[] = {
        {"shape 64^3 from 128x128x64", std::make_unique<ResampleToShapeTransform>(Extent3{64, 64, 64}), big,
         {64, 64, 64}, {2, 2, 1}},
        {"spacing 2 from 1x1x2.5 mm", std::make_unique<ResampleToSpacingTransform>(std::array<float, 3>{2, 2, 2}),
         thick, {50, 50, 75}, {2, 2, 0.8f}},
        {"spacing 5 from one voxel", std::make_unique<ResampleToSpacingTransform>(std::array<float, 3>{5, 5, 5}),
         single, {1, 1, 1}, {5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<LazyOp> op = c.step->lazy_op(c.image);
        ASSERT_TRUE(op.has_value());
        // std::get throws if the form is not an AffineOp, which fails the test instead of reading
        // the wrong alternative.
        const AffineOp& affine = std::get<AffineOp>(*op);
        EXPECT_EQ(affine.output_shape, c.shape);
        EXPECT_TRUE(affine.trilinear);
        EXPECT_EQ(affine.matrix, diagonal_matrix(c.diagonal[0], c.diagonal[1], c.diagonal[2]));
        EXPECT_FALSE(c.step->requires_eager());
    }
}

// Each input here makes lazy_op return no form, leaving the eager transform to deal with it;
// ErrorsInBothModes shows its errors for the 4-D image and a zero spacing reaching the caller.
TEST(TransformSteps, ResamplingHasNoLazyFormWhereTheEagerTransformMustDecide) {
    const auto flat = [](auto, auto, auto) { return 1.0f; };
    const NiftiImage cube = volume_of({4, 4, 4}, Layout::ColumnMajor, flat);
    const NiftiImage two_d = NiftiImage::from_array(
        TypedArray(NdArray<float>::from_values_column_major(std::vector<float>(4, 1.0f), {2, 2}).value()));
    const NiftiImage four_d = NiftiImage::from_array(
        TypedArray(NdArray<float>::from_values_column_major(std::vector<float>(16, 1.0f), {2, 2, 2, 2}).value()));
    const ResampleToShapeTransform to_shape(Extent3{2, 2, 2});
    EXPECT_FALSE(to_shape.lazy_op(two_d));
    EXPECT_FALSE(to_shape.lazy_op(four_d));
    EXPECT_FALSE(ResampleToShapeTransform(Extent3{2, 0, 2}).lazy_op(cube));
    for (float bad : {0.0f, -1.0f, kNaN}) {
        EXPECT_FALSE(ResampleToSpacingTransform({1, bad, 1}).lazy_op(cube)) << bad;
    }
    EXPECT_FALSE(ResampleToSpacingTransform({1, 1, 1}).lazy_op(four_d));
}

TEST(TransformSteps, IntensityAndFlipForms) {
    const NiftiImage image = random_volume({3, 3, 3}, Layout::ColumnMajor, 1);
    // ZNormalize and Clamp offer forms, Clamp keeping its bounds exactly, while Rescale offers
    // none because it requires an eager run.
    EXPECT_TRUE(std::holds_alternative<ZNormalizeOp>(*ZNormalizeTransform().lazy_op(image)));
    const ClampOp clamp = std::get<ClampOp>(*ClampTransform(-1.5f, 2.0f).lazy_op(image));
    EXPECT_EQ(clamp.min, -1.5f);
    EXPECT_EQ(clamp.max, 2.0f);
    const RescaleTransform rescale(0, 1);
    EXPECT_TRUE(rescale.requires_eager());
    EXPECT_FALSE(rescale.lazy_op(image));
    // Built from 0, the flip's lazy form carries an empty axis mask.
    EXPECT_EQ(std::get<FlipOp>(*FlipTransform(0).lazy_op(image)).axes_mask, 0);
}

// flip_mask_of sets bit i once for each axis i below 3: {0, 0} gives 1, {2, 0} gives 1 | 4 = 5,
// and axes 3 and above are dropped, so {8, 1} gives 2. axes_of_mask lists bits 0 to 2 in ascending
// order, so 0xF8 yields nothing.
TEST(TransformSteps, FlipMaskOfAxes) {
    struct Case {
        std::vector<std::uint64_t> axes;
        std::uint8_t mask;
    } cases[] = {{{}, 0}, {{0, 0}, 1}, {{2, 0}, 5}, {{5}, 0}, {{8, 1}, 2}, {{0, 1, 2, 3}, 7}};
    for (const Case& c : cases) EXPECT_EQ(flip_mask_of(c.axes), c.mask);
    EXPECT_EQ(axes_of_mask(5), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(axes_of_mask(0xF8), (std::vector<std::uint64_t>{}));
}

// ---- Merge rules ----

TEST(MergeRules, AdjacentAffinesAndScaleShiftsMerge) {
    Matrix4f shifted = diagonal_matrix(2, 1, 1);
    shifted[0][3] = 0.5f;
    std::vector<LazyOp> pending;
    // Two trilinear affines merge into one with the later output shape. Worked product: diag(2, 1,
    // 1) with x shift 0.5, times diag(2, 3, 0.5), gives diag(4, 3, 0.5); the earlier matrix has no
    // shift, so the 0.5 survives.
    add_merged(pending, AffineOp{Extent3{8, 8, 8}, diagonal_matrix(2, 3, 0.5f), true});
    add_merged(pending, AffineOp{Extent3{4, 5, 6}, shifted, true});
    ASSERT_EQ(pending.size(), 1u);
    const AffineOp& merged = std::get<AffineOp>(pending[0]);
    EXPECT_EQ(merged.output_shape, (Extent3{4, 5, 6}));
    Matrix4f want = diagonal_matrix(4, 3, 0.5f);  // the later matrix on the left: its shift stays
    want[0][3] = 0.5f;
    EXPECT_EQ(merged.matrix, want);

    // Nearest-neighbour interpolation differs from the pending trilinear affine, so it is
    // appended, not merged; the two scale-shifts then fold into 6x − 1, leaving three entries.
    add_merged(pending, AffineOp{std::nullopt, diagonal_matrix(1, 1, 1), false});  // other interpolation
    add_merged(pending, ScaleShiftOp{2.0f, 1.0f});
    add_merged(pending, ScaleShiftOp{3.0f, -4.0f});
    ASSERT_EQ(pending.size(), 3u);
    const ScaleShiftOp& s = std::get<ScaleShiftOp>(pending[2]);
    EXPECT_EQ(s.scale, 6.0f);
    EXPECT_EQ(s.offset, -1.0f);  // (x * 2 + 1) * 3 - 4
}

// Merging looks only at the last entry: the ZNormalize keeps the two affines apart, and neither a
// scale-shift with a clamp nor two clamps fold here, so all six ops stay.
TEST(MergeRules, OnlyTheLastPendingOperationAbsorbs) {
    std::vector<LazyOp> pending;
    add_merged(pending, AffineOp{Extent3{4, 4, 4}, diagonal_matrix(2, 2, 2), true});
    add_merged(pending, ZNormalizeOp{});
    add_merged(pending, AffineOp{Extent3{2, 2, 2}, diagonal_matrix(2, 2, 2), true});
    add_merged(pending, ScaleShiftOp{2, 0});
    add_merged(pending, ClampOp{0, 1});
    add_merged(pending, ClampOp{0, 2});
    ASSERT_EQ(pending.size(), 6u);
}

// ---- Applying ----

std::unique_ptr<TransformPipeline> chain(bool lazy, std::vector<std::unique_ptr<Transform>> steps) {
    // Each step is moved into the pipeline and every add is expected to succeed; the caller's
    // vector is left with moved-from pointers.
    auto p = std::make_unique<TransformPipeline>(lazy);
    for (auto& s : steps) EXPECT_TRUE(p->add(std::move(s)).ok());
    return p;
}

// The fold expression moves each argument into a heap object of its own concrete type, in argument
// order, which is the order chain adds them.
template <class... Steps>
std::vector<std::unique_ptr<Transform>> steps_of(Steps... steps) {
    std::vector<std::unique_ptr<Transform>> v;
    (v.push_back(std::make_unique<Steps>(std::move(steps))), ...);
    return v;
}

TEST(TransformPipeline, AdjacentResamplingsBecomeOne) {
    // 16^3 of 1 mm: to 8^3, then to 1 mm. Lazily both forms are taken from the 16^3 input and merge into
    // 16^3 -> 16^3, the identity; eagerly the voxels pass through 8^3.
    const NiftiImage image = random_volume({16, 16, 16}, Layout::ColumnMajor, 6);
    const auto steps = [] {
        return steps_of(ResampleToShapeTransform(Extent3{8, 8, 8}), ResampleToSpacingTransform({1, 1, 1}));
    };
    const NiftiImage lazy = chain(true, steps())->apply(image).value();
    const NiftiImage eager = chain(false, steps())->apply(image).value();
    // Bit equality with the input shows the merged lazy form changed no value, while the eager
    // trip through 8^3 does; both still end at the same shape.
    EXPECT_EQ(bits_of(lazy), bits_of(image));
    EXPECT_NE(bits_of(eager), bits_of(image));
    EXPECT_EQ(eager.shape, lazy.shape);
}

TEST(TransformPipeline, LazyEqualsEagerWherePromised) {
    const NiftiImage image = random_volume({24, 20, 14}, Layout::Reversed, 9);
    using Steps = std::vector<std::unique_ptr<Transform>>;
    // The lists mix fused intensity steps, resamplings kept apart by a ZNormalize, and a Rescale,
    // which has no lazy form and so needs an eager run inside the lazy pipeline.
    const std::vector<std::function<Steps()>> lists = {
        [] { return steps_of(ZNormalizeTransform(), ClampTransform(-1, 1)); },
        [] { return steps_of(ClampTransform(0, 100), ZNormalizeTransform()); },
        [] { return steps_of(ResampleToShapeTransform(Extent3{12, 10, 7}), ZNormalizeTransform(),
                             ResampleToShapeTransform(Extent3{6, 5, 4})); },
        [] { return steps_of(ZNormalizeTransform(), RescaleTransform(0, 1), ClampTransform(0.25f, 0.75f),
                             FlipTransform(3)); },
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        const NiftiImage lazy = chain(true, lists[i]())->apply(image).value();
        const NiftiImage eager = chain(false, lists[i]())->apply(image).value();
        const std::vector<float> a = values_of(lazy), b = values_of(eager);
        ASSERT_EQ(a.size(), b.size());
        // Equal up to the grouping of the z-score sums, which follows the memory order read.
        for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], b[k], 2e-6) << k;
        EXPECT_EQ(lazy.header.affine(), eager.header.affine());
    }
}

// With no steps both modes return an image whose byte buffer pointer is the input's own.
TEST(TransformPipeline, NothingToRunGivesACopy) {
    std::vector<std::uint8_t> bytes(2 * 2 * 2 * sizeof(float));
    const NiftiImage mapped = shared_bytes_image(DataType::F32, true, bytes, 352, {2, 2, 2});
    for (bool lazy : {true, false}) {
        const NiftiImage out = TransformPipeline(lazy).apply(mapped).value();
        EXPECT_EQ(out.data.bytes()->buffer, mapped.data.bytes()->buffer);
    }
}

TEST(TransformPipeline, ErrorsInBothModes) {
    const NiftiImage image = random_volume({4, 4, 4}, Layout::ColumnMajor, 2);
    const NiftiImage four_d = NiftiImage::from_array(
        TypedArray(NdArray<float>::from_values_column_major(std::vector<float>(16, 1.0f), {2, 2, 2, 2}).value()));
    for (bool lazy : {true, false}) {
        SCOPED_TRACE(lazy);
        EXPECT_EQ(chain(lazy, steps_of(ClampTransform(5, 1)))->apply(image).error().display(),
                  "configuration error: clamp requires min <= max, got min = 5, max = 1");
        EXPECT_EQ(chain(lazy, steps_of(ResampleToShapeTransform(Extent3{2, 2, 2})))->apply(four_d).error().display(),
                  "invalid dimensions: resampling requires a 3D image, got 4 dimensions");
        // The zero spacing is reported even behind a ZNormalize, with the spacing step's own
        // message.
        EXPECT_EQ(chain(lazy, steps_of(ZNormalizeTransform(), ResampleToSpacingTransform({1, 0, 1})))
                      ->apply(image)
                      .error()
                      .display(),
                  "invalid dimensions: Target spacing must be > 0, got 0 for dimension 1");
    }
}

}  // namespace
}  // namespace quarn
