// spatial.hpp - flipping axes, cropping or padding to a shape, and cropping a 3-D image to a box.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace quarn {

class NiftiImage;

namespace transforms::spatial {

// Reverses the listed axes one after another (an axis listed twice ends unreversed; an empty list gives
// a copy). Element type and header, affine included, are unchanged, so the content is mirrored in world
// space. InvalidDimensions "Axis {} out of bounds for image with {} dimensions" before any data are read.
Result<NiftiImage> flip(const NiftiImage& image, std::span<const std::uint64_t> axes);

// Brings every axis to its target length, cutting equally from both ends (the odd voxel from the end) or
// padding with zeros on both ends (the odd zero at the end), and moves the affine origin so the kept voxels
// stay at their world positions. One target per image axis, none zero. Element type and scaling are kept. An owned
// array's layout is kept (its axes in the same memory order and direction), and a view gives the bits the same call
// gives on a column-major copy [test_spatial.py::test_calls_on_a_view_give_the_bits_of_a_contiguous_copy].
Result<NiftiImage> crop_or_pad(const NiftiImage& image, std::span<const std::uint64_t> target_shape);

// The box [start, end) of a 3-D image, both clamped to the volume (an end below the start gives an empty
// axis), with the affine origin moved to the box's first voxel. Element type and scaling are kept.
Result<NiftiImage> crop_region(const NiftiImage& image, const std::array<std::uint64_t, 3>& start,
                               const std::array<std::uint64_t, 3>& end);

}  // namespace transforms::spatial

}  // namespace quarn
