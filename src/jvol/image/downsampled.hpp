// downsampled.hpp - loading a lossy .jvol file at a power-of-two fraction of its resolution.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::jvol {

// Decodes only the subbands coarser than `factor` (a power of two, at most 2^levels) and inverts the
// wavelet down to that level: an image of ceil(shape / factor) per axis, registered with the full
// grid (spacing times factor, origin at the centre of the first factor^3 block). Factor 1 is the
// full load. ConfigurationError for other factors, lossless files and factors beyond the levels.
Result<NiftiImage> load_downsampled(const std::string& path, std::uint64_t factor, std::uint16_t requested);

// The row-major affine of the reduced grid: columns 0..2 times f, the origin moved to the world
// position of voxel ((f - 1) / 2, (f - 1) / 2, (f - 1) / 2).
std::array<double, 16> downsampled_affine(const std::array<double, 16>& affine, std::uint64_t factor);

}  // namespace quarn::jvol
