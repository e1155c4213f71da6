// volume_patch.hpp - one random patch of one compressed volume, as a streaming-loader worker makes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "transforms/random.hpp"

namespace quarn::loader {

struct PatchRequest {
    std::array<std::uint64_t, 3> patch_shape{};
    std::optional<std::uint64_t> seed;
    std::uint64_t mgzip_threads = 0;  // 0: a gzip file; n: an Mgzip file inflated on n threads
};

// The generator of volume `index`: keyed from seed + index x 0x9E3779B97F4A7C15 (mod 2^64), so a volume's
// draws depend on the seed and its position in the list alone; from OS entropy without a seed.
Result<ChaCha12Rng> volume_generator(std::optional<std::uint64_t> seed, std::uint64_t index);

// The patch origin: per axis 0, 1, 2, uniform in 0..=(dim - patch), 0 when the patch is larger (the crop then
// refuses it). Three draws, made even where the range is 0..=0.
std::array<std::uint64_t, 3> draw_patch_origin(ChaCha12Rng& rng, const NiftiHeader& header,
                                               const std::array<std::uint64_t, 3>& patch_shape);

// Reads the file (no extension is examined: gzip, or Mgzip with mgzip_threads), draws the origin and copies
// the patch out of the first 3-D volume. Gzip output buffers are recycled through this thread's pool; an
// Mgzip file is inflated only as far as its first volume. Failures are the volume's error item.
Result<NiftiImage> read_volume_patch(const std::string& path, std::uint64_t index, const PatchRequest& request);

}  // namespace quarn::loader
