// by_extension.hpp - loading and saving images by file extension: .nii, .nii.gz and .jvol paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::formats {

// How a path is read and written: only "jvol" and "gz" are recognised, everything else is a plain .nii.
enum class FileFormat { Nifti, NiftiGzip, Jvol };
FileFormat file_format_for(std::string_view path);

// Picks the reader by extension: "gz" -> nifti::io::load_nii_gz, "jvol" -> jvol::load in the saved
// datatype, anything else -> nifti::io::load_nii_mmap.
Result<NiftiImage> load(const std::string& path);

// Validates the header, then writes by extension: "gz" -> nifti::io::save_nii_gz, "jvol" -> a lossless
// jvol::save_default, anything else -> nifti::io::save_nii. Nothing is opened when validation or
// serialisation fails.
Status save(const NiftiImage& image, const std::string& path);

// Loads `input` by extension and writes it as an Mgzip file at `output`.
Status convert_to_mgzip(const std::string& input, const std::string& output, std::uint64_t num_threads);

}  // namespace quarn::formats
