// crop_planning.hpp - crop-region planning: random boxes in a volume and boxes around label voxels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "array/nd_array.hpp"
#include "error/error.hpp"

namespace quarn {

class NiftiImage;

// One box in voxel indices along axes 0, 1, 2: end is exclusive and size = end - start. A box can be
// shorter than the patch where it meets the far end of the volume.
struct CropRegion {
    std::array<std::uint64_t, 3> start{};
    std::array<std::uint64_t, 3> end{};
    std::array<std::uint64_t, 3> size{};

    bool operator==(const CropRegion&) const = default;
};

// Planning never falls back to OS entropy: an absent seed means this one, so plans repeat.
inline constexpr std::uint64_t kDefaultCropSeed = 42;

struct RandomCropOptions {
    std::optional<std::uint64_t> seed;  // absent: kDefaultCropSeed
    bool allow_smaller = false;         // starts anywhere in the volume, boxes cut at the far end
};

struct LabelCropOptions {
    std::optional<std::uint64_t> seed;  // absent: kDefaultCropSeed
    Extent3 patch_size{};
    std::uint64_t min_pos_samples = 4;
    float pos_neg_ratio = 1.0f;
    float threshold = 0.0f;  // foreground: value > threshold; background: value <= threshold; NaN neither
};

// A borrowed 3-D float32 label: the first logical voxel, axis lengths and element strides.
struct LabelVolumeF32 {
    const float* first = nullptr;
    Extent3 shape{};
    std::array<std::int64_t, 3> strides{};
};

namespace transforms::crop {

// The box of `patch` whose start is patch / 2 before `centre` (clamped at 0), cut at the volume's end.
CropRegion region_around_point(const Extent3& centre, const Extent3& shape, const Extent3& patch);

// The box of `patch` centred in the volume (the odd voxel left at the far end), cut to the volume on axes
// where the patch is longer.
CropRegion center_crop_region(const Extent3& shape, const Extent3& patch);

// `num_samples` boxes at uniform random starts: in [0, max(shape - patch, 1)) per axis, or in
// [0, shape) with allow_smaller. Empty for a zero shape axis, or a patch larger than the shape without
// allow_smaller. AllocationFailed only when the list of num_samples boxes cannot be reserved.
Result<std::vector<CropRegion>> compute_random_spatial_crops(const Extent3& shape, const Extent3& patch,
                                                             std::uint64_t num_samples,
                                                             const RandomCropOptions& options);

// Boxes around foreground voxels (a share set by pos_neg_ratio, at least min_pos_samples) and then
// background voxels, topped up by coin flips and cut to num_samples; random boxes (allow_smaller)
// when the label has no foreground.
Result<std::vector<CropRegion>> compute_crop_regions(const LabelVolumeF32& label, std::uint64_t num_samples,
                                                     const LabelCropOptions& options);

// The same for a label image, its values scaled to float32. A label that is not 3-D gives an empty
// list; conversion errors are returned unchanged.
Result<std::vector<CropRegion>> compute_crop_regions(const NiftiImage& label, std::uint64_t num_samples,
                                                     const LabelCropOptions& options);

}  // namespace transforms::crop
}  // namespace quarn
