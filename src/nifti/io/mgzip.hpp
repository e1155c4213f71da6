// mgzip.hpp - NIfTI images as Mgzip files (the container itself is compress/mgzip_container).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "nifti/image/image.hpp"
#include "nifti/io/nifti_files.hpp"

namespace quarn::nifti::io {

// Writes the image's .nii byte stream as an Mgzip file. The bytes do not depend on the thread count.
// Errors before the file is created leave the path untouched. Failures: the header's validation and
// serialisation errors; Io "mgzip compression failed: {}" when deflating a member fails; the errors of the
// file's replacement as it gives them (a failed write, sync, link or rename: its number and the target).
Status save_mgzip(const NiftiImage& image, const std::string& path, std::uint64_t num_threads);

// Decodes a whole Mgzip file held in memory into a NIfTI byte stream. Members are found from their recorded
// sizes and inflated on up to `num_threads` threads; each is checked against its sizes, CRC-32 and ISIZE
// before anything is allocated for it beyond what its compressed bytes can produce. Zero bytes after the
// last member are skipped. Failures: DecompressionFailed "mgzip decompression failed: {}"; the NIfTI
// parse errors of parse_nifti_bytes; AllocationFailed.
Result<DecompressedNifti> decompress_mgzip(std::span<const std::uint8_t> file, std::uint64_t num_threads);

// The same, decoding only as far as the header and the first 3-D volume reach (every member is still located
// and its sizes checked, but members past those bytes are not inflated): a loader cutting a patch of volume 0
// then holds one volume, whatever the file's length in time. The result's data range is volume 0 (less when
// the stream ends first); the header is parsed and extensions refused, nothing else of the data is checked.
Result<DecompressedNifti> decompress_mgzip_first_volume(std::span<const std::uint8_t> file, std::uint64_t num_threads);
// Reads a whole Mgzip file (Io for a read error) and decodes its first volume.
Result<DecompressedNifti> read_mgzip_first_volume(const std::string& path, std::uint64_t num_threads);

// Reads a whole Mgzip file; the image shares the decompressed buffer. Io for a read error.
Result<NiftiImage> load_mgzip(const std::string& path, std::uint64_t num_threads);

// `input`'s sibling named "{stem}.nii.mgz", the stem being the file name without its extension and without a
// trailing ".nii"; nothing when the path has no file name (empty, a root, or ending in "..").
std::optional<std::string> default_mgzip_path(std::string_view input);

}  // namespace quarn::nifti::io
