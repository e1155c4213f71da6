// cropped.cpp - the crop core over maps and buffers, cropped loads of .nii and .nii.gz files, centred boxes.
#include "nifti/io/cropped.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "error/format.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/map_cache.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_name.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn::nifti::io {

namespace {

// Slices of at most 64 KiB, or fewer than 4 of them, are copied faster than pool tasks start.
constexpr std::uint64_t kParallelSliceBytes = (std::uint64_t{64} << 10) + 1;
constexpr std::uint64_t kParallelMinSlices = 4;

// a x b, or nothing when the product leaves 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

std::optional<std::uint64_t> checked_volume_bytes(const Box3& extent, std::uint64_t bpv) {
    std::optional<std::uint64_t> bytes = bpv;
    for (const std::uint64_t n : extent)
        if (bytes) bytes = checked_mul(*bytes, n);
    return bytes;
}

enum class SourceKind { Map, Buffer };

// The header of a box: 3-D, the box's dims, the data offset of a fresh single file, the origin moved to the
// box's first voxel; the sform code the source had (when it had one) survives the affine store.
NiftiHeader cropped_header(const NiftiHeader& source, const Box3& offset, const Box3& shape) {
    NiftiHeader header = source;
    header.ndim = 3;
    for (std::size_t a = 0; a < 3; ++a) header.dim[a] = static_cast<std::int64_t>(shape[a]);
    for (std::size_t a = 3; a < header.dim.size(); ++a) header.dim[a] = 1;
    header.vox_offset = source.version == NiftiVersion::Nifti1 ? 352 : 544;
    AffineMatrix affine = source.affine();
    const double o[3] = {static_cast<double>(offset[0]), static_cast<double>(offset[1]),
                         static_cast<double>(offset[2])};
    for (std::size_t r = 0; r < 3; ++r)
        affine[r][3] = ((affine[r][0] * o[0] + affine[r][1] * o[1]) + affine[r][2] * o[2]) + affine[r][3];
    header.set_affine(affine);
    if (source.sform_code > 0) header.sform_code = source.sform_code;
    return header;
}

Result<NiftiImage> crop_core(SourceKind kind, const NiftiHeader& header, const std::uint8_t* source,
                             std::uint64_t source_length, std::uint64_t data_offset, const Box3& offset,
                             const Box3& shape) try {
    if (header.ndim < 3) return Error::invalid_dimensions("expected at least 3 spatial dimensions");
    for (std::size_t a = 0; a < 3; ++a)
        if (shape[a] == 0) return Error::invalid_dimensions(format("Crop shape dimension {} cannot be zero", a));
    Box3 dims{};
    for (std::size_t a = 0; a < 3; ++a) {
        dims[a] = static_cast<std::uint64_t>(header.dim[a]);
        // offset + shape compared without forming the sum, so a huge offset cannot wrap into range.
        if (shape[a] > dims[a] || offset[a] > dims[a] - shape[a])
            return Error::invalid_dimensions(
                format("Crop region exceeds dimension {}: {} + {} > {}", a, offset[a], shape[a], dims[a]));
    }
    const std::uint64_t bpv = bytes_per_voxel(header.datatype);
    const auto out_size = checked_volume_bytes(shape, bpv);
    if (!out_size)
        return Error::invalid_dimensions(format("Crop region too large: {} x {} bytes would overflow",
                                                format_list(std::span<const std::uint64_t>(shape)), bpv));
    const auto volume_size = checked_volume_bytes(dims, bpv);
    if (!volume_size)
        return Error::invalid_dimensions(format("Volume too large: {} x {} bytes would overflow",
                                                format_list(std::span<const std::uint64_t>(dims)), bpv));
    if (*volume_size > std::numeric_limits<std::uint64_t>::max() - data_offset)
        return Error::invalid_dimensions("Data offset + size would overflow");
    if (source_length < data_offset + *volume_size)
        return Error::invalid_dimensions(
            format(kind == SourceKind::Map ? "File too small: need {} bytes for data but mmap is {} bytes (offset {})"
                                           : "Buffer too small: need {} bytes for data but buffer is {} bytes (offset {})",
                   *volume_size, source_length, data_offset));

    // Every size below fits the source, which is in memory, so none overflows a size_t.
    QUARN_TRY(std::shared_ptr<ByteBuffer> out, ByteBuffer::allocate(static_cast<std::size_t>(*out_size)));
    const std::size_t row_bytes = static_cast<std::size_t>(shape[0] * bpv);
    const std::size_t slice_bytes = static_cast<std::size_t>(shape[1]) * row_bytes;
    const std::size_t src_row = static_cast<std::size_t>(dims[0] * bpv);
    const std::size_t src_slice = static_cast<std::size_t>(dims[1]) * src_row;
    const std::uint8_t* const first =
        source + data_offset + offset[2] * src_slice + offset[1] * src_row + offset[0] * bpv;
    std::uint8_t* const dest = out->data();
    const bool whole_rows = offset[0] == 0 && shape[0] == dims[0];
    const bool whole_slices = whole_rows && offset[1] == 0 && shape[1] == dims[1];
    // Whole slices and runs of whole rows are contiguous in the source: one copy per output slice.
    const auto copy_slices = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint8_t* src = first + k * src_slice;
            std::uint8_t* dst = dest + k * slice_bytes;
            if (whole_slices || whole_rows) {
                std::memcpy(dst, src, slice_bytes);
            } else {
                for (std::size_t j = 0; j < shape[1]; ++j) std::memcpy(dst + j * row_bytes, src + j * src_row, row_bytes);
            }
        }
    };
    if (shape[2] >= kParallelMinSlices && slice_bytes >= kParallelSliceBytes) {
        QUARN_TRY_STATUS(parallel_for(static_cast<std::size_t>(shape[2]), 1, copy_slices));
    } else {
        copy_slices(0, static_cast<std::size_t>(shape[2]));
    }
    const std::uint64_t length = *out_size;
    return NiftiImage::from_parts(cropped_header(header, offset, shape),
                                  ImageData(SharedBytesData{std::move(out), 0, length}));
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("cropped read");
}

// The map of a .nii file for a crop, with its parsed header; extensions refused as the loader does. Kept
// open in the map cache, since mapping a file and faulting its pages in again costs a patch more than its copy.
Result<MappedNifti> map_nifti_file(const std::string& path) { return cached_nifti_map(path); }

}  // namespace

Result<NiftiImage> crop_from_mmap(const NiftiHeader& header, const std::uint8_t* map, std::uint64_t map_length,
                                  std::uint64_t data_offset, const Box3& offset, const Box3& shape) {
    return crop_core(SourceKind::Map, header, map, map_length, data_offset, offset, shape);
}

Result<NiftiImage> crop_from_buffer(const NiftiHeader& header, const std::uint8_t* buffer,
                                    std::uint64_t buffer_length, std::uint64_t data_offset, const Box3& offset,
                                    const Box3& shape) {
    return crop_core(SourceKind::Buffer, header, buffer, buffer_length, data_offset, offset, shape);
}

Result<NiftiImage> load_cropped(const std::string& path, const Box3& offset, const Box3& shape) {
    if (file_extension(path) == "gz") return load_cropped_gz(path, offset, shape);
    QUARN_TRY(MappedNifti file, map_nifti_file(path));
    return crop_from_mmap(file.header, file.map->data(), file.map->size(),
                          static_cast<std::uint64_t>(file.header.vox_offset), offset, shape);
}

Result<NiftiImage> load_cropped_gz(const std::string& path, const Box3& offset, const Box3& shape) {
    QUARN_TRY(DecompressedFile file, cached_gzip_file(path));
    return crop_from_buffer(file.header, file.bytes->data(), file.bytes->size(),
                            static_cast<std::uint64_t>(file.header.vox_offset), offset, shape);
}

Box3 centred_box_offset(const NiftiHeader& header, const Box3& shape, const std::optional<Box3>& offset) {
    if (offset) return *offset;
    Box3 centred{};
    for (std::size_t a = 0; a < 3; ++a) {
        const auto dim = static_cast<std::uint64_t>(header.dim[a]);
        centred[a] = dim > shape[a] ? (dim - shape[a]) / 2 : 0;
    }
    return centred;
}

Result<NiftiImage> centered_crop_from_buffer(const NiftiHeader& header, const SharedBytes& file,
                                             std::uint64_t data_offset, const Box3& shape,
                                             const std::optional<Box3>& offset) {
    return crop_from_buffer(header, file->data(), file->size(), data_offset, centred_box_offset(header, shape, offset),
                            shape);
}

Result<NiftiImage> centered_crop_from_file(const std::string& path, const Box3& shape,
                                           const std::optional<Box3>& offset) {
    QUARN_TRY(MappedNifti file, map_nifti_file(path));
    return crop_from_mmap(file.header, file.map->data(), file.map->size(),
                          static_cast<std::uint64_t>(file.header.vox_offset),
                          centred_box_offset(file.header, shape, offset), shape);
}

}  // namespace quarn::nifti::io
