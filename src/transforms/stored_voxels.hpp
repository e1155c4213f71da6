// stored_voxels.hpp - an image's voxels in their stored element type, and the axis limit of every image a transform builds.
#pragma once

#include "error/error.hpp"
#include "error/format.hpp"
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

}  // namespace quarn::transforms
