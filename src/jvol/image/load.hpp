// load.hpp - the full-resolution load of a .jvol file and the assembly of decoded volumes into an image.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"
#include "nifti/image/image.hpp"
#include "platform/file_permissions.hpp"

namespace quarn::jvol {

// The requested datatype code that means "the datatype the file was saved with".
inline constexpr std::uint16_t kSavedDatatype = 1;

// Reads and decodes a whole .jvol file into an image of the requested datatype (column-major owned
// voxels, the file's scaling and affine, the default header otherwise). The extension is not looked
// at. With `opened`, the status of the descriptor read is stored there, taken before reading, and with `access`, who
// may read the file, from the same descriptor.
Result<NiftiImage> load(const std::string& path, std::uint16_t requested, struct stat* opened = nullptr,
                        FileAccess* access = nullptr);

// The datatype a load produces: the file's own (which must be one of the twelve, else
// UnsupportedDataType with the stored code), or the requested one.
Result<DataType> target_datatype(const JvolFile& file, std::uint16_t requested);

// Stacks decoded volumes (all of one shape) into an image of `target`: shape [x, y, z] for one volume,
// [x, y, z, n] for more; each sample becomes the stored value (x - scl_inter) / scl_slope of the target
// type, slope and intercept read as a header's are (an unscaled file's samples are converted only); the
// header gets the scaling as given. InvalidDimensions "jvol file has no channels" for none.
Result<NiftiImage> assemble_image_f64(std::vector<NdArray<double>> volumes, DataType target, double scl_slope,
                                      double scl_inter);
Result<NiftiImage> assemble_image_f32(std::vector<NdArray<float>> volumes, DataType target, double scl_slope,
                                      double scl_inter);

// Stores a row-major 4x4 matrix of the file as the image's affine (sform and quaternion form).
void set_file_affine(NiftiImage& image, const std::array<double, 16>& affine);

}  // namespace quarn::jvol
