// scaled_voxels.hpp - an image's scaled float32 voxels as one column-major block, or as the resampling passes read them, in place when they can.
#pragma once

#include <span>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "kernels/resample.hpp"
#include "nifti/image/image.hpp"

namespace quarn::transforms {

// The voxels as float32 with the header's scaling applied, in column-major index order (axis 0
// fastest) whatever the storage's memory layout. Unscaled float32 storage already held that way
// (owned, or native-order bytes of a file) is read where it lies; anything else is copied once, by
// the tiled layout copy, converted on the way. Valid while the image's storage lives unchanged.
class ColumnMajorF32 {
public:
    static Result<ColumnMajorF32> of(const NiftiImage& image);
    // An array's values in column-major index order: its own block when it is laid out that way.
    static Result<ColumnMajorF32> of(const NdArray<float>& array);

    std::span<const float> values() const { return values_; }
    const Shape& shape() const { return shape_; }

    // A column-major block of the values' shape for a map that writes each value where it reads it: the copy
    // the values lie in, handed over, when one was made (the map then runs in place, and a view or a
    // conversion costs no second image-sized block), else a new uninitialised one. values() stays valid.
    Result<NdArray<float>> output_block();

private:
    // The float32 values at `first` laid out by `layout`: in place when column-major, else copied so.
    static Result<ColumnMajorF32> of_view(const float* first, const ArrayLayout& layout);

    std::span<const float> values_;
    Shape shape_;
    NdArray<float> copy_;  // the ordered or converted copy the values lie in, when one was made
};

// The scaled float32 voxels of a 3-D image with no empty axis, as the resampling passes read them: where they
// lie, whatever their layout (the passes read reversed axes in place, and otherwise planes along their runs or
// copied one at a time, never the whole input); scaled or non-float32 voxels converted once, keeping a contiguous
// layout. InvalidDimensions when the voxels are not 3-D or an axis is empty. Valid
// while the image's storage lives unchanged.
class ResamplingSource {
public:
    static Result<ResamplingSource> of(const NiftiImage& image);
    static Result<ResamplingSource> of(const NdArray<float>& array);

    const VolumeF32& volume() const { return volume_; }
    const Extent3& extent() const { return volume_.shape; }

private:
    static Result<ResamplingSource> of_view(const float* first, const ArrayLayout& layout);

    VolumeF32 volume_;
    NdArray<float> copy_;  // the converted voxels, when the image's own could not be read
};

}  // namespace quarn::transforms
