// tensor_array.cpp - choosing and building the array a tensor framework is handed for an image.
#include "nifti/image/tensor_array.hpp"

#include <optional>

#include "kernels/layout.hpp"
#include "nifti/image/convert.hpp"

namespace quarn {

namespace {

// Row- and column-major arrays keep their block, with canonical strides: an axis of length 1 may
// carry any stride, a negative one included, which PyTorch refuses. Anything else is copied row-major.
template <class T>
Result<NdArray<T>> dense_for_tensor(NdArray<T>&& array) {
    const bool column_major = array.is_column_major();
    if (!column_major && !array.is_row_major()) return row_major_copy_tiled(array);
    const ArrayLayout canonical =
        column_major ? ArrayLayout::column_major(array.shape()) : ArrayLayout::row_major(array.shape());
    if (canonical.strides() == array.strides()) return std::move(array);
    // Length-1 axes only ever take index 0, so the first element and every other one stay in place.
    ArrayLayout layout(canonical.shape(), canonical.strides(), array.layout().offset());
    const std::size_t block_len = array.block_len();
    return NdArray<T>::from_block(array.release_block(), block_len, std::move(layout));
}

// Step 1: the file's float32 pages, mapped privately; nothing when they cannot be mapped again.
std::optional<PrivateMappedF32> private_f32_pages(const NiftiImage& image) {
    const MemoryMappedData* mapped = image.data.memory_mapped();
    const std::optional<NdView<float>> view = image.as_f32_view();
    if (mapped == nullptr || !view) return std::nullopt;
    const auto voxels = checked_element_count(view->shape);
    if (!voxels.ok() || *voxels == 0) return std::nullopt;  // nothing to map: a copy costs nothing
    auto pages = mapped->map->private_range(mapped->data_offset, *voxels * sizeof(float));
    if (!pages.ok()) return std::nullopt;
    float* first = reinterpret_cast<float*>(pages.value()->data());
    return PrivateMappedF32{std::move(pages).value(), first, view->shape, view->strides};
}

// Step 2: the stored values; nothing when they cannot be had, and the float32 path then reports why.
std::optional<TypedArray> stored_values(const NiftiImage& image) {
    // No framework array is made of half types here: the float32 path widens them exactly.
    if (image.header.datatype == DataType::F16 || image.header.datatype == DataType::BF16) return std::nullopt;
    if (const TypedArray* owned = image.data.owned()) {
        if (owned->element_type() != element_type_of_datatype(image.header.datatype)) return std::nullopt;
        return owned->visit([](const auto& array) -> std::optional<TypedArray> {
            auto copy = array.is_row_major() || array.is_column_major() ? array.clone() : row_major_copy_tiled(array);
            if (!copy.ok()) return std::nullopt;
            auto dense = dense_for_tensor(std::move(copy).value());
            if (!dense.ok()) return std::nullopt;
            return TypedArray(std::move(dense).value());
        });
    }
    // Decoded column-major with the byte order made native: exact for every element type, so labels
    // in the other byte order or at an odd offset keep their values.
    auto decoded = image.to_owned_data();
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded).value();
}

}  // namespace

Result<TensorArray> array_for_tensor(const NiftiImage& image, bool stored_type_wanted) {
    const bool unscaled = is_unscaled(image.header);
    if (unscaled && image.can_zero_copy()) {
        if (std::optional<PrivateMappedF32> pages = private_f32_pages(image)) return TensorArray(std::move(*pages));
    }
    if (unscaled && stored_type_wanted) {
        if (std::optional<TypedArray> stored = stored_values(image)) return TensorArray(std::move(*stored));
    }
    QUARN_TRY(NdArray<float> scaled, dense_scaled_f32(image));
    QUARN_TRY(NdArray<float> dense, dense_for_tensor(std::move(scaled)));
    return TensorArray(TypedArray(std::move(dense)));
}

}  // namespace quarn
