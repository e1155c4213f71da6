// volume_patch.cpp - a worker's volume: read, decompress (gzip or Mgzip), draw the origin, copy the patch.
#include "loader/volume_patch.hpp"

#include <span>
#include <utility>

#include "loader/loader_random.hpp"
#include "nifti/io/cropped.hpp"
#include "nifti/io/mgzip.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/file_access.hpp"

namespace quarn::loader {

namespace {

// The 64-bit golden ratio spreads neighbouring indices over the seed space.
constexpr std::uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15u;

Result<NiftiImage> cut_patch(ChaCha12Rng& rng, const NiftiHeader& header, const std::uint8_t* bytes,
                             std::uint64_t length, std::uint64_t data_offset, const std::array<std::uint64_t, 3>& shape) {
    QUARN_CHECK(header.ndim >= 3, Error::invalid_dimensions("Volume must have at least 3 dimensions"));
    const std::array<std::uint64_t, 3> origin = draw_patch_origin(rng, header, shape);
    return nifti::io::crop_from_buffer(header, bytes, length, data_offset, origin, shape);
}

}  // namespace

Result<ChaCha12Rng> volume_generator(std::optional<std::uint64_t> seed, std::uint64_t index) {
    if (seed) return loader_generator(*seed + index * kGoldenRatio64);
    return loader_generator(std::nullopt);
}

std::array<std::uint64_t, 3> draw_patch_origin(ChaCha12Rng& rng, const NiftiHeader& header,
                                               const std::array<std::uint64_t, 3>& patch_shape) {
    std::array<std::uint64_t, 3> origin{};
    for (int a = 0; a < 3; ++a) {
        const auto dim = static_cast<std::uint64_t>(header.dim[a]);
        origin[a] = uniform_up_to(rng, dim >= patch_shape[a] ? dim - patch_shape[a] : 0);
    }
    return origin;
}

Result<NiftiImage> read_volume_patch(const std::string& path, std::uint64_t index, const PatchRequest& request) {
    QUARN_TRY(ChaCha12Rng rng, volume_generator(request.seed, index));
    if (request.mgzip_threads == 0) {
        nifti::io::DecompressedNifti volume;
        {
            // The compressed bytes go as soon as they are decompressed.
            QUARN_TRY(FileContents file, read_whole_file(path));
            QUARN_TRY(volume, nifti::io::decompress_gzip(
                                  std::span<const std::uint8_t>(file.bytes->data(), file.bytes->size()), true));
        }
        Result<NiftiImage> patch = cut_patch(rng, volume.header, volume.buffer->data(), volume.buffer->size(),
                                             volume.data_offset, request.patch_shape);
        // The patch owns a copy, so the buffer can serve this worker's next volume.
        nifti::io::return_decompress_buffer(std::move(volume.buffer));
        return patch;
    }
    QUARN_TRY(const nifti::io::DecompressedNifti volume, nifti::io::read_mgzip_first_volume(path, request.mgzip_threads));
    return cut_patch(rng, volume.header, volume.buffer->data(), volume.buffer->size(), volume.data_offset,
                     request.patch_shape);
}

}  // namespace quarn::loader
