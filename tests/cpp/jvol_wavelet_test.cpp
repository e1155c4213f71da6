// jvol_wavelet_test.cpp - CDF 9/7 and LeGall 5/3 lifting against a scalar reference written from the formulas.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "jvol/codec/wavelet.hpp"
#include "platform/threads/call_width.hpp"

namespace quarn::jvol::codec {
namespace {

using wavelet::LaneKernel;

// Reference lane kernels: the lifting steps exactly as written, one element at a time,
// with whole-sample symmetric extension by clamped indices.
template <class T>
struct Ref {
    // Lifting constants in order: two predict/update pairs, (alpha, beta) then (gamma, delta),
    // followed by k for the low band and inv_k for the high band.
    T alpha, beta, gamma, delta, k, inv_k;
};
template <class T>
Ref<T> ref_constants() {
    // These literals are separate from wavelet::kAlpha and the rest, so any drift in the codec's
    // constants breaks the bit-for-bit comparisons below.
    return {T(-1.586134342059924), T(-0.052980118572961), T(0.882911075530934),
            T(0.443506852043971),  T(1.230174104914001),  T(0.8128930661159609)};
}

template <class T>
void ref_forward(std::vector<T>& x, bool cdf97) {
    const std::size_t n = x.size();
    // Lanes of 0 or 1 sample pass through unchanged.
    if (n < 2) return;
    // Even-indexed samples go to s (nl = ceil(n/2)) and odd ones to d (nh = floor(n/2)); for n =
    // 5, nl = 3 and nh = 2.
    const std::size_t nl = (n + 1) / 2, nh = n / 2;
    std::vector<T> s(nl), d(nh);
    for (std::size_t i = 0; i < nl; ++i) s[i] = x[2 * i];
    for (std::size_t i = 0; i < nh; ++i) d[i] = x[2 * i + 1];
    // Clamping the index gives whole-sample symmetric extension. For even n, d[nh-1] needs x[n],
    // whose mirror x[n-2] is s[nh-1], exactly the clamped s[nl-1].
    auto sn = [&](std::size_t i) { return s[std::min(i, nl - 1)]; };
    auto dn = [&](std::size_t i) { return d[std::min(i, nh - 1)]; };
    if (cdf97) {
        const auto c = ref_constants<T>();
        for (T coef : {c.alpha, c.gamma}) {
            // Every step keeps the form (a + b) * coef + c, because kernels are compared with
            // exact equality and a different grouping would round differently.
            for (std::size_t i = 0; i < nh; ++i) d[i] = (s[i] + sn(i + 1)) * coef + d[i];
            // The update after the alpha predict uses beta; the update after gamma uses delta.
            const T next = coef == c.alpha ? c.beta : c.delta;
            // On the left edge the mirrored d[-1] equals d[0], hence d[0] * 2 in place of d[-1] +
            // d[0].
            s[0] = (d[0] * T(2)) * next + s[0];
            for (std::size_t i = 1; i < nl; ++i) s[i] = (d[i - 1] + dn(i)) * next + s[i];
        }
        for (auto& v : s) v = v * c.k;
        for (auto& v : d) v = v * c.inv_k;
    } else {
        // LeGall 5/3 predict subtracts the floored mean of the two even neighbours. Flooring keeps
        // integer input integral, so the inverse can subtract the identical value.
        for (std::size_t i = 0; i < nh; ++i) d[i] = d[i] - std::floor((s[i] + sn(i + 1)) * T(0.5));
        // The update adds floor((d[i-1] + d[i] + 2) / 4), with the same left-edge mirror as above;
        // multiplying by 0.25 is exact in binary.
        s[0] = s[0] + std::floor((d[0] * T(2) + T(2)) * T(0.25));
        for (std::size_t i = 1; i < nl; ++i) s[i] = s[i] + std::floor((d[i - 1] + dn(i) + T(2)) * T(0.25));
    }
    // Packs the low band into the first nl slots and the high band after it.
    for (std::size_t i = 0; i < nl; ++i) x[i] = s[i];
    for (std::size_t i = 0; i < nh; ++i) x[nl + i] = d[i];
}

template <class T>
void ref_inverse(std::vector<T>& x, bool cdf97) {
    const std::size_t n = x.size();
    if (n < 2) return;
    const std::size_t nl = (n + 1) / 2, nh = n / 2;
    // Splits the packed layout back into its low and high halves, the reverse of the copy at the
    // end of ref_forward.
    std::vector<T> s(x.begin(), x.begin() + nl), d(x.begin() + nl, x.end());
    auto sn = [&](std::size_t i) { return s[std::min(i, nl - 1)]; };
    auto dn = [&](std::size_t i) { return d[std::min(i, nh - 1)]; };
    if (cdf97) {
        const auto c = ref_constants<T>();
        // Undoes the scaling first, then the lifting pairs in reverse order with negated
        // coefficients: update delta, predict gamma, update beta, predict alpha.
        for (auto& v : s) v = v * c.inv_k;
        for (auto& v : d) v = v * c.k;
        for (auto [low, high] : {std::pair{-c.delta, -c.gamma}, std::pair{-c.beta, -c.alpha}}) {
            s[0] = (d[0] * T(2)) * low + s[0];
            for (std::size_t i = 1; i < nl; ++i) s[i] = (d[i - 1] + dn(i)) * low + s[i];
            for (std::size_t i = 0; i < nh; ++i) d[i] = (s[i] + sn(i + 1)) * high + d[i];
        }
    } else {
        // Each step subtracts exactly what the forward step added, computed from the same
        // operands, so integer input comes back exactly.
        s[0] = s[0] - std::floor((d[0] * T(2) + T(2)) * T(0.25));
        for (std::size_t i = 1; i < nl; ++i) s[i] = s[i] - std::floor((d[i - 1] + dn(i) + T(2)) * T(0.25));
        for (std::size_t i = 0; i < nh; ++i) d[i] = d[i] + std::floor((s[i] + sn(i + 1)) * T(0.5));
    }
    for (std::size_t i = 0; i < nl; ++i) x[2 * i] = s[i];
    for (std::size_t i = 0; i < nh; ++i) x[2 * i + 1] = d[i];
}

// Reference 3-D driver over a flat row-major array.
template <class T>
void ref_axis(std::vector<T>& a, const Shape3& n, const Shape3& box, int axis, bool forward, bool cdf97) {
    // Strides come from the full shape n, while only the box anchored at the origin is
    // transformed.
    const std::size_t strides[3] = {n[1] * n[2], n[2], 1};
    // o1 and o2 are the two other axes in increasing order: axis 0 gives 1, 2; axis 1 gives 0, 2;
    // axis 2 gives 0, 1.
    const int o1 = axis == 0 ? 1 : 0, o2 = axis == 2 ? 1 : 2;
    for (std::size_t u = 0; u < box[o1]; ++u) {
        for (std::size_t v = 0; v < box[o2]; ++v) {
            // Each lane gathers box[axis] samples along the axis, transforms them and scatters
            // them back to the same addresses.
            std::vector<T> lane(box[axis]);
            for (std::size_t i = 0; i < lane.size(); ++i) lane[i] = a[u * strides[o1] + v * strides[o2] + i * strides[axis]];
            forward ? ref_forward(lane, cdf97) : ref_inverse(lane, cdf97);
            for (std::size_t i = 0; i < lane.size(); ++i) a[u * strides[o1] + v * strides[o2] + i * strides[axis]] = lane[i];
        }
    }
}

Shape3 halve(Shape3 s) {
    // Rounds up so an odd extent keeps its extra sample in the low band: 5 becomes 3, 1 stays 1, 0
    // stays 0.
    for (auto& v : s) v = (v + 1) / 2;
    return s;
}

template <class T>
void ref_forward_3d(std::vector<T>& a, const Shape3& n, std::uint64_t levels, bool cdf97) {
    Shape3 box = n;
    for (std::uint64_t l = 0; l < levels; ++l) {
        // Each level transforms the current box along axes 2, 1, 0, then shrinks the box to its
        // low corner for the next level.
        for (int axis : {2, 1, 0}) ref_axis(a, n, box, axis, true, cdf97);
        box = halve(box);
    }
}

template <class T>
void ref_inverse_3d(std::vector<T>& a, const Shape3& n, std::uint64_t levels, bool cdf97) {
    std::vector<Shape3> sizes{n};
    // sizes[j] is the box transformed at level j. With levels 0 the loop below never runs.
    for (std::uint64_t l = 1; l < levels; ++l) sizes.push_back(halve(sizes.back()));
    // Walks from the coarsest level down to 0 with axes in the order 0, 1, 2, undoing the forward
    // passes in reverse.
    for (std::uint64_t j = levels; j-- > 0;)
        for (int axis : {0, 1, 2}) ref_axis(a, n, sizes[j], axis, false, cdf97);
}

template <class T>
NdArray<T> volume_from(const std::vector<T>& values, const Shape3& shape) {
    auto v = allocate_volume<T>(shape);
    // EXPECT is used because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(v.ok());
    std::copy(values.begin(), values.end(), v->block_data());
    return std::move(*v);
}

template <class T>
void expect_bits_equal(const NdArray<T>& got, const std::vector<T>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Compares raw bit patterns through an unsigned type of the same width, so 0.0 and -0.0
        // count as different. FAIL stops at the first mismatch.
        if (std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(got.block_data()[i]) !=
            std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(want[i])) {
            FAIL() << "element " << i << ": " << got.block_data()[i] << " != " << want[i];
        }
    }
}

std::vector<double> random_samples(std::size_t n, unsigned seed, bool integers) {
    std::mt19937 rng(seed);
    // Samples lie in [-300, 300). Integer mode rounds them so LeGall sees whole numbers.
    std::uniform_real_distribution<double> dist(-300.0, 300.0);
    std::vector<double> v(n);
    for (auto& x : v) x = integers ? std::round(dist(rng)) + 0.0 : dist(rng);  // + 0.0 turns -0 into 0
    return v;
}

TEST(JvolWavelet, SinglePrecisionConstantsAreTheNearestFloats) {
    EXPECT_EQ(static_cast<float>(wavelet::kAlpha), -1.5861343f);
    EXPECT_EQ(static_cast<float>(wavelet::kBeta), -0.052980117f);
    EXPECT_EQ(static_cast<float>(wavelet::kGamma), 0.8829111f);
    EXPECT_EQ(static_cast<float>(wavelet::kDelta), 0.44350687f);
    EXPECT_EQ(static_cast<float>(wavelet::kK), 1.2301741f);
    EXPECT_EQ(static_cast<float>(wavelet::kInvK), 0.8128931f);
    // K squared must equal the low-band gain exactly in double.
    EXPECT_EQ(wavelet::kK * wavelet::kK, wavelet::kLowBandGain);
}

TEST(JvolWavelet, LaneExamples) {
    std::vector<double> scratch(8);
    // LeGall 5/3 on [1, 2]: d = 2 - floor(1) = 1, s = 1 + floor(1) = 2.
    std::vector<double> lane{1, 2};
    wavelet::forward_1d(lane, scratch, false);
    EXPECT_EQ(lane, (std::vector<double>{2, 1}));
    wavelet::inverse_1d(lane, scratch, false);
    EXPECT_EQ(lane, (std::vector<double>{1, 2}));
    std::vector<float> lane_f{2, 1}, scratch_f(2);
    // The float inverse also undoes the double forward result {2, 1}.
    wavelet::inverse_1d_f32(lane_f, scratch_f, false);
    EXPECT_EQ(lane_f, (std::vector<float>{1, 2}));

    // Lanes of length 0 and 1 are untouched by every kernel.
    for (bool cdf : {false, true}) {
        std::vector<double> one{7.25};
        wavelet::forward_1d(one, scratch, cdf);
        wavelet::inverse_1d(one, scratch, cdf);
        EXPECT_EQ(one[0], 7.25);
        wavelet::forward_1d(std::span<double>(), std::span<double>(), cdf);
    }

    // A constant lane keeps c x K^2 in the low band and about 0 in the high band.
    for (std::size_t n : {4u, 5u, 16u}) {
        // Lengths 4, 5 and 16 cover both parities; for n = 5 the low band is indices 0 to 2.
        std::vector<double> c(n, 3.0), s(n);
        wavelet::forward_1d(c, s, true);
        for (std::size_t i = 0; i < (n + 1) / 2; ++i) EXPECT_NEAR(c[i], 3.0 * wavelet::kLowBandGain, 1e-9);
        for (std::size_t i = (n + 1) / 2; i < n; ++i) EXPECT_NEAR(c[i], 0.0, 1e-9);
    }
}

TEST(JvolWavelet, LaneKernelsMatchReferenceBitForBit) {
    // Lengths 0 to 19 cover empty, single-sample and both parities. LeGall gets integer samples,
    // CDF gets real ones, and each length uses its own seed.
    for (std::size_t n = 0; n <= 19; ++n) {
        for (bool cdf : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " cdf97=" << cdf);
            const auto input = random_samples(n, static_cast<unsigned>(n), !cdf);
            std::vector<double> lane = input, want = input, scratch(n);
            wavelet::forward_1d(lane, scratch, cdf);
            ref_forward(want, cdf);
            EXPECT_EQ(lane, want);
            wavelet::inverse_1d(lane, scratch, cdf);
            ref_inverse(want, cdf);
            EXPECT_EQ(lane, want);
            // The float inverse is checked against the reference run in float on the same raw
            // values, not on forward coefficients.
            std::vector<float> lf(input.begin(), input.end()), wf = lf, sf(n);
            wavelet::inverse_1d_f32(lf, sf, cdf);
            ref_inverse(wf, cdf);
            EXPECT_EQ(lf, wf);
        }
    }
}

struct ShapeCase {
    Shape3 shape;
    std::uint64_t levels;
};

// Shapes include a zero extent, unit axes, 32 levels on 12x11x10 and long single axes, so level
// counts run past the point where boxes shrink to 1.
const ShapeCase kShapes[] = {
    {{5, 4, 1}, 2}, {{1, 1, 1}, 3}, {{9, 7, 13}, 2}, {{17, 3, 10}, 4}, {{2, 33, 5}, 1},
    {{16, 16, 16}, 3}, {{0, 4, 4}, 2}, {{12, 11, 10}, 32}, {{1, 300, 2}, 9}, {{301, 1, 1}, 9},
};

TEST(JvolWavelet, ThreeDimensionalTransformsMatchReference) {
    for (const auto& c : kShapes) {
        SCOPED_TRACE(testing::Message() << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << " L=" << c.levels);
        const std::size_t n = c.shape[0] * c.shape[1] * c.shape[2];
        const auto input = random_samples(n, 7, false);

        auto forward = volume_from(input, c.shape);
        // forward_3d takes no kernel argument and is matched here against the CDF 9/7 reference.
        ASSERT_TRUE(wavelet::forward_3d(forward, c.levels).ok());
        auto want = input;
        ref_forward_3d(want, c.shape, c.levels, true);
        expect_bits_equal(forward, want);

        ASSERT_TRUE(wavelet::inverse_3d(forward, c.levels, WaveletKind::Cdf97).ok());
        ref_inverse_3d(want, c.shape, c.levels, true);
        expect_bits_equal(forward, want);
        // Besides matching the reference bit for bit, the round trip must land within 1e-9 of the
        // input.
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(forward.block_data()[i], input[i], 1e-9);

        // Single-precision inverse of the same coefficients.
        auto coefficients = input;
        // Coefficients come from the double reference and are then rounded to float, so only the
        // inverse runs in single precision.
        ref_forward_3d(coefficients, c.shape, c.levels, true);
        std::vector<float> want_f(coefficients.begin(), coefficients.end());
        auto inverse_f = volume_from(want_f, c.shape);
        // inverse_3d_f32 takes the kernel before the level count, the reverse of inverse_3d's
        // argument order.
        ASSERT_TRUE(wavelet::inverse_3d_f32(inverse_f, WaveletKind::Cdf97, c.levels).ok());
        ref_inverse_3d(want_f, c.shape, c.levels, true);
        expect_bits_equal(inverse_f, want_f);
    }
}

TEST(JvolWavelet, LeGallIsExactOnIntegers) {
    for (const auto& c : kShapes) {
        const std::size_t n = c.shape[0] * c.shape[1] * c.shape[2];
        const auto input = random_samples(n, 11, true);
        // Forward LeGall through the lane passes, level by level as forward_3d does for CDF 9/7.
        auto v = volume_from(input, c.shape);
        Shape3 box = c.shape;
        // The passes, the reference and the inverse all cap levels at 8, so they agree. Each level
        // runs axes 2, 1, 0 and then halves the box, as ref_forward_3d does.
        for (std::uint64_t l = 0; l < std::min<std::uint64_t>(c.levels, 8); ++l) {
            ASSERT_TRUE(wavelet::transform_lanes_axis2(v, box, LaneKernel::Forward, false).ok());
            ASSERT_TRUE(wavelet::transform_lanes_axis1(v, box, LaneKernel::Forward, false).ok());
            ASSERT_TRUE(wavelet::transform_lanes_axis0(v, box, LaneKernel::Forward, false).ok());
            box = halve(box);
        }
        auto want = input;
        ref_forward_3d(want, c.shape, std::min<std::uint64_t>(c.levels, 8), false);
        expect_bits_equal(v, want);
        ASSERT_TRUE(wavelet::inverse_3d(v, std::min<std::uint64_t>(c.levels, 8), WaveletKind::LeGall53).ok());
        // The LeGall inverse must return the integer input bit for bit.
        expect_bits_equal(v, input);
    }
}

TEST(JvolWavelet, LanePassesTouchOnlyTheirBox) {
    // The box is smaller than the volume on every axis. ref_axis leaves samples outside the box
    // untouched, so bit equality shows the pass writes nothing outside it.
    const Shape3 shape{9, 10, 11}, box{5, 6, 7};
    const auto input = random_samples(9 * 10 * 11, 3, false);
    for (int axis = 0; axis < 3; ++axis) {
        auto v = volume_from(input, shape);
        // The conditional requires all three pass functions to share one type.
        auto pass = axis == 0 ? wavelet::transform_lanes_axis0 : axis == 1 ? wavelet::transform_lanes_axis1
                                                                           : wavelet::transform_lanes_axis2;
        ASSERT_TRUE(pass(v, box, LaneKernel::Forward, true).ok());
        auto want = input;
        ref_axis(want, shape, box, axis, true, true);
        expect_bits_equal(v, want);
    }
}

TEST(JvolWavelet, ResultsDoNotDependOnThreadCount) {
    const Shape3 shape{40, 37, 33};
    const auto input = random_samples(40 * 37 * 33, 5, false);
    auto many = volume_from(input, shape);
    ASSERT_TRUE(wavelet::forward_3d(many, 4).ok());
    auto one = volume_from(input, shape);
    // with_thread_limit(1, ...) runs the same transform on a single thread, and its result must
    // equal the default run bit for bit.
    ASSERT_TRUE(with_thread_limit(1, [&] { return wavelet::forward_3d(one, 4); }).ok());
    expect_bits_equal(one, std::vector<double>(many.block_data(), many.block_data() + many.size()));
}

TEST(JvolWavelet, LevelSizesHalveRoundingUp) {
    // level_size(shape, l) halves l times, rounding up: 33 -> 17 -> 9, 47 -> 24 -> 12, 65 -> 33 ->
    // 17.
    EXPECT_EQ(wavelet::level_size({5, 4, 1}, 1), (Shape3{3, 2, 1}));
    EXPECT_EQ(wavelet::level_size({33, 47, 65}, 2), (Shape3{9, 12, 17}));
    // The largest uint64 must give 2^63, where computing (v + 1) / 2 would wrap to 0. A zero
    // extent stays zero.
    EXPECT_EQ(wavelet::level_size({~std::uint64_t{0}, 0, 1}, 1), (Shape3{std::uint64_t{1} << 63, 0, 1}));
    // Extents stop shrinking at 1 however many levels are asked for.
    EXPECT_EQ(wavelet::level_size({1000, 1, 2}, 1000), (Shape3{1, 1, 1}));
}

}  // namespace
}  // namespace quarn::jvol::codec
