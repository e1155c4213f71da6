// header_affine_test.cpp - the affine a header yields, and storing an affine into the sform and quaternion form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "nifti/header/header.hpp"

namespace quarn {
namespace {

AffineMatrix diag_affine(double x, double y, double z, double tx = 0, double ty = 0, double tz = 0) {
    return {{{x, 0, 0, tx}, {0, y, 0, ty}, {0, 0, z, tz}, {0, 0, 0, 1}}};
}

struct StoreCase {
    const char* name;
    AffineMatrix m;
    std::array<double, 4> pixdim0_3;
    std::array<double, 3> quatern;  // b, c, d
};

TEST(HeaderSetAffine, StoresBothForms) {
    const StoreCase cases[] = {
        {"identity", diag_affine(1, 1, 1), {1, 1, 1, 1}, {0, 0, 0}},
        {"zooms and shift", diag_affine(2, 3, 4, 10, 20, 30), {1, 2, 3, 4}, {0, 0, 0}},
        // D = -1: the third axis flips, R = diag(-1, 1, -1) has trace -1 and R[1][1] largest: (0, 1, 0), a = 0.
        {"mirrored x", diag_affine(-1, 1, 1), {-1, 1, 1, 1}, {0, 1, 0}},
        // 180 degree turns about each axis, one per quaternion branch that the trace does not take.
        {"half turn about x", diag_affine(1, -1, -1), {1, 1, 1, 1}, {1, 0, 0}},
        {"half turn about y", diag_affine(-1, 1, -1), {1, 1, 1, 1}, {0, 1, 0}},
        {"half turn about z", diag_affine(-1, -1, 1), {1, 1, 1, 1}, {0, 0, 1}},
        // A zero column keeps a voxel size of 0 but the unit direction of its axis.
        {"zero first column", {{{0, 0, 0, 5}, {0, 2, 0, 6}, {0, 0, 2, 7}, {0, 0, 0, 1}}}, {1, 0, 2, 2}, {0, 0, 0}},
        // det(M) is 0 here, but with the zero column replaced by (1, 0, 0) the frame is left-handed: qfac -1.
        {"zero column left-handed", {{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}}, {-1, 0, 1, 1}, {0, 0, 0}},
        // Quarter turn about z with zooms 2, 3, 4: columns (0, 2, 0), (-3, 0, 0), (0, 0, 4).
        {"quarter turn about z", {{{0, -3, 0, 0}, {2, 0, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}}, {1, 2, 3, 4},
         {0, 0, std::sqrt(0.5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiftiHeader h;
        h.sform_code = 0;
        h.qform_code = 0;
        h.pixdim[4] = 7.0;  // not touched
        h.set_affine(c.m);
        EXPECT_EQ(h.sform_code, 1);
        EXPECT_EQ(h.qform_code, 1);
        EXPECT_EQ(h.srow_x, c.m[0]);
        EXPECT_EQ(h.srow_y, c.m[1]);
        EXPECT_EQ(h.srow_z, c.m[2]);
        for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(h.pixdim[k], c.pixdim0_3[k]) << k;
        EXPECT_EQ(h.pixdim[4], 7.0);
        EXPECT_NEAR(h.quatern_b, c.quatern[0], 1e-15);
        EXPECT_NEAR(h.quatern_c, c.quatern[1], 1e-15);
        EXPECT_NEAR(h.quatern_d, c.quatern[2], 1e-15);
        EXPECT_EQ(h.qoffset_x, c.m[0][3]);
        EXPECT_EQ(h.qoffset_y, c.m[1][3]);
        EXPECT_EQ(h.qoffset_z, c.m[2][3]);
        // Read back through the sform: exact.
        const AffineMatrix back = h.affine();
        for (int r = 0; r < 3; ++r) EXPECT_EQ(back[r], c.m[r]);
        EXPECT_EQ(back[3], (std::array<double, 4>{0, 0, 0, 1}));
    }
}

TEST(HeaderSetAffine, MirroredAxisReadsBackThroughTheQuaternion) {
    NiftiHeader h;
    h.set_affine(diag_affine(-1, 1, 1, 3, 4, 5));
    h.sform_code = 0;
    EXPECT_EQ(h.affine(), diag_affine(-1, 1, 1, 3, 4, 5));
}

TEST(HeaderSetAffine, IgnoresLastRowAndWidensSinglePrecision) {
    NiftiHeader a, b;
    AffineMatrix m = diag_affine(2, 2, 2, 1, 1, 1);
    m[3] = {9, 9, 9, 9};
    a.set_affine(m);
    b.set_affine(diag_affine(2, 2, 2, 1, 1, 1));
    EXPECT_EQ(a, b);

    const AffineMatrixF32 mf = {{{0.1f, 0, 0, -0.3f}, {0, 0.2f, 0, 0}, {0, 0, 1e-3f, 0}, {0, 0, 0, 1}}};
    NiftiHeader c;
    c.set_affine_f32(mf);
    EXPECT_EQ(c.srow_x[0], static_cast<double>(0.1f));
    EXPECT_EQ(c.srow_x[3], static_cast<double>(-0.3f));
    EXPECT_EQ(c.srow_z[2], static_cast<double>(1e-3f));
    EXPECT_EQ(c.pixdim[1], static_cast<double>(0.1f));
}

TEST(HeaderSetAffine, AcceptsSingularAndNonFiniteMatrices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    NiftiHeader h;
    h.set_affine(AffineMatrix{});  // all zero
    EXPECT_EQ(h.pixdim[1], 0.0);
    EXPECT_EQ(h.pixdim[0], 1.0);
    EXPECT_EQ(h.quatern_b, 0.0);
    EXPECT_EQ(h.quatern_c, 0.0);
    EXPECT_EQ(h.quatern_d, 0.0);

    NiftiHeader n;
    n.set_affine(diag_affine(nan, 1, 1));
    EXPECT_TRUE(std::isnan(n.pixdim[1]));
    EXPECT_EQ(n.pixdim[0], 1.0);  // NaN determinant counts as right-handed
    EXPECT_TRUE(std::isnan(n.affine()[0][0]));
}

// A rotation from Euler angles, independent of the quaternion code.
std::array<std::array<double, 3>, 3> euler_rotation(double ax, double ay, double az) {
    const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
                 sz = std::sin(az);
    // Rz * Ry * Rx
    return {{{cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
             {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
             {-sy, cy * sx, cy * cx}}};
}

// Orthogonal affines (rotation times zooms, a possible mirror) survive the quaternion form.
TEST(HeaderSetAffine, QuaternionFormReproducesOrthogonalAffines) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), zoom(0.1, 5.0), shift(-200.0, 200.0);
    for (int i = 0; i < 2000; ++i) {
        const auto r = euler_rotation(angle(rng), angle(rng), angle(rng));
        const double z[3] = {zoom(rng), zoom(rng), (i % 2 ? -1.0 : 1.0) * zoom(rng)};  // odd i: left-handed
        AffineMatrix m{};
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) m[row][col] = r[row][col] * z[col];
            m[row][3] = shift(rng);
        }
        m[3] = {0, 0, 0, 1};
        NiftiHeader h;
        h.set_affine(m);
        EXPECT_EQ(h.pixdim[0], i % 2 ? -1.0 : 1.0);
        EXPECT_EQ(h.affine(), m);  // sform: exact
        h.sform_code = 0;
        // a is recomputed from b, c, d on reading, which loses digits when the rotation is near a half
        // turn (a near 0): hence the loose bound.
        const AffineMatrix q = h.affine();
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col) ASSERT_NEAR(q[row][col], m[row][col], 1e-9) << i;
    }
}

TEST(HeaderAffine, RuleByCodes) {
    struct Case {
        const char* name;
        std::int32_t sform_code;
        std::int32_t qform_code;
        std::array<double, 4> pixdim0_3;
        std::array<double, 3> quatern;
        AffineMatrix expected;
    };
    const AffineMatrix srows = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {0, 0, 0, 1}}};
    // 1 - b^2 below the half-turn threshold (1e-7): the rotation about x is the exact half turn.
    const double b_in = std::sqrt(1.0 - 5e-8);
    const Case cases[] = {
        {"no codes: pixdim as stored", 0, 0, {1, -2, 3, 4}, {0, 0, 0}, diag_affine(-2, 3, 4)},
        {"qform: only pixdim[1] unsigned", 0, 1, {1, -2, 3, 4}, {0, 0, 0}, diag_affine(2, 3, 4, 10, 20, 30)},
        {"qform: pixdim[2], [3] keep sign", 0, 1, {1, 2, -3, -4}, {0, 0, 0}, diag_affine(2, -3, -4, 10, 20, 30)},
        {"qfac -1 flips third column", 0, 1, {-1, 2, 3, 4}, {0, 0, 0}, diag_affine(2, 3, -4, 10, 20, 30)},
        {"qfac 0 counts as +1", 0, 1, {0, 2, 3, 4}, {0, 0, 0}, diag_affine(2, 3, 4, 10, 20, 30)},
        {"qfac -0.5 counts as -1", 0, 1, {-0.5, 2, 3, 4}, {0, 0, 0}, diag_affine(2, 3, -4, 10, 20, 30)},
        {"qfac NaN counts as +1", 0, 1, {std::numeric_limits<double>::quiet_NaN(), 1, 1, 1}, {0, 0, 0},
         diag_affine(1, 1, 1, 10, 20, 30)},
        {"negative sform code uses qform", -1, 2, {1, 1, 1, 1}, {1, 0, 0}, diag_affine(1, -1, -1, 10, 20, 30)},
        {"sform ignores quaternion", 1, 1, {1, 9, 9, 9}, {1, 0, 0}, srows},
        {"negative codes: pixdim", -1, -1, {1, 2, 3, 4}, {1, 0, 0}, diag_affine(2, 3, 4)},
        {"|b| > 1 is made unit", 0, 1, {1, 1, 1, 1}, {1.2, 0, 0}, diag_affine(1, -1, -1, 10, 20, 30)},
        {"half turn within threshold", 0, 1, {1, 1, 1, 1}, {b_in, 0, 0}, diag_affine(1, -1, -1, 10, 20, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiftiHeader h;
        h.sform_code = c.sform_code;
        h.qform_code = c.qform_code;
        for (int k = 0; k < 4; ++k) h.pixdim[k] = c.pixdim0_3[k];
        h.quatern_b = c.quatern[0];
        h.quatern_c = c.quatern[1];
        h.quatern_d = c.quatern[2];
        h.qoffset_x = 10;
        h.qoffset_y = 20;
        h.qoffset_z = 30;
        h.srow_x = srows[0];
        h.srow_y = srows[1];
        h.srow_z = srows[2];
        EXPECT_EQ(h.affine(), c.expected);
    }
}

// Just above the half-turn threshold the small a is kept: the rotation about x is by 2 acos(a),
// not snapped to the half turn.
TEST(HeaderAffine, NearHalfTurnAboveThresholdKeepsItsAngle) {
    const double a = std::sqrt(2e-7);
    NiftiHeader h;
    h.sform_code = 0;
    h.qform_code = 1;
    h.pixdim[0] = h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 1.0;
    h.quatern_b = std::sqrt(1.0 - 2e-7);
    h.quatern_c = h.quatern_d = 0.0;
    const double angle = 2.0 * std::acos(a);
    const AffineMatrix m = h.affine();
    EXPECT_NEAR(m[1][1], std::cos(angle), 1e-12);
    EXPECT_NEAR(m[2][1], std::sin(angle), 1e-12);
    EXPECT_NEAR(m[1][2], -std::sin(angle), 1e-12);
    EXPECT_GT(m[2][1], 8e-4);  // sin(angle) = 2a sqrt(1 - a^2), about 8.9e-4
}

}  // namespace
}  // namespace quarn
