// nd_array.cpp - array blocks, layouts, contiguity and the shape checks of array construction.
#include "array/nd_array.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "error/format.hpp"
#include "platform/block_cache.hpp"

namespace quarn {

namespace {
// Cache-line alignment: SIMD loops never straddle a line at the block start, and it exceeds every
// element size.
constexpr std::size_t kBlockAlignment = 64;

void free_block(void* data, std::size_t bytes) {
    if (bytes >= kLargeBlockBytes) {
        free_large_block(data, bytes);
    } else {
        std::free(data);
    }
}
}  // namespace

Result<ArrayBlock> ArrayBlock::allocate(std::size_t bytes) {
    // Large blocks (a volume, a patch of 96^3 float32) are mapped on their own, start on a huge-page
    // boundary and ask for huge pages, and freed ones are reused: a fresh volume otherwise costs one page
    // fault per 4 KiB on first write, which outweighs decoding it.
    void* p = nullptr;
    if (bytes >= kLargeBlockBytes) {
        p = allocate_large_block(bytes);
    } else {
        // aligned_alloc wants a multiple of the alignment; a zero-byte block still gets one line so that
        // its address is never null (NumPy and memcpy want a real pointer).
        p = std::aligned_alloc(kBlockAlignment, std::max(kBlockAlignment, (bytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment));
    }
    if (p == nullptr) return Error::allocation_failed(format("cannot allocate {} bytes", bytes));
    ArrayBlock block;
    block.data_ = p;
    block.bytes_ = bytes;
    return block;
}

Result<ArrayBlock> ArrayBlock::allocate_elements(std::size_t count, std::size_t element_size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, element_size, &bytes))
        return Error::allocation_failed(format("cannot allocate {} elements of {} bytes", count, element_size));
    return allocate(bytes);
}

void ArrayBlock::free_released(void* data, std::size_t bytes) { free_block(data, bytes); }

void ArrayBlock::reset() {
    if (data_ != nullptr) free_block(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

ArrayLayout ArrayLayout::column_major(Shape shape) {
    Strides strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        strides[k] = step;
        step *= static_cast<std::int64_t>(shape[k]);
    }
    return ArrayLayout(std::move(shape), std::move(strides), 0);
}

ArrayLayout ArrayLayout::row_major(Shape shape) {
    Strides strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = step;
        step *= static_cast<std::int64_t>(shape[k]);
    }
    return ArrayLayout(std::move(shape), std::move(strides), 0);
}

std::uint64_t ArrayLayout::size() const {
    std::uint64_t n = 1;
    for (std::uint64_t len : shape_) n *= len;
    return n;
}

bool ArrayLayout::is_contiguous() const {
    if (size() == 0) return true;
    // Axes in order of increasing absolute stride (stable, so equal strides keep axis order); every
    // axis longer than 1 must step exactly over the block that the axes before it span.
    std::vector<std::size_t> order(shape_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto abs_stride = [&](std::size_t k) {
        return strides_[k] < 0 ? -static_cast<std::uint64_t>(strides_[k]) : static_cast<std::uint64_t>(strides_[k]);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return abs_stride(a) < abs_stride(b); });
    std::uint64_t span = 1;
    for (std::size_t k : order) {
        if (shape_[k] != 1 && abs_stride(k) != span) return false;
        span *= shape_[k];
    }
    return true;
}

bool ArrayLayout::is_column_major() const {
    if (size() == 0) return true;
    std::int64_t step = 1;
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        if (shape_[k] != 1 && strides_[k] != step) return false;
        step *= static_cast<std::int64_t>(shape_[k]);
    }
    return true;
}

bool ArrayLayout::is_row_major() const {
    if (size() == 0) return true;
    std::int64_t step = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        if (shape_[k] != 1 && strides_[k] != step) return false;
        step *= static_cast<std::int64_t>(shape_[k]);
    }
    return true;
}

std::size_t ArrayLayout::lowest_offset() const {
    std::int64_t pos = static_cast<std::int64_t>(offset_);
    for (std::size_t k = 0; k < shape_.size(); ++k)
        if (shape_[k] >= 2 && strides_[k] < 0) pos += strides_[k] * static_cast<std::int64_t>(shape_[k] - 1);
    return static_cast<std::size_t>(pos);
}

ArrayLayout ArrayLayout::in_own_block() const {
    return ArrayLayout(shape_, strides_, size() == 0 ? 0 : offset_ - lowest_offset());
}

std::int64_t ArrayLayout::offset_of(std::span<const std::uint64_t> index) const {
    std::int64_t pos = static_cast<std::int64_t>(offset_);
    for (std::size_t k = 0; k < index.size() && k < strides_.size(); ++k)
        pos += strides_[k] * static_cast<std::int64_t>(index[k]);
    return pos;
}

Result<std::uint64_t> checked_element_count(const Shape& shape) {
    // The product of the non-zero lengths must fit in i64 (a zero length makes the array empty but
    // the other lengths still describe its strides).
    std::uint64_t nonzero = 1;
    bool has_zero = false;
    for (std::uint64_t len : shape) {
        if (len == 0) {
            has_zero = true;
            continue;
        }
        if (__builtin_mul_overflow(nonzero, len, &nonzero) ||
            nonzero > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return shape_error_to_invalid_dimensions(ShapeErrorKind::Overflow);
    }
    return has_zero ? std::uint64_t{0} : nonzero;
}

Status check_shape_for_count(const Shape& shape, std::uint64_t count) {
    QUARN_TRY(const std::uint64_t needed, checked_element_count(shape));
    if (count < needed) return shape_error_to_invalid_dimensions(ShapeErrorKind::OutOfBounds);
    if (count > needed) return shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape);
    return {};
}

namespace detail {

Status check_layout_in_block(const ArrayLayout& layout, std::size_t block_len) {
    if (layout.strides().size() != layout.shape().size())
        return shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape);
    QUARN_TRY(const std::uint64_t count, checked_element_count(layout.shape()));
    if (count == 0) return {};
    // Lowest and highest element positions, in 128-bit arithmetic so hostile strides cannot wrap.
    __int128 low = static_cast<__int128>(layout.offset());
    __int128 high = low;
    for (std::size_t k = 0; k < layout.ndim(); ++k) {
        const __int128 reach = static_cast<__int128>(layout.strides()[k]) * static_cast<__int128>(layout.shape()[k] - 1);
        (reach < 0 ? low : high) += reach;
    }
    if (low < 0 || high >= static_cast<__int128>(block_len))
        return shape_error_to_invalid_dimensions(ShapeErrorKind::OutOfBounds);
    return {};
}

}  // namespace detail

}  // namespace quarn
