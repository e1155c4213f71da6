// transcode.hpp - decoding a .jvol file once into an uncompressed .nii, and the memory-map cache directory.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::jvol {

// Decodes `jvol_path` (datatype as requested, 1 for the saved one) and writes it as an uncompressed
// NIfTI file through a temporary file renamed over `output_path`. An output path whose extension is
// "gz" or "jvol" is refused (ConfigurationError) before anything is read.
Status transcode_to_nii(const std::string& jvol_path, const std::string& output_path, std::uint16_t requested);

// The image of `jvol_path` memory-mapped from "{stem}{suffix}.nii" in `cache_dir` (created as needed),
// the suffix "__{short name}" when a datatype is requested. The cache file records which source
// (device, inode, length, modification and change time) it was made from and is made again when that
// differs; it is written beside its final name and renamed into place, and never opened through a link.
// Only the cache's own files are replaced: anything else at the name (a user's file, a link, a directory)
// is left as it is and refused with an Io error that names it.
Result<NiftiImage> load_via_mmap_cache(const std::string& jvol_path, const std::string& cache_dir,
                                       std::uint16_t requested);

}  // namespace quarn::jvol
