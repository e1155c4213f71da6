// scaled_voxels.hpp - an image's scaled float32 voxels as one column-major block, read in place when they already are.
#pragma once

#include <span>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::transforms {

// The voxels as float32 with the header's scaling applied, in column-major index order (axis 0
// fastest) whatever the storage's memory layout. Unscaled float32 storage already held that way
// (owned, or native-order bytes of a file) is read where it lies; anything else is copied once, by
// logical position. Valid while the image's storage lives unchanged.
class ColumnMajorF32 {
public:
    static Result<ColumnMajorF32> of(const NiftiImage& image);
    // An array's values in column-major index order: its own block when it is laid out that way.
    static Result<ColumnMajorF32> of(const NdArray<float>& array);

    std::span<const float> values() const { return values_; }
    const Shape& shape() const { return shape_; }

private:
    // `first` is the element at index 0 and `layout` gives the strides from it.
    static Result<ColumnMajorF32> of_view(const float* first, const ArrayLayout& layout);

    std::span<const float> values_;
    Shape shape_;
    NdArray<float> copy_;  // the ordered or converted copy the values lie in, when one was made
};

}  // namespace quarn::transforms
