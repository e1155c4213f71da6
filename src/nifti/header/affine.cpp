// affine.cpp - deriving the voxel-to-world affine from a header and storing one into it.
#include <cmath>

#include "nifti/header/header.hpp"

namespace quarn {

namespace {

using Vec3 = std::array<double, 3>;

// Rotation of the quaternion (a, b, c, d). The grouping of every sum is fixed (and contraction is off)
// so the affine of a header is the same bits on every build.
std::array<Vec3, 3> quaternion_rotation(double a, double b, double c, double d) {
    return {{
        {((b * b + a * a) - c * c) - d * d, 2.0 * (c * b - d * a), 2.0 * (d * b + a * c)},
        {2.0 * (d * a + c * b), ((a * a - b * b) + c * c) - d * d, 2.0 * (d * c - a * b)},
        {2.0 * (d * b - a * c), 2.0 * (d * c + a * b), ((a * a - b * b) - c * c) + d * d},
    }};
}

}  // namespace

AffineMatrix NiftiHeader::affine() const {
    AffineMatrix m{};
    m[3] = {0.0, 0.0, 0.0, 1.0};
    if (sform_code > 0) {
        m[0] = srow_x;
        m[1] = srow_y;
        m[2] = srow_z;
        return m;
    }
    if (qform_code > 0) {
        double b = quatern_b, c = quatern_c, d = quatern_d;
        // The stored quaternion has a >= 0 by construction. Near a half turn a is tiny, and recomputing
        // it from (b, c, d) read as single precision mostly measures their rounding (1 - |bcd|^2 of
        // order 1e-8 gives a of order 1e-4, skewing the rotation by as much): below the threshold the
        // rotation is taken as the half turn about (b, c, d) made unit. A NaN leaves a = 0 unnormalised.
        constexpr double kHalfTurnThreshold = 1e-7;
        const double v = ((1.0 - b * b) - c * c) - d * d;
        double a = 0.0;
        if (v >= kHalfTurnThreshold) {
            a = std::sqrt(v);
        } else if (v < kHalfTurnThreshold) {
            const double norm = std::sqrt((b * b + c * c) + d * d);
            b /= norm;
            c /= norm;
            d /= norm;
        }
        const auto r = quaternion_rotation(a, b, c, d);
        // qfac flips the third axis; only pixdim[1] is taken unsigned, as the reference reader does.
        const double qfac = pixdim[0] < 0.0 ? -1.0 : 1.0;
        const double scale[3] = {std::fabs(pixdim[1]), pixdim[2], pixdim[3]};
        for (std::size_t row = 0; row < 3; ++row) {
            m[row][0] = r[row][0] * scale[0];
            m[row][1] = r[row][1] * scale[1];
            m[row][2] = r[row][2] * scale[2];
            if (qfac < 0.0) m[row][2] = -m[row][2];
        }
        m[0][3] = qoffset_x;
        m[1][3] = qoffset_y;
        m[2][3] = qoffset_z;
        return m;
    }
    m[0][0] = pixdim[1];
    m[1][1] = pixdim[2];
    m[2][2] = pixdim[3];
    return m;
}

void NiftiHeader::set_affine(const AffineMatrix& m) {
    srow_x = m[0];
    srow_y = m[1];
    srow_z = m[2];
    sform_code = 1;

    // Column norms become the voxel sizes; a zero (or NaN) column keeps its axis direction so the
    // rotation stays regular even though the stored size is 0.
    Vec3 u[3];
    for (std::size_t j = 0; j < 3; ++j) {
        const double q = (m[0][j] * m[0][j] + m[1][j] * m[1][j]) + m[2][j] * m[2][j];
        const double n = std::sqrt(q);
        pixdim[j + 1] = n;
        if (q > 0.0) {
            u[j] = {m[0][j] / n, m[1][j] / n, m[2][j] / n};
        } else {
            u[j] = {0.0, 0.0, 0.0};
            u[j][j] = 1.0;
        }
    }

    // A left-handed frame cannot be a rotation: flip the third axis and record that in qfac.
    const auto& [x0, y0, z0] = u[0];
    const auto& [x1, y1, z1] = u[1];
    const auto& [x2, y2, z2] = u[2];
    const double det = (x0 * (y1 * z2 - z1 * y2) - x1 * (y0 * z2 - z0 * y2)) + x2 * (y0 * z1 - z0 * y1);
    if (det < 0.0) {
        u[2] = {-u[2][0], -u[2][1], -u[2][2]};
        pixdim[0] = -1.0;
    } else {
        pixdim[0] = 1.0;
    }

    double r[3][3];
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) r[i][j] = u[j][i];

    // Rotation to quaternion, branching on the largest diagonal term for accuracy.
    double a, b, c, d;
    const double trace = (r[0][0] + r[1][1]) + r[2][2];
    if (trace > 0.0) {
        const double s = 0.5 / std::sqrt(trace + 1.0);
        a = 0.25 / s;
        b = (r[2][1] - r[1][2]) * s;
        c = (r[0][2] - r[2][0]) * s;
        d = (r[1][0] - r[0][1]) * s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = 2.0 * std::sqrt(((r[0][0] + 1.0) - r[1][1]) - r[2][2]);
        a = (r[2][1] - r[1][2]) / s;
        b = 0.25 * s;
        c = (r[1][0] + r[0][1]) / s;
        d = (r[2][0] + r[0][2]) / s;
    } else if (r[1][1] > r[2][2]) {
        const double s = 2.0 * std::sqrt(((1.0 + r[1][1]) - r[0][0]) - r[2][2]);
        a = (r[0][2] - r[2][0]) / s;
        b = (r[1][0] + r[0][1]) / s;
        c = 0.25 * s;
        d = (r[1][2] + r[2][1]) / s;
    } else {
        const double s = 2.0 * std::sqrt(((r[2][2] + 1.0) - r[0][0]) - r[1][1]);
        a = (r[1][0] - r[0][1]) / s;
        b = (r[2][0] + r[0][2]) / s;
        c = (r[2][1] + r[1][2]) / s;
        d = 0.25 * s;
    }
    // Readers recompute a as +sqrt(1 - b^2 - c^2 - d^2), so store the representative with a >= 0.
    if (a < 0.0) {
        b = -b;
        c = -c;
        d = -d;
    }
    quatern_b = b;
    quatern_c = c;
    quatern_d = d;
    qoffset_x = m[0][3];
    qoffset_y = m[1][3];
    qoffset_z = m[2][3];
    qform_code = 1;
}

void NiftiHeader::set_affine_f32(const AffineMatrixF32& m) {
    AffineMatrix wide;
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) wide[r][c] = static_cast<double>(m[r][c]);
    set_affine(wide);
}

}  // namespace quarn
