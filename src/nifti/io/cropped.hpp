// cropped.hpp - cropped reads: a 3-D box of the first volume copied as raw bytes out of a map or a buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn::nifti::io {

using Box3 = std::array<std::uint64_t, 3>;

// The box is voxels offset[a] .. offset[a] + shape[a] - 1 on axes 0, 1, 2 of volume 0. The result holds
// only the box's bytes, unchanged (file byte order, no scaling), in a buffer of its own, with a 3-D header
// whose origin is moved to the box. Every check fails with InvalidDimensions before anything is copied.
Result<NiftiImage> crop_from_mmap(const NiftiHeader& header, const std::uint8_t* map, std::uint64_t map_length,
                                  std::uint64_t data_offset, const Box3& offset, const Box3& shape);
// The same over a whole decompressed NIfTI file in memory (only one message is worded differently).
Result<NiftiImage> crop_from_buffer(const NiftiHeader& header, const std::uint8_t* buffer,
                                    std::uint64_t buffer_length, std::uint64_t data_offset, const Box3& offset,
                                    const Box3& shape);

// A box of a file: "gz" paths through the decompression cache, every other path through a map made for
// the call only.
Result<NiftiImage> load_cropped(const std::string& path, const Box3& offset, const Box3& shape);
// A box of a .nii.gz file, decompressed whole once and then served from the decompression cache.
Result<NiftiImage> load_cropped_gz(const std::string& path, const Box3& offset, const Box3& shape);

// The box's first voxel: `offset` when given, else centred per axis (0 where the box is not smaller).
Box3 centred_box_offset(const NiftiHeader& header, const Box3& shape, const std::optional<Box3>& offset);

// A box of a whole decompressed file, at `offset` or centred (centred_box_offset).
Result<NiftiImage> centered_crop_from_buffer(const NiftiHeader& header, const SharedBytes& file,
                                             std::uint64_t data_offset, const Box3& shape,
                                             const std::optional<Box3>& offset);

// A box of a .nii file, at `offset` or centred, through a map made for the call only.
Result<NiftiImage> centered_crop_from_file(const std::string& path, const Box3& shape,
                                           const std::optional<Box3>& offset);

}  // namespace quarn::nifti::io
