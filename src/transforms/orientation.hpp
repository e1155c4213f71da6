// orientation.hpp - orientation codes ("RAS"), the orientation an affine describes, and reorientation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "nifti/header/header.hpp"

namespace quarn {

class NiftiImage;
template <class T>
class NdArray;

// For each of the three spatial array axes, the world direction in which its index grows:
// R=0, L=1, A=2, P=3, S=4, I=5. The world axis of a code is code / 2 (x, y, z); even codes are
// the positive directions. Nothing here requires the three axes to differ ("RRA" is a value).
struct OrientationCode {
    std::array<std::uint8_t, 3> axes{0, 2, 4};

    // Exactly three characters, each R, L, A, P, S or I (ASCII letters in either case);
    // InvalidOrientation quoting the text as given otherwise.
    static Result<OrientationCode> parse(std::string_view text);
    // The three capital letters, e.g. "RAS".
    std::string to_string() const;
    // Every world axis (x, y, z) named exactly once.
    bool names_distinct_world_axes() const;

    bool operator==(const OrientationCode&) const = default;
};

// The header's affine rounded to single precision: the matrix Python shows, and the one orientation is
// read from.
AffineMatrixF32 affine_f32(const NiftiHeader& header);

// The letter of each affine column's dominant world component; a degenerate column (sum of
// absolute components below 2^-23) takes R, A or S by its position. Never fails.
OrientationCode orientation_from_affine(const AffineMatrixF32& affine);

namespace transforms::orientation {

// Permutes and reverses the axes of a 3-D image so that array axis j runs along target letter j,
// rewriting the affine so every voxel keeps its world position. The result holds float32 data
// (scaling applied) laid out column-major, unless the image already has the target orientation,
// which gives a plain copy. A target naming a world axis twice is refused.
Result<NiftiImage> reorient(const NiftiImage& image, OrientationCode target);

// Output voxel (i0, i1, i2) = input voxel whose coordinate on axis perm[j] is i_j; column-major result.
Result<NdArray<float>> permute_axes_f32(const NdArray<float>& input, const std::array<std::size_t, 3>& perm,
                                        const std::array<std::uint64_t, 3>& out_shape);

// values[indices[0]], values[indices[1]], ...; indices must lie inside `values`.
template <class T, std::size_t N>
std::array<T, N> gather_by_axes(const std::vector<T>& values, const std::array<std::size_t, N>& indices) {
    std::array<T, N> out{};
    for (std::size_t j = 0; j < N; ++j) out[j] = values[indices[j]];
    return out;
}

}  // namespace transforms::orientation

}  // namespace quarn
