// image.cpp - image record construction and copying, scaling rules, and the storage accessors.
#include "nifti/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "error/format.hpp"
#include "nifti/image/decode.hpp"

namespace quarn {

// ---- Scaling ----

LinearScaling linear_scaling(double slope, double intercept) {
    // Writers that mean "unscaled" sometimes leave NaN in scl_slope; a slope that is not finite
    // cannot describe a real scaling, so it reads as none at all (intercept dropped too).
    if (!std::isfinite(slope)) return {1.0, 0.0};
    // The test slope == 0.0 also matches -0.0. A slope of 0 with intercept 5 becomes {1, 5}, so
    // the intercept still applies.
    return {slope == 0.0 ? 1.0 : slope, intercept};
}

// Every header-based scaling query passes through linear_scaling, so the NaN and zero-slope rules
// hold for all of them.
LinearScaling voxel_scaling(const NiftiHeader& header) { return linear_scaling(header.scl_slope, header.scl_inter); }

LinearScalingF32 voxel_scaling_f32(const NiftiHeader& header) {
    const LinearScaling s = voxel_scaling(header);
    return {static_cast<float>(s.slope), static_cast<float>(s.intercept)};
}

// A NaN slope with intercept 3 still counts as unscaled, because the intercept is dropped along
// with the slope.
bool is_unscaled(const NiftiHeader& header) { return voxel_scaling(header).identity(); }

// ---- Storage ----

std::optional<ImageData::Bytes> ImageData::bytes() const {
    if (const auto* b = std::get_if<SharedBytesData>(&v_)) {
        // A null buffer reads as length 0. data_byte_range then accepts only offset 0 and yields
        // an empty range.
        const std::uint8_t* data = b->buffer ? b->buffer->data() : nullptr;
        const std::uint64_t len = b->buffer ? b->buffer->size() : 0;
        return Bytes{data, len, b->data_offset, b->data_length};
    }
    if (const auto* m = std::get_if<MemoryMappedData>(&v_)) {
        const std::uint8_t* data = m->map ? m->map->data() : nullptr;
        const std::uint64_t len = m->map ? m->map->size() : 0;
        return Bytes{data, len, m->data_offset, m->data_length};
    }
    // Owned storage has already been decoded, so it exposes no raw bytes.
    return std::nullopt;
}

Result<ImageData> ImageData::clone() const {
    if (const auto* owned = std::get_if<TypedArray>(&v_)) {
        QUARN_TRY(TypedArray copy, owned->clone());
        return ImageData(std::move(copy));
    }
    if (const auto* b = std::get_if<SharedBytesData>(&v_)) return ImageData(*b);
    // std::get is safe here because the other two alternatives returned above.
    return ImageData(std::get<MemoryMappedData>(v_));
}

Result<std::span<const std::uint8_t>> data_byte_range(const ImageData::Bytes& bytes) {
    // An offset equal to the buffer length is allowed and yields an empty range. Only an offset
    // strictly past the end is an error.
    if (bytes.data_offset > bytes.buffer_length)
        return Error::invalid_dimensions(
            format("data offset {} exceeds buffer length {}", bytes.data_offset, bytes.buffer_length));
    std::uint64_t end = 0;
    // The sum saturates instead of wrapping. With offset 352 and length UINT64_MAX, end becomes
    // the maximum and is then clamped below.
    if (__builtin_add_overflow(bytes.data_offset, bytes.data_length, &end)) end = std::numeric_limits<std::uint64_t>::max();
    // A short buffer truncates the range rather than failing. With buffer 1000, offset 352 and
    // length 800, the range is 648 bytes, so callers must check the size themselves.
    end = std::min(end, bytes.buffer_length);
    // Returning an empty span here avoids doing pointer arithmetic on a buffer that may be null.
    if (end == bytes.data_offset) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(bytes.buffer + bytes.data_offset, static_cast<std::size_t>(end - bytes.data_offset));
}

// ---- Construction ----

namespace {

// The in-memory defaults (NIfTI-1, native order, unscaled, millimetres, identity affine in both forms)
// around a shape and an element type.
NiftiHeader default_header(const Shape& shape, DataType datatype) {
    NiftiHeader h;
    // A shape of more than seven axes is described only up to its seventh. The image keeps the
    // full shape, and data_bytes later refuses to write it.
    const std::size_t rank = std::min(shape.size(), kMaxNiftiAxes);
    for (std::size_t k = 0; k < rank; ++k) h.dim[k] = static_cast<std::int64_t>(shape[k]);
    h.ndim = static_cast<std::uint8_t>(rank);
    h.datatype = datatype;
    return h;
}

}  // namespace

NiftiImage NiftiImage::from_array(TypedArray array) {
    Shape shape = array.shape();
    NiftiHeader header = default_header(shape, datatype_of(array.element_type()));
    return NiftiImage(std::move(header), ImageData(std::move(array)), std::move(shape));
}

NiftiImage NiftiImage::from_array_with_affine(NdArray<float> array, const AffineMatrixF32& affine) {
    Shape shape = array.shape();
    NiftiHeader header = default_header(shape, DataType::F32);
    header.set_affine_f32(affine);
    return NiftiImage(std::move(header), ImageData(TypedArray(std::move(array))), std::move(shape));
}

NiftiImage NiftiImage::from_parts(NiftiHeader header, ImageData data) {
    // An ndim of 0 gives an empty shape, and an ndim above seven is clipped to seven.
    const std::size_t rank = std::min<std::size_t>(header.ndim, kMaxNiftiAxes);
    Shape shape(rank);
    for (std::size_t k = 0; k < rank; ++k) shape[k] = static_cast<std::uint64_t>(header.dim[k]);
    return NiftiImage(std::move(header), std::move(data), std::move(shape));
}

Result<NiftiImage> NiftiImage::clone() const {
    // Only the storage copy can fail. The header and the shape are copied directly.
    QUARN_TRY(ImageData copy, data.clone());
    return NiftiImage(header, std::move(copy), shape);
}

std::vector<float> NiftiImage::spacing() const {
    const std::size_t n = std::min<std::size_t>(header.ndim, kMaxNiftiAxes);
    std::vector<float> out(n);
    // pixdim[0] is skipped, and axis k reads pixdim[k + 1]. For example, ndim 3 returns pixdim[1],
    // pixdim[2] and pixdim[3].
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(header.pixdim[k + 1]);
    return out;
}

// ---- Accessors ----

namespace {

bool address_is_4_aligned(const std::uint8_t* buffer, std::uint64_t offset) {
    // The test is on the actual address of the first voxel, not on the offset alone. Offset 352
    // from a page-aligned map passes; offset 350 does not.
    return (reinterpret_cast<std::uintptr_t>(buffer) + offset) % 4 == 0;
}

}  // namespace

bool NiftiImage::can_zero_copy() const {
    const MemoryMappedData* m = data.memory_mapped();
    if (m == nullptr || !header.native_byte_order) return false;
    // bytes is always engaged here, because memory-mapped storage was confirmed above.
    const auto bytes = data.bytes();
    if (bytes->data_offset > bytes->buffer_length) return false;
    if (!address_is_4_aligned(bytes->buffer, bytes->data_offset)) return false;
    return header.datatype == DataType::F32 && is_unscaled(header);
}

std::optional<NdView<float>> NiftiImage::as_f32_view() const {
    // An owned float array is returned with whatever layout it has. The header's datatype and byte
    // order are not consulted, since the values are already decoded.
    if (const TypedArray* owned = data.owned()) {
        const auto* a = owned->get_if<float>();
        if (a == nullptr) return std::nullopt;
        return NdView<float>{a->first(), a->shape(), a->strides()};
    }
    if (header.datatype != DataType::F32 || !header.native_byte_order) return std::nullopt;
    const auto bytes = data.bytes();
    auto range = data_byte_range(*bytes);
    if (!range.ok()) return std::nullopt;
    auto voxels = checked_element_count(shape);
    // Trailing bytes below one float are tolerated. For a 2x3x4 shape (24 voxels), ranges of 96 to
    // 99 bytes pass, and 95 or 100 fail.
    if (!voxels.ok() || range->size() / 4 != *voxels) return std::nullopt;
    if (!address_is_4_aligned(bytes->buffer, bytes->data_offset)) return std::nullopt;
    // Byte-backed data are stored in file order, which is column-major with axis 0 fastest.
    ArrayLayout layout = ArrayLayout::column_major(shape);
    // The start address itself, not range->data(): an empty range has no data pointer, and a view
    // over no voxels still needs a real address for the arrays built on it.
    return NdView<float>{reinterpret_cast<const float*>(bytes->buffer + bytes->data_offset), layout.shape(),
                         layout.strides()};
}

std::optional<std::span<const float>> NiftiImage::as_f32_slice() const {
    // Unlike as_f32_view, this refuses scaled images, because the slice is meant to hold final
    // values.
    if (!is_unscaled(header)) return std::nullopt;
    const TypedArray* owned = data.owned();
    if (owned == nullptr) return std::nullopt;
    const auto* a = owned->get_if<float>();
    // Contiguity guarantees the span covers exactly the array's elements, with no gaps.
    if (a == nullptr || !a->is_contiguous()) return std::nullopt;
    return a->memory_order_span();
}

Result<TypedArray> NiftiImage::to_owned_data() const {
    if (const TypedArray* owned = data.owned()) return owned->clone();
    // bytes() is engaged because owned storage returned above. Range errors propagate to the
    // caller.
    QUARN_TRY(const auto range, data_byte_range(*data.bytes()));
    return decode_bytes_native(*this, range);
}

namespace {

// Writes every element of a contiguous array in column-major index order into `out`.
template <class T>
void write_column_major(const NdArray<T>& a, std::uint8_t* out) {
    const std::size_t n = static_cast<std::size_t>(a.size());
    // An empty array returns without touching out, which may then have no usable address.
    if (n == 0) return;
    if (a.is_column_major()) {
        std::memcpy(out, a.memory_order_span().data(), n * sizeof(T));
        return;
    }
    const T* base = a.block_data();
    // Each element is copied at its block position p in column-major index order. A row-major 2x3
    // array visits positions 0, 3, 1, 4, 2 and 5.
    a.layout().for_each_column_major([&](std::int64_t p) {
        std::memcpy(out, base + p, sizeof(T));
        out += sizeof(T);
    });
}

}  // namespace

Result<std::shared_ptr<ByteBuffer>> NiftiImage::data_bytes() const {
    // No header can describe more than seven axes; writing them would store data the header omits.
    if (shape.size() > kMaxNiftiAxes)
        return Error::invalid_dimensions(
            format("image has {} axes but a NIfTI header describes at most {}", shape.size(), kMaxNiftiAxes));
    const TypedArray* array = data.owned();
    if (array == nullptr) {
        // Byte-backed data decode straight into the result: column-major is already their order.
        QUARN_TRY(const auto range, data_byte_range(*data.bytes()));
        // The decoder receives the image itself, so it reads the header's datatype and byte order
        // together with the range.
        return decode_bytes_native_to_buffer(*this, range);
    }
    if (!array->is_contiguous()) return Error::array_not_contiguous("Array must be contiguous for serialization");
    // The buffer is sized from element count times element size. For example, 24 floats need 96
    // bytes.
    const std::size_t total = static_cast<std::size_t>(array->size()) * array->element_size();
    QUARN_TRY(std::shared_ptr<ByteBuffer> out, ByteBuffer::allocate(total));
    // visit dispatches on the element type, so each typed array is copied with its own sizeof(T).
    array->visit([&](const auto& a) { write_column_major(a, out->data()); });
    return out;
}

}  // namespace quarn
