// header.hpp - the in-memory NIfTI-1/NIfTI-2 header: parsing, validation, affine rules, serialisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "nifti/header/datatype.hpp"

namespace quarn {

enum class NiftiVersion : std::uint8_t {
    Nifti1,  // 348-byte header
    Nifti2,  // 540-byte header
};

inline constexpr std::size_t kNifti1HeaderSize = 348;
inline constexpr std::size_t kNifti2HeaderSize = 540;

// "Nifti1" or "Nifti2".
constexpr const char* version_name(NiftiVersion v) { return v == NiftiVersion::Nifti1 ? "Nifti1" : "Nifti2"; }
constexpr std::size_t header_size(NiftiVersion v) {
    return v == NiftiVersion::Nifti1 ? kNifti1HeaderSize : kNifti2HeaderSize;
}

// Voxel-to-world matrix, row-major: M[row][col]; columns 0..2 map the voxel axes, column 3 translates.
using AffineMatrix = std::array<std::array<double, 4>, 4>;
using AffineMatrixF32 = std::array<std::array<float, 4>, 4>;

// One image's header, the same record for both versions. Fields not held here are ignored on reading
// and written as zero. The member defaults are those of a header built in memory: NIfTI-1, native
// order, identity affine in both forms, millimetres; the image constructors set ndim, dim and datatype.
struct NiftiHeader {
    std::string descrip;   // UTF-8; the file holds 80 bytes
    std::string aux_file;  // UTF-8; the file holds 24 bytes
    std::uint8_t ndim = 3;  // dim[0]: number of axes, 1..7
    std::array<std::int64_t, 7> dim = {1, 1, 1, 1, 1, 1, 1};  // dim[1..7]; all seven stored
    std::array<double, 8> pixdim = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};  // pixdim[0] is qfac
    std::int64_t vox_offset = 352;  // byte offset of the voxel data from the start of the file
    double scl_slope = 1.0;
    double scl_inter = 0.0;
    double quatern_b = 0.0;
    double quatern_c = 0.0;
    double quatern_d = 0.0;
    double qoffset_x = 0.0;
    double qoffset_y = 0.0;
    double qoffset_z = 0.0;
    std::array<double, 4> srow_x = {1.0, 0.0, 0.0, 0.0};
    std::array<double, 4> srow_y = {0.0, 1.0, 0.0, 0.0};
    std::array<double, 4> srow_z = {0.0, 0.0, 1.0, 0.0};
    std::int32_t intent_code = 0;
    std::int32_t qform_code = 1;
    std::int32_t sform_code = 1;
    DataType datatype = DataType::F32;
    NiftiVersion version = NiftiVersion::Nifti1;
    bool native_byte_order = true;     // header and voxels stored in this machine's byte order
    std::uint8_t spatial_units = 2;    // 0 unknown, 1 metre, 2 millimetre, 3 micrometre
    std::uint8_t temporal_units = 0;   // 0 unknown, 1 second, 2 millisecond, 3 microsecond

    // Parses a NIfTI-1 or NIfTI-2 header in either byte order from the start of `bytes` (which may be a
    // whole file; only the header is read), then validates it.
    static Result<NiftiHeader> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<NiftiHeader> from_bytes(const std::uint8_t* data, std::size_t size) {
        return from_bytes(std::span<const std::uint8_t>(data, size));
    }

    // Consistency of ndim, dims, voxel sizes, vox_offset and the data size; InvalidDimensions otherwise.
    Status validate() const;

    // Product of dim[1..ndim] times the bytes per voxel, unchecked: only for validated headers.
    std::uint64_t data_size_bytes() const;

    // 348 or 540, by version.
    std::size_t header_size() const { return quarn::header_size(version); }

    // A deep copy (texts duplicated); a plain copy does the same.
    NiftiHeader clone() const { return *this; }

    // Voxel-to-world affine: the sform when sform_code > 0, else the quaternion form when
    // qform_code > 0, else diag(pixdim[1..3]). Row 3 is always (0, 0, 0, 1).
    AffineMatrix affine() const;
    // Stores rows 0..2 of `m` as the sform and its rotation/zooms as the quaternion form; both codes 1.
    // Accepts any values; the last row of `m` is ignored.
    void set_affine(const AffineMatrix& m);
    void set_affine_f32(const AffineMatrixF32& m);

    // The header to serialise: a copy, promoted to NIfTI-2 when a NIfTI-1 header cannot describe
    // its dims or its vox_offset exactly. Never fails.
    NiftiHeader for_write() const;

    // The 348- or 540-byte single-file header in this machine's byte order. Fails only for a NIfTI-1
    // header with a dim above 32767 (for_write never leaves one).
    Result<std::vector<std::uint8_t>> to_bytes() const;

    bool operator==(const NiftiHeader&) const = default;
};

// InvalidDimensions "vox_offset + data size overflow": shared by validate and the memory-mapped loader.
Error vox_offset_overflow_error();

}  // namespace quarn
