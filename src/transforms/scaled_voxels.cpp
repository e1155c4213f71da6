// scaled_voxels.cpp - scaled float32 voxels in column-major order: in place, reordered or converted.
#include "transforms/scaled_voxels.hpp"

#include <optional>

namespace quarn::transforms {

Result<ColumnMajorF32> ColumnMajorF32::of_view(const float* first, const ArrayLayout& layout) {
    ColumnMajorF32 v;
    v.shape_ = layout.shape();
    QUARN_TRY(const std::uint64_t count, checked_element_count(v.shape_));
    if (layout.is_column_major()) {
        v.values_ = std::span<const float>(first, static_cast<std::size_t>(count));
        return v;
    }
    QUARN_TRY(v.copy_, NdArray<float>::uninit_column_major(v.shape_));
    float* dst = v.copy_.block_data();
    layout.for_each_column_major([&](std::int64_t p) { *dst++ = first[p]; });
    v.values_ = std::span<const float>(v.copy_.block_data(), static_cast<std::size_t>(count));
    return v;
}

Result<ColumnMajorF32> ColumnMajorF32::of(const NdArray<float>& array) {
    return of_view(array.first(), ArrayLayout(array.shape(), array.strides(), 0));
}

Result<ColumnMajorF32> ColumnMajorF32::of(const NiftiImage& image) {
    if (is_unscaled(image.header)) {
        if (const std::optional<NdView<float>> view = image.as_f32_view())
            return of_view(view->first, ArrayLayout(view->shape, view->strides, 0));
    }
    QUARN_TRY(NdArray<float> converted, image.to_f32());
    if (!converted.is_column_major()) return of(converted);
    ColumnMajorF32 v;
    v.shape_ = converted.shape();
    v.copy_ = std::move(converted);
    v.values_ = v.copy_.memory_order_span();
    return v;
}

}  // namespace quarn::transforms
