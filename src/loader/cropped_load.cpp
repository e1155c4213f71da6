// cropped_load.cpp - the cropped-and-resampled load.
#include "loader/cropped_load.hpp"

#include "nifti/io/decompression_cache.hpp"
#include "platform/file_name.hpp"
#include "transforms/resample.hpp"

namespace quarn::loader {

namespace {

// Reads only the box: files whose extension is not gz are cropped straight from disk, while gzip
// files are inflated whole (from the cache when use_cache is set) and cropped from the bytes.
Result<NiftiImage> crop_of_file(const std::string& path, const LoadResampledOptions& options) {
    if (file_extension(path) != "gz")
        return nifti::io::centered_crop_from_file(path, options.output_shape, options.output_offset);
    QUARN_TRY(nifti::io::DecompressedFile file,
              options.use_cache ? nifti::io::cached_gzip_file(path) : nifti::io::read_gzip_file(path));
    // vox_offset in the header gives where voxel data starts within the inflated bytes.
    const auto data_offset = static_cast<std::uint64_t>(file.header.vox_offset);
    return nifti::io::centered_crop_from_buffer(file.header, file.bytes, data_offset, options.output_shape,
                                                options.output_offset);
}

}  // namespace

Result<NiftiImage> load_resampled(const std::string& path, const LoadResampledOptions& options) {
    QUARN_TRY(NiftiImage image, crop_of_file(path, options));
    if (options.target_orientation) {
        // Each step replaces `image` with its result, and a failing step returns its error at
        // once.
        QUARN_TRY(image, transforms::orientation::reorient(image, *options.target_orientation));
    }
    if (options.target_spacing) {
        QUARN_TRY(image, transforms::resample::resample_to_spacing(image, *options.target_spacing, true));
    }
    return image;
}

}  // namespace quarn::loader
