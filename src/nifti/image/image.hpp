// image.hpp - the image record: header, voxel storage (owned, shared bytes, memory map) and shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "array/typed_array.hpp"
#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn {

// The largest number of axes a NIfTI header can describe (dim[1..7]).
inline constexpr std::size_t kMaxNiftiAxes = 7;

// ---- Scaling: the one place that decides how a header's scl_slope and scl_inter apply ----

// value = stored x slope + intercept. A slope of 0 (either sign) reads as 1 with the intercept kept.
// A slope that is not finite (NaN or infinity) means "no scaling": slope 1 and intercept 0, as some
// writers store NaN there for unscaled data.
struct LinearScaling {
    double slope = 1.0;
    double intercept = 0.0;
    // Slope 1 and intercept 0 (-0 counting as 0), compared in 64 bits: the scaling that converts only.
    bool identity() const { return slope == 1.0 && intercept == 0.0; }
};
struct LinearScalingF32 {
    float slope = 1.0f;
    float intercept = 0.0f;
};

// A slope and intercept as the rule above reads them, wherever they are stored (a header, a jvol file).
LinearScaling linear_scaling(double slope, double intercept);
// The header's scaling in 64-bit floats (double-precision results).
LinearScaling voxel_scaling(const NiftiHeader& header);
// The same rounded to 32-bit floats (half, bfloat16 and single results); the zero test is made on the
// 64-bit slope first, so a tiny nonzero slope may round to 0 here and stays 0.
LinearScalingF32 voxel_scaling_f32(const NiftiHeader& header);
// The header's scaling is the identity (slope 1 and intercept 0 after the rules above, -0 counting
// as 0), compared in 64 bits. Every "is this image unscaled" test uses this.
bool is_unscaled(const NiftiHeader& header);

// One float value under a scaling: x * slope + intercept, each operation rounded in F. The identity
// converts only, since x * 1 + 0 would turn -0.0 into +0.0 (and quiet a signalling NaN).
template <class F>
F apply_scaling(F x, F slope, F intercept, bool identity) {
    return identity ? x : x * slope + intercept;
}

// ---- Storage ----

// Undecoded voxel bytes in a shared heap buffer (a decompressed file, cropped voxels, a cached jvol image).
struct SharedBytesData {
    SharedBytes buffer;
    std::uint64_t data_offset = 0;  // start of the data block in the buffer, in bytes
    std::uint64_t data_length = 0;  // bytes of the data block as the header describes it
};

// Undecoded voxel bytes in a shared read-only map of a whole .nii file.
struct MemoryMappedData {
    SharedMap map;
    std::uint64_t data_offset = 0;
    std::uint64_t data_length = 0;
};

// Where an image's voxels live. Byte-backed storage keeps the file's element type and byte order
// (the header's) until a conversion decodes it; copying it shares the buffer or map.
class ImageData {
public:
    using Variant = std::variant<TypedArray, SharedBytesData, MemoryMappedData>;

    ImageData() = default;
    ImageData(TypedArray owned) : v_(std::move(owned)) {}
    ImageData(SharedBytesData bytes) : v_(std::move(bytes)) {}
    ImageData(MemoryMappedData map) : v_(std::move(map)) {}
    ImageData(ImageData&&) noexcept = default;
    ImageData& operator=(ImageData&&) noexcept = default;

    bool is_owned() const { return std::holds_alternative<TypedArray>(v_); }
    bool is_shared_bytes() const { return std::holds_alternative<SharedBytesData>(v_); }
    bool is_memory_mapped() const { return std::holds_alternative<MemoryMappedData>(v_); }

    TypedArray* owned() { return std::get_if<TypedArray>(&v_); }
    const TypedArray* owned() const { return std::get_if<TypedArray>(&v_); }
    const SharedBytesData* shared_bytes() const { return std::get_if<SharedBytesData>(&v_); }
    const MemoryMappedData* memory_mapped() const { return std::get_if<MemoryMappedData>(&v_); }

    Variant& variant() { return v_; }
    const Variant& variant() const { return v_; }

    // Byte-backed storage: the whole buffer or map, the data offset and the data length.
    // Owned storage: nothing.
    struct Bytes {
        const std::uint8_t* buffer;
        std::uint64_t buffer_length;
        std::uint64_t data_offset;
        std::uint64_t data_length;
    };
    std::optional<Bytes> bytes() const;

    // Owned: a copy of the whole block with the same layout. Byte-backed: one more reference to the
    // same buffer or map. Only the owned copy allocates, so only it can fail (AllocationFailed).
    Result<ImageData> clone() const;

private:
    Variant v_;
};

// The byte range of byte-backed storage: from the data offset to min(buffer length, offset + length),
// the sum saturating. InvalidDimensions "data offset {} exceeds buffer length {}" when the offset lies
// past the buffer's end.
Result<std::span<const std::uint8_t>> data_byte_range(const ImageData::Bytes& bytes);

// A borrowed read-only n-d view: the first logical element, the shape and element strides.
template <class T>
struct NdView {
    const T* first = nullptr;
    Shape shape;
    Strides strides;
};

// ---- The record ----

class NiftiImage {
public:
    NiftiHeader header;
    ImageData data;
    Shape shape;  // axis lengths, axis 0 first

    NiftiImage() = default;
    NiftiImage(NiftiHeader h, ImageData d, Shape s) : header(std::move(h)), data(std::move(d)), shape(std::move(s)) {}
    NiftiImage(NiftiImage&&) noexcept = default;
    NiftiImage& operator=(NiftiImage&&) noexcept = default;

    // An image with the default header (NIfTI-1, native order, pixdim 1, vox_offset 352, unscaled,
    // millimetres, identity affine in both forms) around `array`, moved in unchanged. The shape is
    // the array's whole shape; the header describes at most its first seven axes.
    static NiftiImage from_array(TypedArray array);
    // The same for a float32 array with a 4x4 affine given row by row (float32 elements).
    static NiftiImage from_array_with_affine(NdArray<float> array, const AffineMatrixF32& affine);
    // A finished header and storage; the shape is dim[1..ndim] of the header (ndim 1..7 required).
    static NiftiImage from_parts(NiftiHeader header, ImageData data);

    // An independent record: header and shape copied, storage by ImageData::clone.
    Result<NiftiImage> clone() const;

    // pixdim[1..min(ndim, 7)] rounded to 32-bit floats.
    std::vector<float> spacing() const;

    // ---- Accessors ----

    // The voxels can be handed to NumPy as a read-only float32 array over the file map: mapped,
    // native order, offset within the map, 4-aligned start, float32, unscaled.
    bool can_zero_copy() const;
    // A float32 view without copying: an owned f32 array with its own layout, or byte-backed float32
    // data in native order whose range holds exactly one aligned float per voxel (column-major).
    // No scaling is applied; valid while the image's storage lives unchanged.
    std::optional<NdView<float>> as_f32_view() const;
    // The block of an owned, contiguous, unscaled f32 array in memory order, from its lowest address.
    std::optional<std::span<const float>> as_f32_slice() const;
    // The voxels in the stored element type: owned storage copied with its layout, byte-backed
    // storage decoded column-major with the byte order made native.
    Result<TypedArray> to_owned_data() const;
    // The voxels in column-major order (axis 0 fastest), each in the machine's byte order, for writing.
    // InvalidDimensions for a record of more than seven axes (no header can describe it),
    // ArrayNotContiguous "Array must be contiguous for serialization" for an owned array with gaps.
    Result<std::shared_ptr<ByteBuffer>> data_bytes() const;

    // ---- Scaled conversions (value = stored x slope + intercept) ----

    Result<NdArray<float>> to_f32() const;
    Result<NdArray<double>> to_f64() const;
    Result<NdArray<Float16>> to_f16() const;
    Result<NdArray<BFloat16>> to_bf16() const;

    // A new image stored as `target` with the scaling applied and then reset (slope 1, intercept 0);
    // integer targets round half away from zero and saturate, NaN giving 0.
    Result<NiftiImage> with_dtype(DataType target) const;
};

}  // namespace quarn
