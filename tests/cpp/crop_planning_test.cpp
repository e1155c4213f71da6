// crop_planning_test.cpp - crop-region planning against a reference that keeps explicit voxel lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nifti/image/image.hpp"
#include "transforms/crop_planning.hpp"
#include "transforms/random.hpp"

namespace quarn {
namespace {

using transforms::crop::compute_crop_regions;
using transforms::crop::compute_random_spatial_crops;
using transforms::crop::region_around_point;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 3-D label held row-major (axis 2 fastest) in a vector, with views in three memory layouts.
struct Label {
    Extent3 shape;
    std::vector<float> values;  // row-major

    float& at(std::uint64_t i, std::uint64_t j, std::uint64_t k) { return values[(i * shape[1] + j) * shape[2] + k]; }
    float at(const Extent3& p) const { return values[(p[0] * shape[1] + p[1]) * shape[2] + p[2]]; }

    LabelVolumeF32 row_major() const {
        const std::int64_t s2 = 1, s1 = static_cast<std::int64_t>(shape[2]), s0 = static_cast<std::int64_t>(shape[1] * shape[2]);
        return {values.data(), shape, {s0, s1, s2}};
    }
};

Label make_label(Extent3 shape, float fill = 0.0f) {
    return Label{shape, std::vector<float>(shape[0] * shape[1] * shape[2], fill)};
}

// The same voxels copied column-major (axis 0 fastest), and axis-1-reversed over that copy.
struct ColumnMajorCopy {
    std::vector<float> values;
    LabelVolumeF32 view;
    LabelVolumeF32 reversed_axis1_storage;  // storage order reversed along axis 1, same logical voxels
    std::vector<float> reversed_values;
};
ColumnMajorCopy column_major_copy(const Label& l) {
    ColumnMajorCopy c;
    const Extent3 n = l.shape;
    c.values.resize(l.values.size());
    c.reversed_values.resize(l.values.size());
    for (std::uint64_t i = 0; i < n[0]; ++i)
        for (std::uint64_t j = 0; j < n[1]; ++j)
            for (std::uint64_t k = 0; k < n[2]; ++k) {
                c.values[i + n[0] * (j + n[1] * k)] = l.at({i, j, k});
                c.reversed_values[i + n[0] * ((n[1] - 1 - j) + n[1] * k)] = l.at({i, j, k});
            }
    const auto s1 = static_cast<std::int64_t>(n[0]), s2 = static_cast<std::int64_t>(n[0] * n[1]);
    c.view = {c.values.data(), n, {1, s1, s2}};
    c.reversed_axis1_storage = {c.reversed_values.data() + (n[1] - 1) * n[0], n, {1, -s1, s2}};
    return c;
}

// The planner written plainly: explicit voxel lists in index order, one draw per pick.
std::vector<CropRegion> reference_plan(const Label& label, std::uint64_t n, const LabelCropOptions& o) {
    std::vector<Extent3> fg, bg;
    for (std::uint64_t i = 0; i < label.shape[0]; ++i)
        for (std::uint64_t j = 0; j < label.shape[1]; ++j)
            for (std::uint64_t k = 0; k < label.shape[2]; ++k) {
                const float v = label.at({i, j, k});
                if (v > o.threshold) fg.push_back({i, j, k});
                else if (v <= o.threshold) bg.push_back({i, j, k});
            }
    if (fg.empty()) return *compute_random_spatial_crops(label.shape, o.patch_size, n, {o.seed, true});
    SeededRng rng = rng_from_seed(o.seed.value_or(42));
    const auto pick = [&](const std::vector<Extent3>& list) {
        return region_around_point(list[rng.index_below(list.size())], label.shape, o.patch_size);
    };
    const float q = static_cast<float>(n) / (o.pos_neg_ratio + 1.0f);
    const std::uint64_t num_pos = !(q > 0) ? 0 : q >= 0x1p64f ? UINT64_MAX : static_cast<std::uint64_t>(q);
    std::vector<CropRegion> out;
    for (std::uint64_t s = 0; s < std::min(n, std::max(num_pos, o.min_pos_samples)); ++s) out.push_back(pick(fg));
    for (std::uint64_t s = 0; num_pos < n && s < n - num_pos && !bg.empty(); ++s) out.push_back(pick(bg));
    while (out.size() < n) {
        if (rng.unit_f32() < 0.5f) out.push_back(pick(fg));
        else if (!bg.empty()) out.push_back(pick(bg));
    }
    out.resize(n);
    return out;
}

std::vector<CropRegion> plan(const LabelVolumeF32& v, std::uint64_t n, const LabelCropOptions& o) {
    auto r = compute_crop_regions(v, n, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<CropRegion>{};
}

void expect_inside(const std::vector<CropRegion>& regions, const Extent3& shape) {
    for (const CropRegion& r : regions)
        for (int a = 0; a < 3; ++a) {
            EXPECT_LE(r.start[a], r.end[a]);
            EXPECT_LE(r.end[a], shape[a]);
            EXPECT_EQ(r.size[a], r.end[a] - r.start[a]);
        }
}

// ---- Random spatial crops ----

TEST(RandomSpatialCrops, StartsDrawnFromTheExclusiveRange) {
    struct Case {
        Extent3 shape, patch;
        bool allow_smaller;
        Extent3 max_start;  // largest start each axis may take
    };
    const Case cases[] = {
        {{100, 100, 100}, {64, 64, 64}, false, {35, 35, 35}},  // 36 itself is never drawn
        {{64, 80, 64}, {64, 64, 64}, false, {0, 15, 0}},        // equal length: the range is [0, 1)
        {{100, 100, 100}, {128, 64, 64}, true, {99, 99, 99}},
    };
    for (const Case& c : cases) {
        const auto regions = compute_random_spatial_crops(c.shape, c.patch, 400, {std::nullopt, c.allow_smaller});
        ASSERT_TRUE(regions.ok());
        ASSERT_EQ(regions->size(), 400u);
        expect_inside(*regions, c.shape);
        Extent3 seen{};
        for (const CropRegion& r : *regions)
            for (int a = 0; a < 3; ++a) {
                EXPECT_LE(r.start[a], c.max_start[a]);
                seen[a] = std::max(seen[a], r.start[a]);
                EXPECT_EQ(r.size[a], std::min(c.patch[a], c.shape[a] - r.start[a]));
            }
        for (int a = 0; a < 3; ++a) EXPECT_GE(seen[a] + 5, c.max_start[a]) << "axis " << a;  // range covered
    }
}

TEST(RandomSpatialCrops, DegenerateInputsGiveEmptyLists) {
    const RandomCropOptions strict{};
    EXPECT_TRUE(compute_random_spatial_crops({100, 100, 100}, {128, 64, 64}, 5, strict)->empty());
    EXPECT_TRUE(compute_random_spatial_crops({100, 0, 100}, {1, 1, 1}, 5, {std::nullopt, true})->empty());
    EXPECT_TRUE(compute_random_spatial_crops({100, 100, 100}, {8, 8, 8}, 0, strict)->empty());
}

TEST(RandomSpatialCrops, AbsentSeedIs42AndSeedsRepeat) {
    const auto a = compute_random_spatial_crops({50, 60, 70}, {16, 16, 16}, 20, {});
    const auto b = compute_random_spatial_crops({50, 60, 70}, {16, 16, 16}, 20, {42, false});
    const auto c = compute_random_spatial_crops({50, 60, 70}, {16, 16, 16}, 20, {43, false});
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    // Starts are drawn axis by axis, one 64-bit value each.
    SeededRng rng = rng_from_seed(42);
    for (const CropRegion& r : *a) {
        EXPECT_EQ(r.start[0], rng.index_below(34));
        EXPECT_EQ(r.start[1], rng.index_below(44));
        EXPECT_EQ(r.start[2], rng.index_below(54));
    }
}

TEST(RandomSpatialCrops, HugePatchAndCountDoNotWrapOrAbort) {
    // start + patch would wrap past 2^64: the end saturates to the volume's end.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const auto r = compute_random_spatial_crops({10, 10, 10}, {huge, 4, 4}, 3, {7, true});
    ASSERT_TRUE(r.ok());
    for (const CropRegion& c : *r) EXPECT_EQ(c.end[0], 10u);
    const auto too_many = compute_random_spatial_crops({10, 10, 10}, {4, 4, 4}, std::uint64_t{1} << 60, {});
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().kind(), ErrorKind::AllocationFailed);
}

// ---- Regions around points ----

TEST(RegionAroundPoint, HalfPatchBeforeTheCentreCutAtTheFarEnd) {
    struct Case {
        std::uint64_t centre, expect_start, expect_end;
    };
    const Case cases[] = {{3, 0, 64}, {95, 63, 100}, {90, 58, 100}, {32, 0, 64}, {33, 1, 65}};
    for (const Case& c : cases) {
        const CropRegion r = region_around_point({c.centre, 0, 0}, {100, 1, 1}, {64, 1, 1});
        EXPECT_EQ(r.start[0], c.expect_start) << c.centre;
        EXPECT_EQ(r.end[0], c.expect_end) << c.centre;
        EXPECT_EQ(r.size[0], c.expect_end - c.expect_start);
    }
}

TEST(CenterCrop, CentredAndCutToTheVolume) {
    struct Case {
        Extent3 shape, patch;
        CropRegion want;
    };
    const Case cases[] = {
        {{100, 120, 80}, {64, 64, 64}, {{18, 28, 8}, {82, 92, 72}, {64, 64, 64}}},
        {{100, 120, 80}, {128, 64, 64}, {{0, 28, 8}, {100, 92, 72}, {100, 64, 64}}},
        {{0, 0, 0}, {64, 64, 64}, {}},  // what callers pass for an image that is not 3-D
        {{5, 5, 5}, {2, 2, 2}, {{1, 1, 1}, {3, 3, 3}, {2, 2, 2}}},  // the odd voxel stays at the far end
    };
    for (const Case& c : cases) EXPECT_EQ(transforms::crop::center_crop_region(c.shape, c.patch), c.want);
}

// ---- Label-aware planning ----

// A label with a few foreground voxels, some NaN and the rest background.
Label sparse_label(Extent3 shape) {
    Label l = make_label(shape);
    std::uint64_t idx = 0;
    for (float& v : l.values) {
        const std::uint64_t h = (idx++ * 2654435761u) % 97;
        v = h < 3 ? 1.0f : h == 50 ? kNaN : 0.0f;
    }
    return l;
}

TEST(LabelCropRegions, MatchesExplicitVoxelListsInEveryLayout) {
    struct Case {
        Extent3 shape;
        std::uint64_t n;
        float ratio;
        std::uint64_t min_pos;
        std::uint64_t seed;
    };
    const Case cases[] = {
        {{9, 7, 5}, 10, 1.0f, 4, 1},      // defaults: five positives, five negatives
        {{9, 7, 5}, 4, 1.0f, 4, 2},       // min_pos raises positives; negative draws cut away
        {{9, 7, 5}, 1, 1.0f, 4, 3},
        {{4, 3, 9000}, 12, 0.5f, 0, 4},   // axis-2 runs longer than one counting unit
        {{20, 1, 1}, 6, -2.0f, 0, 5},     // no positives at all
        {{6, 6, 6}, 9, -1.0f, 0, 6},      // n / 0: every region is positive, no negative draws
        {{6, 6, 6}, 9, -0.5f, 0, 7},      // num_pos 2n exceeds n
        {{6, 6, 6}, 9, kNaN, 2, 8},       // NaN ratio: positives from min_pos only
        {{6, 6, 6}, 0, 1.0f, 4, 9},
        {{64, 64, 300}, 30, 1.0f, 4, 10},  // large enough for the count pass to split over the pool
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << " n=" << c.n);
        Label label = sparse_label(c.shape);
        LabelCropOptions o;
        o.seed = c.seed;
        o.patch_size = {3, 4, 5};
        o.pos_neg_ratio = c.ratio;
        o.min_pos_samples = c.min_pos;
        const auto want = reference_plan(label, c.n, o);
        EXPECT_EQ(want.size(), c.n);
        const ColumnMajorCopy cm = column_major_copy(label);
        EXPECT_EQ(plan(label.row_major(), c.n, o), want);
        EXPECT_EQ(plan(cm.view, c.n, o), want);
        EXPECT_EQ(plan(cm.reversed_axis1_storage, c.n, o), want);
    }
}

TEST(LabelCropRegions, DefaultsCentreEverySmallPlanOnForeground) {
    Label label = sparse_label({12, 11, 10});
    LabelCropOptions o;
    o.patch_size = {4, 4, 4};
    const auto regions = plan(label.row_major(), 4, o);
    ASSERT_EQ(regions.size(), 4u);
    expect_inside(regions, label.shape);
    for (const CropRegion& r : regions) {
        // A full-size box from a start > 0 was placed with its centre voxel at start + half.
        Extent3 centre{};
        bool known = true;
        for (int a = 0; a < 3; ++a) {
            known &= r.start[a] > 0;
            centre[a] = r.start[a] + 2;
        }
        if (known) {
            EXPECT_EQ(label.at(centre), 1.0f);
        }
    }
    EXPECT_EQ(regions, reference_plan(label, 4, o));
}

TEST(LabelCropRegions, NoForegroundFallsBackToRandomCrops) {
    Label label = make_label({30, 20, 10}, 0.0f);
    LabelCropOptions o;
    o.seed = 11;
    o.patch_size = {40, 8, 8};
    const auto regions = plan(label.row_major(), 7, o);
    EXPECT_EQ(regions, *compute_random_spatial_crops(label.shape, o.patch_size, 7, {11, true}));
    // NaN voxels are neither class: an all-NaN label has no foreground either.
    Label nan_label = make_label({5, 5, 5}, kNaN);
    EXPECT_EQ(plan(nan_label.row_major(), 3, o), *compute_random_spatial_crops({5, 5, 5}, o.patch_size, 3, {11, true}));
}

TEST(LabelCropRegions, AllForegroundTopsUpWithPositives) {
    Label label = make_label({5, 6, 7}, 1.0f);
    LabelCropOptions o;
    o.patch_size = {2, 2, 2};
    const auto regions = plan(label.row_major(), 10, o);
    EXPECT_EQ(regions.size(), 10u);
    EXPECT_EQ(regions, reference_plan(label, 10, o));
}

TEST(LabelCropRegions, NaNVoxelsAreNeverCentres) {
    Label label = make_label({8, 8, 8}, kNaN);
    label.at(2, 3, 4) = 1.0f;
    label.at(6, 1, 0) = 1.0f;
    LabelCropOptions o;
    o.patch_size = {1, 1, 1};  // a one-voxel box is its centre
    for (const CropRegion& r : plan(label.row_major(), 50, o)) EXPECT_EQ(label.at(r.start), 1.0f);
}

TEST(LabelCropRegions, HugeCountIsAnAllocationError) {
    Label label = sparse_label({5, 5, 5});
    LabelCropOptions o;
    o.patch_size = {2, 2, 2};
    const auto r = compute_crop_regions(label.row_major(), std::uint64_t{1} << 61, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::AllocationFailed);
}

TEST(LabelCropRegions, ImagesAreScaledAndMustBeThreeDimensional) {
    // An int16 label with slope -1: stored 1 reads as -1 (background), stored -1 as 1 (foreground).
    auto stored = NdArray<std::int16_t>::from_values_column_major(
        std::vector<std::int16_t>{1, 1, -1, 1, 1, 1, 1, 1}, Shape{2, 2, 2});
    ASSERT_TRUE(stored.ok());
    NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*stored)));
    image.header.scl_slope = -1.0;
    LabelCropOptions o;
    o.patch_size = {1, 1, 1};
    const auto regions = compute_crop_regions(image, 6, o);
    ASSERT_TRUE(regions.ok());
    ASSERT_EQ(regions->size(), 6u);
    // Ratio 1 gives three positives, raised to min_pos 4; the only foreground voxel is column-major index 2.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*regions)[i].start, (Extent3{0, 1, 0})) << i;

    auto four_d = NdArray<float>::from_values_column_major(std::vector<float>(16, 1.0f), Shape{2, 2, 2, 2});
    ASSERT_TRUE(four_d.ok());
    const auto none = compute_crop_regions(NiftiImage::from_array(TypedArray(std::move(*four_d))), 5, o);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quarn
