// scaled_voxels.cpp - scaled float32 voxels in column-major order or as the resampling passes read them: in place, reordered or converted.
#include "transforms/scaled_voxels.hpp"

#include <optional>

#include "kernels/layout.hpp"
#include "nifti/image/convert.hpp"
#include "transforms/resample.hpp"

namespace quarn::transforms {

// Column-major layouts are viewed where they lie with no copy, so values_ borrows the caller's
// memory, which must outlive this object. Any other layout is copied into the owned copy_, and
// values_ points into that copy.
Result<ColumnMajorF32> ColumnMajorF32::of_view(const float* first, const ArrayLayout& layout) {
    ColumnMajorF32 v;
    v.shape_ = layout.shape();
    QUARN_TRY(const std::uint64_t count, checked_element_count(v.shape_));
    if (layout.is_column_major()) {
        v.values_ = std::span<const float>(first, static_cast<std::size_t>(count));
        return v;
    }
    QUARN_TRY(v.copy_, NdArray<float>::uninit_column_major(layout.shape()));
    QUARN_TRY_STATUS(copy_across_layouts({layout.shape(), reinterpret_cast<const std::uint8_t*>(first), layout.strides(),
                                          sizeof(float), reinterpret_cast<std::uint8_t*>(v.copy_.block_data()),
                                          v.copy_.strides(), sizeof(float)}));
    v.values_ = std::span<const float>(v.copy_.block_data(), static_cast<std::size_t>(count));
    return v;
}

Result<ColumnMajorF32> ColumnMajorF32::of(const NdArray<float>& array) {
    return of_view(array.first(), ArrayLayout(array.shape(), array.strides(), 0));
}

Result<ColumnMajorF32> ColumnMajorF32::of(const NiftiImage& image) {
    // Only an unscaled float32 image can be read in place. Anything else is converted with its
    // scaling applied into an owned column-major array.
    if (is_unscaled(image.header)) {
        if (const std::optional<NdView<float>> view = image.as_f32_view())
            return of_view(view->first, ArrayLayout(view->shape, view->strides, 0));
    }
    ColumnMajorF32 v;
    QUARN_TRY(v.copy_, column_major_scaled_f32(image));
    v.shape_ = v.copy_.shape();
    v.values_ = v.copy_.memory_order_span();
    return v;
}

// An owned copy is handed over as the output buffer, so a transform can write into it instead of
// allocating. Call this only after the last read of the values, since values_ points into that
// block. A view has an empty copy_, so a new array is allocated instead.
Result<NdArray<float>> ColumnMajorF32::output_block() {
    if (copy_.block_len() != 0) return std::move(copy_);
    return NdArray<float>::uninit_column_major(shape_);
}

Result<ResamplingSource> ResamplingSource::of_view(const float* first, const ArrayLayout& layout) {
    QUARN_TRY(const Extent3 extent, resample::resampling_extent(layout.shape()));
    // The block the voxels lie in: from the lowest address the strides reach to the highest.
    std::int64_t low = 0, high = 0;
    for (std::size_t a = 0; a < 3; ++a) {
        const std::int64_t reach = layout.strides()[a] * static_cast<std::int64_t>(extent[a] - 1);
        (reach < 0 ? low : high) += reach;
    }
    ResamplingSource s;
    // The volume keeps first apart from the span's start, so negative strides index backward from
    // first while every element still lies inside the span.
    s.volume_ = VolumeF32{std::span<const float>(first + low, static_cast<std::size_t>(high - low + 1)), first,
                          {layout.strides()[0], layout.strides()[1], layout.strides()[2]}, extent};
    return s;
}

Result<ResamplingSource> ResamplingSource::of(const NdArray<float>& array) {
    return of_view(array.first(), ArrayLayout(array.shape(), array.strides(), 0));
}

Result<ResamplingSource> ResamplingSource::of(const NiftiImage& image) {
    if (is_unscaled(image.header)) {
        if (const std::optional<NdView<float>> view = image.as_f32_view())
            return of_view(view->first, ArrayLayout(view->shape, view->strides, 0));
    }
    ResamplingSource s;
    // Scaled or non-float images are converted once into an owned array. That array then goes
    // through the array path for the three-axis and empty-axis checks and for its strides.
    QUARN_TRY(s.copy_, image.to_f32());
    QUARN_TRY(ResamplingSource read, of(s.copy_));
    s.volume_ = read.volume_;
    return s;
}

}  // namespace quarn::transforms
