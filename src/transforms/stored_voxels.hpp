// stored_voxels.hpp - an image's voxels in their stored element type, and the axis limit of every image a transform builds.
#pragma once

#include "error/error.hpp"
#include "error/format.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"

namespace quarn::transforms {

// No header can describe more than seven axes, so no such image may leave a transform.
inline Status refuse_beyond_header_axes(const NiftiImage& image) {
    if (image.shape.size() > kMaxNiftiAxes)
        return Error::invalid_dimensions(
            format("image has {} axes but a NIfTI header describes at most {}", image.shape.size(), kMaxNiftiAxes));
    return {};
}

// The stored voxels in memory: an owned array where it lies, or byte-backed data decoded once in its
// stored type (byte order made native, no scaling).
class StoredVoxels {
public:
    static Result<StoredVoxels> of(const NiftiImage& image) {
        StoredVoxels s;
        if (const TypedArray* owned = image.data.owned()) {
            s.owned_ = owned;
        } else {
            QUARN_TRY(s.decoded_, image.to_owned_data());
        }
        return s;
    }
    const TypedArray& array() const { return owned_ != nullptr ? *owned_ : decoded_; }

private:
    const TypedArray* owned_ = nullptr;
    TypedArray decoded_;
};

// The stored voxels where they lie, not decoded: an owned array's first element and strides, or byte-backed
// data read in place (column-major, in the header's byte order: `swap` when that is the other one).
struct VoxelsInPlace {
    const std::uint8_t* first = nullptr;
    ElementType type = ElementType::U8;
    Strides strides;
    bool swap = false;

    static Result<VoxelsInPlace> of(const NiftiImage& image) {
        if (const TypedArray* owned = image.data.owned()) {
            return owned->visit([&](const auto& a) {
                return VoxelsInPlace{reinterpret_cast<const std::uint8_t*>(a.first()), owned->element_type(), a.strides(),
                                     false};
            });
        }
        QUARN_TRY(const StoredBytesInPlace stored, stored_bytes_in_place(image));
        return VoxelsInPlace{stored.first, stored.type, ArrayLayout::column_major(image.shape).strides(), stored.swap};
    }
};

}  // namespace quarn::transforms
