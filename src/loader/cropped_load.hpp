// cropped_load.hpp - the cropped-and-resampled load: a box of source voxels, then reorientation, then resampling.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "nifti/image/image.hpp"
#include "nifti/io/cropped.hpp"
#include "transforms/orientation.hpp"

namespace quarn::loader {

struct LoadResampledOptions {
    nifti::io::Box3 output_shape{};                    // the box size, in source voxels along source axes
    std::optional<nifti::io::Box3> output_offset;      // the box's first source voxel; absent: centred
    std::optional<std::array<float, 3>> target_spacing;  // along the axes after reorientation
    std::optional<OrientationCode> target_orientation;
    bool use_cache = true;  // .nii.gz files through the decompression cache
};

// Cuts the box first (so the transforms see only the box), then reorients it, then resamples it
// (trilinear). Without transforms the result is the crop itself, in the file's type and byte order.
Result<NiftiImage> load_resampled(const std::string& path, const LoadResampledOptions& options);

}  // namespace quarn::loader
