// decode.hpp - raw voxel bytes of byte-backed images into float32, float64 or stored-type arrays.
#pragma once

#include <cstdint>
#include <span>

#include "array/typed_array.hpp"
#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn {

// Element-by-element decoding runs on the thread pool when the byte range is longer than this;
// below it the cost of splitting outweighs the work (1 MiB - 1).
inline constexpr std::size_t kParallelDecodeThresholdBytes = 0xFFFFF;

// The image supplies the datatype, the stored byte order (header) and the shape (record); `bytes`
// is the clipped data range, at any alignment. Each element becomes stored x slope + intercept
// (two roundings, no fused multiply-add); f64 elements are computed in double and narrowed.
// The result is column-major over the record's shape; a range that does not hold exactly one element
// per voxel fails with InvalidDimensions (ShapeError OutOfBounds / IncompatibleShape / Overflow).
Result<NdArray<float>> decode_bytes_to_f32(const NiftiImage& image, std::span<const std::uint8_t> bytes,
                                           float slope, float intercept);
// The same in double precision throughout.
Result<NdArray<double>> decode_bytes_to_f64(const NiftiImage& image, std::span<const std::uint8_t> bytes,
                                            double slope, double intercept);
// The float32 rule of NiftiImage::to_f32 for one image, applied to runs of adjacent stored elements: each
// element gets the bits the whole conversion gives it, so a transform may read stored voxels in any order
// and convert them on the way.
class F32RunDecoder {
public:
    // Owned arrays are in the machine's byte order, byte-backed data in the header's.
    static F32RunDecoder of(const NiftiImage& image);
    // Elements of `type`, in the other byte order when `swap` is set; `aligned` when the first run starts
    // on a multiple of 4 bytes (and every other run a whole number of elements after it).
    static F32RunDecoder for_stored(ElementType type, bool swap, bool aligned, float slope, float intercept);
    // Native float32 elements copied bit for bit.
    static F32RunDecoder float32_copy();
    // `count` stored elements from `src` (any alignment) into `dst`.
    void operator()(const std::uint8_t* src, std::size_t count, float* dst) const;
    std::size_t element_size() const { return element_size_; }
    // The elements are float32 in the machine's order, aligned to 4 bytes, and copied unchanged.
    bool copies_bits() const { return bit_copy_; }

private:
    ElementType type_ = ElementType::F32;
    std::size_t element_size_ = 4;
    bool swap_ = false;
    bool identity_ = false;  // slope 1 and intercept 0: values are converted, never computed
    bool bit_copy_ = false;  // unscaled native float32 at an aligned start, whose bits are copied as they are
    float slope_ = 1.0f;
    float intercept_ = 0.0f;
};

// Byte-backed voxels where they lie: the first voxel's bytes, column-major over the record's shape, in the
// header's element type; `swap` when they are stored in the other byte order.
struct StoredBytesInPlace {
    const std::uint8_t* first = nullptr;
    ElementType type = ElementType::U8;
    bool swap = false;
};
// For byte-backed storage only. Fails as decode_bytes_native does when the data range does not hold
// exactly one element per voxel.
Result<StoredBytesInPlace> stored_bytes_in_place(const NiftiImage& image);

// The stored element type, unscaled, byte order made native; float bit patterns kept exactly.
Result<TypedArray> decode_bytes_native(const NiftiImage& image, std::span<const std::uint8_t> bytes);
// The same elements as decode_bytes_native, written straight into a byte buffer (column-major, the
// machine's byte order): the voxel bytes of a save without an intermediate array.
Result<std::shared_ptr<ByteBuffer>> decode_bytes_native_to_buffer(const NiftiImage& image,
                                                                  std::span<const std::uint8_t> bytes);

}  // namespace quarn
