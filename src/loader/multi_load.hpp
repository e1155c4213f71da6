// multi_load.hpp - several images that belong together loaded in parallel and aligned: one common spacing
// (label maps by nearest neighbour, the rest trilinear) and optionally one common crop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::loader {

struct FileConfig {
    std::string path;
    std::optional<std::string> key;  // carried into the result unchanged
    bool is_label = false;           // nearest-neighbour resampling keeps label values labels
};

struct MultiLoadOptions {
    std::optional<std::array<float, 3>> target_spacing;  // absent: the reference image's spacing
    // The crop applies only when both are given: start .. start + size (clamped to each volume).
    std::optional<std::array<std::uint64_t, 3>> crop_start;
    std::optional<std::array<std::uint64_t, 3>> crop_size;
    std::uint64_t reference_index = 0;
    // true: "gz" files through the decompression cache, others memory-mapped; false: the plain load by extension.
    bool use_cache = true;
};

struct MultiLoadResult {
    std::vector<NiftiImage> images;  // in the order of the files
    std::vector<std::optional<std::string>> keys;
    std::uint64_t reference_index = 0;
    std::array<float, 3> common_spacing{};
    // The crop size when cropping, else the reference image's shape at the common spacing.
    std::array<std::uint64_t, 3> common_shape{};
};

// Loads every file, brings each image whose spacing differs from the common one by more than 1e-6 on an axis
// to it (resample_to_spacing; others are cloned and keep their storage and element type), then crops all
// alike. Each step runs over the images in parallel; the first failure in list order is returned and no
// partial result. InvalidDimensions for an empty list, a reference index out of range, or a 1-D image.
Result<MultiLoadResult> load_multi(const std::vector<FileConfig>& files, const MultiLoadOptions& options);

}  // namespace quarn::loader
