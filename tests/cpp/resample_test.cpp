// resample_test.cpp - axis tables, trilinear and nearest resampling against a per-voxel reference, result headers.
#include "transforms/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "nifti/image/image.hpp"
#include "platform/threads/call_width.hpp"
#include "transforms/orientation.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace quarn::transforms::resample;

// Values are uniform in [-100, 100) and depend only on n and the seed, so each test run and each
// thread count sees the same input.
std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// The source position of output index o straight from the coordinate rule, for the reference below.
struct Tap {
    // lo and hi are the two input indices on the axis, and w_hi weights hi; w_lo is 1 - w_hi, so
    // the two weights sum to one.
    std::uint64_t lo, hi;
    float w_hi, w_lo;
};
// Maps output centre o + 0.5 into input units by m / n and shifts back half a voxel, then clamps
// to [0, m - 1]. For example, n = 2 and m = 4 give x = 0.5 * 2 - 0.5 = 0.5 for o = 0 (lo 0, hi 1,
// w_hi 0.5) and x = 1.5 * 2 - 0.5 = 2.5 for o = 1 (lo 2, hi 3).
Tap reference_tap(std::uint64_t o, std::uint64_t n, std::uint64_t m) {
    float x = (float(o) + 0.5f) * (float(m) / float(n)) - 0.5f;
    if (x < 0.0f) x = 0.0f;
    if (x > float(m - 1)) x = float(m - 1);
    // The min keeps lo inside the axis when float(m - 1) rounds up to m on very long axes.
    const std::uint64_t lo = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(x)), m - 1);
    // At the last input, hi repeats lo, and with x equal to m - 1 the weight on hi is 0.
    const std::uint64_t hi = std::min<std::uint64_t>(lo + 1, m - 1);
    const float w_hi = x - float(lo);
    return {lo, hi, w_hi, 1.0f - w_hi};
}

// Trilinear resampling written voxel by voxel from the rule, column-major in and out.
std::vector<float> reference_trilinear(const std::vector<float>& in, const Extent3& m, const Extent3& n) {
    // n[0] * n[1] * n[2] voxels, indexed column-major like the input, with axis 0 fastest.
    std::vector<float> out(n[0] * n[1] * n[2]);
    // Column-major offset of input voxel (x, y, z): x + m0 * (y + m1 * z).
    const auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) { return in[x + m[0] * (y + m[1] * z)]; };
    for (std::uint64_t k = 0; k < n[2]; ++k) {
        const Tap tz = reference_tap(k, n[2], m[2]);
        for (std::uint64_t j = 0; j < n[1]; ++j) {
            const Tap ty = reference_tap(j, n[1], m[1]);
            for (std::uint64_t i = 0; i < n[0]; ++i) {
                const Tap tx = reference_tap(i, n[0], m[0]);
                // Interpolates along axis 0 at one (y, z) pair, hi term first. Results are
                // compared bit for bit, so changing the order of these multiplies and adds can
                // change the rounding and fail the comparison.
                const auto line = [&](std::uint64_t y, std::uint64_t z) {
                    const float hi = at(tx.hi, y, z) * tx.w_hi;
                    const float lo = at(tx.lo, y, z) * tx.w_lo;
                    return hi + lo;
                };
                // The four (y, z) corners are combined in the fixed order a, b, c, d for the same
                // reason: float addition is not associative.
                const float a = line(ty.hi, tz.lo) * (ty.w_hi * tz.w_lo);
                const float b = line(ty.lo, tz.lo) * (ty.w_lo * tz.w_lo);
                const float c = line(ty.lo, tz.hi) * (ty.w_lo * tz.w_hi);
                const float d = line(ty.hi, tz.hi) * (ty.w_hi * tz.w_hi);
                out[i + n[0] * (j + n[1] * k)] = ((a + b) + c) + d;
            }
        }
    }
    return out;
}

std::vector<float> reference_nearest(const std::vector<float>& in, const Extent3& m, const Extent3& n) {
    const auto index = [](std::uint64_t o, std::uint64_t len_out, std::uint64_t len_in) {
        const float at = (float(o) + 0.5f) * (float(len_in) / float(len_out));
        return std::min<std::uint64_t>(len_in - 1, static_cast<std::uint64_t>(at));
    };
    std::vector<float> out(n[0] * n[1] * n[2]);
    for (std::uint64_t k = 0; k < n[2]; ++k)
        for (std::uint64_t j = 0; j < n[1]; ++j)
            for (std::uint64_t i = 0; i < n[0]; ++i)
                out[i + n[0] * (j + n[1] * k)] =
                    in[index(i, n[0], m[0]) + m[0] * (index(j, n[1], m[1]) + m[1] * index(k, n[2], m[2]))];
    return out;
}

// The test compares raw 32-bit patterns from f32_bits instead of float values. NaN never equals
// itself as a float, so checking patterns is what lets NaN voxels and their payloads be checked
// exactly.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = f32_bits(v[i]);
    return out;
}

// ---- tables ----

struct TableCase {
    // n is the output length, m is the input length, and i0, i1 and w1 are the expected per-output
    // tables.
    std::uint64_t n, m;
    std::vector<std::uint64_t> i0, i1;
    std::vector<float> w1;
};

TEST(TrilinearAxisTable, WorkedExamples) {
    // In the doubling case, 4 outputs from 2 inputs give positions -0.25, 0.25, 0.75 and 1.25.
    // Clamping the ends to 0 and 1 makes their w1 equal to 0. A zero output length must still
    // succeed, with empty tables.
    const TableCase cases[] = {
        {2, 4, {0, 2}, {1, 3}, {0.5f, 0.5f}},                        // halving: x = 0.5, 2.5
        {4, 2, {0, 0, 0, 1}, {1, 1, 1, 1}, {0.0f, 0.25f, 0.75f, 0.0f}},  // doubling: clamped to 0 and 1
        {3, 1, {0, 0, 0}, {0, 0, 0}, {0.0f, 0.0f, 0.0f}},              // one input: constant
        {3, 3, {0, 1, 2}, {1, 2, 2}, {0.0f, 0.0f, 0.0f}},              // same length
        {0, 5, {}, {}, {}},
    };
    for (const TableCase& c : cases) {
        auto t = trilinear_axis_table(c.n, c.m);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->i0, c.i0) << c.n << " from " << c.m;
        EXPECT_EQ(t->i1, c.i1) << c.n << " from " << c.m;
        EXPECT_EQ(t->w1, c.w1) << c.n << " from " << c.m;
        // w0 must be exactly 1 - w1, not only close to it.
        for (std::size_t o = 0; o < c.n; ++o) EXPECT_EQ(t->w0[o], 1.0f - c.w1[o]);
    }
    // (0.5, 1.5) * 4 / 2 = 1 and 3.
    EXPECT_EQ(*nearest_index_table(2, 4), (std::vector<std::uint64_t>{1, 3}));
    // (0.5, 1.5, 2.5, 3.5) * 2 / 4 = 0.25, 0.75, 1.25 and 1.75, which truncate to 0, 0, 1 and 1.
    EXPECT_EQ(*nearest_index_table(4, 2), (std::vector<std::uint64_t>{0, 0, 1, 1}));
    EXPECT_EQ(*nearest_index_table(3, 10), (std::vector<std::uint64_t>{1, 5, 8}));
}

TEST(TrilinearAxisTable, UpperIndexStaysInsideAxesBeyondFloatPrecision) {
    // 2^25 + 3 rounds up to 2^25 + 4 = m as a float, so the clamped position is m itself: without the
    // clamp of both indices the last entry would read one past the axis.
    const std::uint64_t m = (std::uint64_t{1} << 25) + 4;
    // Confirms the premise: m - 1 and m convert to the same float.
    ASSERT_EQ(static_cast<float>(m - 1), static_cast<float>(m));
    // The last output index on an m-long axis at scale 1.0. Both taps must be m - 1, with all the
    // weight on i0.
    const AxisSample s = trilinear_axis_sample(m - 1, 1.0f, m);
    EXPECT_EQ(s.i0, m - 1);
    EXPECT_EQ(s.i1, m - 1);
    EXPECT_EQ(s.w1, 0.0f);
    EXPECT_EQ(s.w0, 1.0f);
}

// ---- the passes ----

struct ShapeCase {
    Extent3 in, out;
};

// The cases cover shrinking, growing, collapsing to one voxel, keeping the same shape, and
// length-1 input axes that must be held constant.
const ShapeCase kShapeCases[] = {
    {{7, 5, 6}, {3, 9, 6}},   {{7, 5, 6}, {14, 2, 1}}, {{7, 5, 6}, {1, 1, 1}},  {{7, 5, 6}, {7, 5, 6}},
    {{1, 4, 3}, {5, 4, 9}},   {{16, 9, 3}, {24, 13, 5}}, {{9, 1, 2}, {17, 3, 2}},
    // Interpolated planes too large to cache: rows are interpolated per output row instead.
    {{2, 1100, 2}, {1000, 1100, 3}},
};

// Every shape case runs through the f32 path with the same seed. The output must be column-major
// with the target shape, and it must equal the reference bit for bit.
TEST(TrilinearResample, MatchesTheVoxelByVoxelReferenceBitForBit) {
    for (const ShapeCase& c : kShapeCases) {
        const std::vector<float> in = random_values(c.in[0] * c.in[1] * c.in[2], 7);
        auto out = trilinear_resample_f32(in, c.in, c.out);
        ASSERT_TRUE(out.ok()) << out.error().display();
        EXPECT_EQ(out->shape(), (Shape{c.out[0], c.out[1], c.out[2]}));
        // to_vector_column_major is then compared against the reference's column-major order.
        EXPECT_TRUE(out->is_column_major());
        EXPECT_EQ(bits(out->to_vector_column_major()), bits(reference_trilinear(in, c.in, c.out)))
            << c.in[0] << "x" << c.in[1] << "x" << c.in[2] << " -> " << c.out[0] << "x" << c.out[1] << "x" << c.out[2];
    }
}

// Nearest resampling must copy voxels, never compute them, so a NaN's exact bit pattern must
// survive.
TEST(NearestResample, MatchesTheReferenceAndCopiesBitPatterns) {
    for (const ShapeCase& c : kShapeCases) {
        std::vector<float> in = random_values(c.in[0] * c.in[1] * c.in[2], 11);
        // A signalling NaN with a payload must arrive unchanged.
        in[0] = std::bit_cast<float>(0x7F800123u);
        // The values are wrapped as an NdArray because resample_nearest takes an array rather than
        // a flat vector.
        auto array = NdArray<float>::from_values_column_major(in, Shape{c.in[0], c.in[1], c.in[2]}).value();
        auto out = resample_nearest(array, c.out);
        ASSERT_TRUE(out.ok()) << out.error().display();
        EXPECT_EQ(bits(out->to_vector_column_major()), bits(reference_nearest(in, c.in, c.out)));
    }
}

// Each layout holds the same logical voxel (x, y, z), so all three runs must match the one
// reference computed from the column-major values.
TEST(ResamplePasses, ReadInputsByLogicalPosition) {
    // The same logical volume held row-major, column-major and with reversed axes gives one result.
    const Extent3 m{4, 3, 5}, n{6, 2, 7};
    const std::vector<float> logical = random_values(60, 3);  // column-major order
    const auto column = NdArray<float>::from_values_column_major(logical, Shape{4, 3, 5}).value();
    std::vector<float> row_block(60);
    for (std::uint64_t z = 0; z < 5; ++z)
        for (std::uint64_t y = 0; y < 3; ++y)
            for (std::uint64_t x = 0; x < 4; ++x) row_block[z + 5 * (y + 3 * x)] = logical[x + 4 * (y + 3 * z)];
    const auto row = strided(row_block, ArrayLayout::row_major({4, 3, 5}));
    std::vector<float> reversed_block(logical.rbegin(), logical.rend());
    // With strides -1, -4 and -12 from offset 59, voxel (x, y, z) is read at 59 - (x + 4y + 12z).
    // That slot of the reversed copy holds logical[x + 4y + 12z], so the logical content is
    // unchanged.
    const auto reversed = strided(reversed_block, ArrayLayout({4, 3, 5}, {-1, -4, -12}, 59));
    // Both resamplers are checked against their own reference on all three layouts.
    for (bool trilinear : {true, false}) {
        const auto run = [&](const NdArray<float>& a) {
            return (trilinear ? resample_trilinear(a, n) : resample_nearest(a, n)).value().to_vector_column_major();
        };
        const auto expected = trilinear ? reference_trilinear(logical, m, n) : reference_nearest(logical, m, n);
        EXPECT_EQ(bits(run(column)), bits(expected));
        EXPECT_EQ(bits(run(row)), bits(expected));
        EXPECT_EQ(bits(run(reversed)), bits(expected));
    }
}

// The same input and targets are resampled under limits of 1 and 8 threads. Splitting the work
// must not change any result bit.
TEST(ResamplePasses, SameBitsOnOneAndEightThreads) {
    const Extent3 m{40, 30, 50};
    const std::vector<float> in = random_values(40 * 30 * 50, 5);
    // The two targets grow some axes and shrink others, with lengths that do not divide evenly by
    // the input lengths.
    for (const Extent3& n : {Extent3{57, 21, 64}, Extent3{23, 45, 31}}) {
        const auto one = with_thread_limit(1, [&] { return trilinear_resample_f32(in, m, n).value().to_vector_column_major(); });
        const auto eight = with_thread_limit(8, [&] { return trilinear_resample_f32(in, m, n).value().to_vector_column_major(); });
        EXPECT_EQ(bits(one), bits(eight));
    }
}

// For equal lengths, reference_tap gives x = o, so lo = o, hi = o + 1 (clamped), and w_hi = 0. The
// hi tap then contributes 0 * inf = NaN whenever hi is the infinite voxel.
TEST(TrilinearResample, NonFiniteVoxelsSpreadToTheirNeighbours) {
    // Same shape: every weight w1 is 0, so an infinite voxel still turns its lower neighbours into NaN
    // (0 x inf), while it comes back unchanged itself.
    std::vector<float> in(27, 1.0f);
    // Column-major index 1 + 3 * (1 + 3 * 1) = 13.
    in[13] = std::numeric_limits<float>::infinity();  // (1, 1, 1)
    const auto out = trilinear_resample_f32(in, {3, 3, 3}, {3, 3, 3}).value().to_vector_column_major();
    EXPECT_TRUE(std::isinf(out[13]));
    EXPECT_TRUE(std::isnan(out[12]));  // (0, 1, 1)
    // Voxel (0, 0, 0) reaches (1, 1, 1) through the d term, where every axis takes its hi tap.
    EXPECT_TRUE(std::isnan(out[0]));   // (0, 0, 0): its (x1, y1, z1) tap
    // On the last index of each axis, hi is clamped to lo = 2, so voxel (2, 2, 2) never reads (1,
    // 1, 1).
    EXPECT_EQ(out[26], 1.0f);          // (2, 2, 2) reads only itself
    // Voxel (2, 1, 1) has lo = hi = 2 on axis 0, so x = 1 is never read.
    EXPECT_EQ(out[14], 1.0f);          // (2, 1, 1) is past the infinite voxel on axis 0
}

TEST(ResamplePasses, RefuseTablesThatReachOutsideTheInput) {
    const Extent3 m{2, 2, 2}, n{2, 2, 2};
    const std::vector<float> in(8, 1.0f);
    std::vector<float> out(8);
    auto t = transforms::resample::trilinear_axis_table(2, 2).value();
    // Corrupts only the axis-0 table. The other two axes get valid tables, so the error must name
    // axis 0.
    t.i1[1] = 2;  // one past axis 0
    const auto good = transforms::resample::trilinear_axis_table(2, 2).value();
    // The argument order is output, input, the two extents, then the tables for axes 0, 1 and 2.
    auto status = simd_trilinear_interpolate_f32(out, in, m, n, t, good, good);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "invalid dimensions: resampling index 2 outside axis 0 of length 2");
    // An output buffer of 7 values cannot hold the 8 voxels of a 2 x 2 x 2 result, so the nearest
    // gather must refuse even with valid index tables.
    std::vector<float> short_out(7);
    EXPECT_FALSE(resample_nearest_gather_chunks(short_out, in, m, n, {0, 1}, {0, 1}, {0, 1}).ok());
}


// ---- images ----

AffineMatrixF32 oblique_affine() {
    // Column 0 is (0, 2, 0) with norm 2. Columns 1 and 2 mix world axes, so spacing comes from
    // column norms, not from diagonal entries.
    return {{{0.0f, -1.5f, 0.25f, 10.0f}, {2.0f, 0.0f, 0.0f, -20.0f}, {0.0f, 0.5f, 3.0f, 5.5f}, {0, 0, 0, 1}}};
}

// The voxel count is the product of the shape. The fixed seed 9 and the oblique affine are
// attached to every image built here.
NiftiImage random_image(const Shape& shape) {
    std::uint64_t count = 1;
    for (std::uint64_t len : shape) count *= len;
    auto values = NdArray<float>::from_values_column_major(random_values(count, 9), shape).value();
    return NiftiImage::from_array_with_affine(std::move(values), oblique_affine());
}

TEST(ResampleImage, ToSpacingRoundsLengthsAndKeepsTheWorldRegion) {
    // 10 voxels of spacing 1 resampled to spacing 3 along axis 0: round(10 / 3) = 3 voxels.
    NiftiImage img = random_image({10, 4, 6});
    img.header.descrip = "kept";
    img.header.scl_slope = 1.0;
    // The final true selects trilinear interpolation, as the bool argument does in the refusal
    // test below.
    auto out = resample_to_spacing(img, {3.0f, 2.0f, 1.0f}, true);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Axis norms: axis 0 has spacing 2, axis 1 spacing sqrt(1.5^2 + 0.5^2), axis 2 sqrt(0.25^2 + 3^2).
    const float norm1 = std::sqrt(1.5f * 1.5f + 0.5f * 0.5f);
    const float norm2 = std::sqrt(0.25f * 0.25f + 3.0f * 3.0f);
    // The lengths work out to round(2 / 3 * 10) = 7, round(1.581 / 2 * 4) = 3 and round(3.010 * 6)
    // = 18.
    const Shape expected{static_cast<std::uint64_t>(std::lround(2.0f / 3.0f * 10)),
                         static_cast<std::uint64_t>(std::lround(norm1 / 2.0f * 4)),
                         static_cast<std::uint64_t>(std::lround(norm2 / 1.0f * 6))};
    EXPECT_EQ(out->shape, expected);
    const NiftiHeader& h = out->header;
    EXPECT_EQ(h.datatype, DataType::F32);
    // Scaling is applied to the values during resampling, so the result carries slope 1 and
    // intercept 0.
    EXPECT_EQ(h.scl_slope, 1.0);
    EXPECT_EQ(h.scl_inter, 0.0);
    EXPECT_EQ(h.ndim, 3);
    EXPECT_EQ(h.descrip, "kept");
    EXPECT_EQ(h.sform_code, 1);
    EXPECT_EQ(h.qform_code, 1);
    // Column a scales by old / new length; output voxel 0 sits at input position 0.5 * (scale - 1).
    const AffineMatrixF32 src = oblique_affine(), a = affine_f32(h);
    std::array<double, 3> scale{}, pos{};
    for (std::size_t k = 0; k < 3; ++k) {
        scale[k] = double(img.shape[k]) / double(expected[k]);
        pos[k] = 0.5 * (scale[k] - 1.0);
    }
    for (std::size_t r = 0; r < 3; ++r) {
        double origin = src[r][3];
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(a[r][k], src[r][k] * scale[k], 1e-5);
            origin += src[r][k] * pos[k];
        }
        EXPECT_NEAR(a[r][3], origin, 1e-4);
    }
    // Spacing is the new column norms, not the requested spacing.
    for (std::size_t k = 0; k < 3; ++k) {
        // Each norm is taken in double precision from the single-precision result affine, and
        // pixdim must match it within 1e-6.
        const double norm = std::sqrt(double(a[0][k]) * a[0][k] + double(a[1][k]) * a[1][k] + double(a[2][k]) * a[2][k]);
        EXPECT_NEAR(h.pixdim[k + 1], norm, 1e-6);
    }
}

TEST(ResampleImage, TenVoxelsAtSpacingOneToThree) {
    // from_array gives this image a unit-spacing affine with origin 0, as the expected pixdim[2]
    // of 1.0 and the origin check below rely on.
    NiftiImage img = NiftiImage::from_array(NdArray<float>::from_values_column_major(random_values(10, 1), {10, 1, 1}).value());
    auto out = resample_to_spacing(img, {3.0f, 1.0f, 1.0f}, false);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->shape, (Shape{3, 1, 1}));
    // The length rounds to 3, so column 0 scales by 10 / 3 rather than by the requested 3. The
    // spacing is exactly that float quotient.
    EXPECT_EQ(out->header.pixdim[1], double(10.0f / 3.0f));
    EXPECT_EQ(out->header.pixdim[2], 1.0);
    // 0.5 * (10 / 3 - 1) ≈ 1.167 voxels along axis 0.
    EXPECT_FLOAT_EQ(static_cast<float>(out->header.affine()[0][3]), 0.5f * (10.0f / 3.0f - 1.0f));
}

TEST(ResampleImage, TargetLengthsAtTheEdges) {
    const NiftiImage img = NiftiImage::from_array(NdArray<float>::uninit_column_major({6, 6, 6}).value());
    const float inf = std::numeric_limits<float>::infinity();
    // Infinite spacing and a spacing so large the length rounds to 0 both give one voxel.
    EXPECT_EQ(resample_to_spacing(img, {inf, 1e30f, 1.0f}, true)->shape, (Shape{1, 1, 6}));
    // The same shape returns the scaled values and an affine equal to the input's in single precision.
    NiftiImage scaled = NiftiImage::from_array(TypedArray(NdArray<std::int16_t>::from_values_column_major(
        std::vector<std::int16_t>{1, -2, 3, 4, 5, -6, 7, 8}, {2, 2, 2}).value()));
    // Slope 2 and intercept 0.5 map each stored v to 2v + 0.5, for example 1 → 2.5 and -2 → -3.5.
    // At the same shape, resampling returns exactly these values.
    scaled.header.scl_slope = 2.0;
    scaled.header.scl_inter = 0.5;
    auto same = resample_to_shape(scaled, {2, 2, 2}, true);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->data.owned()->get_if<float>()->to_vector_column_major(),
              (std::vector<float>{2.5f, -3.5f, 6.5f, 8.5f, 10.5f, -11.5f, 14.5f, 16.5f}));
    EXPECT_TRUE(affine_f32(same->header) == affine_f32(scaled.header));
    EXPECT_EQ(same->header.datatype, DataType::F32);
}

TEST(ResampleImage, FlippedInputDoubledByLogicalPosition) {
    // A two-voxel axis holding (a, b) after a flip, doubled: a, b/4 + 3a/4, 3b/4 + a/4, b.
    const float a = 8.0f, b = 4.0f;
    auto array = NdArray<float>::from_values_column_major(std::vector<float>{b, a}, {2, 1, 1}).value();
    NiftiImage img = NiftiImage::from_array(TypedArray(std::move(array)));
    // Stride -1 from offset 1 makes logical index 0 read element 1 (a) and logical index 1 read
    // element 0 (b), so the logical axis holds (a, b).
    auto flipped = NiftiImage(img.header.clone(), ImageData(TypedArray(strided(std::vector<float>{b, a},
                                                                                 ArrayLayout({2, 1, 1}, {-1, 2, 2}, 1)))),
                              img.shape);
    // Doubling two voxels uses the weights 0, 0.25, 0.75 and 0 from the table test. Output 1 is
    // therefore b * 0.25 + a * 0.75, taken by logical position, not storage order.
    auto out = resample_to_shape(flipped, {4, 1, 1}, true);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data.owned()->get_if<float>()->to_vector_column_major(),
              (std::vector<float>{a, b * 0.25f + a * 0.75f, b * 0.75f + a * 0.25f, b}));
}

struct ErrorCase {
    Shape shape;
    std::array<float, 3> spacing;
    Extent3 target;  // used when spacing[0] is 0 (resample_to_shape)
    ErrorKind kind;
    const char* display;
};

// Only the first bad spacing is reported: -2 on dimension 1, not -1 on dimension 2. The message
// prints the value as given, NaN included.
TEST(ResampleImage, RefusalsInTheirOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ErrorCase cases[] = {
        {{4, 4, 4}, {1.0f, 0.0f, 1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target spacing must be > 0, got 0 for dimension 1"},
        {{4, 4, 4}, {1.0f, nan, 1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target spacing must be > 0, got NaN for dimension 1"},
        {{4, 4, 4}, {1.0f, -2.0f, -1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target spacing must be > 0, got -2 for dimension 1"},
        {{4, 4}, {1.0f, 1.0f, 1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: resampling requires a 3D image, got 2 dimensions"},
        {{4, 4, 4, 1}, {1.0f, 1.0f, 1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: resampling requires a 3D image, got 4 dimensions"},
        // An empty axis has no sample to interpolate from: refused before any voxel is read.
        {{4, 0, 4}, {1.0f, 1.0f, 1.0f}, {}, ErrorKind::InvalidDimensions,
         "invalid dimensions: cannot resample an image with an empty axis (shape [4, 0, 4])"},
        // 2^64 - 1 voxels along axis 0: the byte count wraps, refused before allocating.
        {{1, 1, 1}, {1e-30f, 1.0f, 1.0f}, {}, ErrorKind::AllocationFailed,
         "memory allocation failed: an array of shape [18446744073709551615, 1, 1] with 4-byte elements does not "
         "fit in memory"},
        {{4, 4, 4}, {0.0f, 0.0f, 0.0f}, {64, 64, 0}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target shape dimension 2 cannot be 0"},
        {{4, 0, 4}, {0.0f, 0.0f, 0.0f}, {2, 2, 2}, ErrorKind::InvalidDimensions,
         "invalid dimensions: cannot resample an image with an empty axis (shape [4, 0, 4])"},
        {{4, 4, 4}, {0.0f, 0.0f, 0.0f}, {1ull << 22, 1ull << 22, 1ull << 22}, ErrorKind::AllocationFailed,
         "memory allocation failed: an array of shape [4194304, 4194304, 4194304] with 4-byte elements does not "
         "fit in memory"},
    };
    // Each case runs through both interpolation methods, and both must give the same kind and
    // message.
    for (const ErrorCase& c : cases) {
        const NiftiImage img = NiftiImage::from_array(NdArray<float>::uninit_column_major(c.shape).value());
        for (bool trilinear : {true, false}) {
            // A zero first spacing marks the cases that exercise resample_to_shape with the given
            // target. All other cases go through resample_to_spacing.
            auto out = c.spacing[0] == 0.0f ? resample_to_shape(img, c.target, trilinear)
                                            : resample_to_spacing(img, c.spacing, trilinear);
            ASSERT_FALSE(out.ok()) << c.display;
            EXPECT_EQ(out.error().kind(), c.kind);
            EXPECT_EQ(out.error().display(), c.display);
        }
    }
}

}  // namespace
}  // namespace quarn
