// nd_array.hpp - the owned strided n-d array (NdArray<T>): its block, its layout and its construction checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace quarn {

using Shape = std::vector<std::uint64_t>;   // axis lengths, axis 0 first
using Strides = std::vector<std::int64_t>;  // per axis, counted in elements; may be negative
using Extent3 = std::array<std::uint64_t, 3>;  // the lengths of three spatial axes, axis 0 first

// One heap block owned by an array: uninitialised, 64-byte aligned, never null (a zero-byte block
// still gets an address). Its ownership can be released, so a NumPy array can adopt the block
// without a copy and free it later through free_released().
class ArrayBlock {
public:
    ArrayBlock() = default;
    ArrayBlock(ArrayBlock&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    ArrayBlock& operator=(ArrayBlock&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ArrayBlock(const ArrayBlock&) = delete;
    ArrayBlock& operator=(const ArrayBlock&) = delete;
    ~ArrayBlock() { reset(); }

    // AllocationFailed when the memory cannot be had.
    static Result<ArrayBlock> allocate(std::size_t bytes);
    // A block for `count` elements of `element_size` bytes each. AllocationFailed, before anything is
    // allocated, when the byte size does not fit in a size_t: the wrapped product would be a small block
    // that the caller then fills past its end.
    static Result<ArrayBlock> allocate_elements(std::size_t count, std::size_t element_size);

    void* data() { return data_; }
    const void* data() const { return data_; }
    std::size_t size_bytes() const { return bytes_; }

    // Gives up ownership; the caller must pass the pointer and size_bytes() as they were before the
    // release to free_released() exactly once.
    void* release() {
        bytes_ = 0;
        return std::exchange(data_, nullptr);
    }
    static void free_released(void* data, std::size_t bytes);

private:
    void reset();
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// Shape, strides and the position of the first logical element in the block: everything about an
// array except its element type and its memory.
class ArrayLayout {
public:
    ArrayLayout() = default;
    ArrayLayout(Shape shape, Strides strides, std::size_t offset)
        : shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset) {}

    static ArrayLayout column_major(Shape shape);  // axis 0 fastest
    static ArrayLayout row_major(Shape shape);     // last axis fastest

    const Shape& shape() const { return shape_; }
    const Strides& strides() const { return strides_; }
    std::size_t ndim() const { return shape_.size(); }
    // Index of the first logical element (all indices 0) in the block.
    std::size_t offset() const { return offset_; }
    // Number of elements: the product of the axis lengths (1 for no axes). Only for layouts whose
    // product was checked (every array's is).
    std::uint64_t size() const;

    // The elements fill one gap-free block in some axis order (row-major, column-major, permuted or
    // reversed axes); axes of length 1 are ignored and an empty array counts as contiguous.
    bool is_contiguous() const;
    // Memory order, from the lowest address up, equals column-major (axis 0 fastest) index order.
    bool is_column_major() const;
    // Memory order equals row-major (last axis fastest) index order.
    bool is_row_major() const;
    // Block index of the lowest-addressed element (the first logical element moved back along every
    // reversed axis). Meaningful for non-empty arrays.
    std::size_t lowest_offset() const;
    // A contiguous layout moved to a new block of the same length: same shape and strides, the first
    // element at the same distance from the lowest address, so a pass over both blocks in memory order
    // writes every output position from the input at that position.
    ArrayLayout in_own_block() const;
    // Block index of the element at a logical index.
    std::int64_t offset_of(std::span<const std::uint64_t> index) const;

    // Calls f(block_index) for every element in logical order, last axis fastest.
    template <class F>
    void for_each_row_major(F&& f) const {
        for_each_in_index_order<true>(std::forward<F>(f));
    }
    // Calls f(block_index) for every element in logical order, axis 0 fastest.
    template <class F>
    void for_each_column_major(F&& f) const {
        for_each_in_index_order<false>(std::forward<F>(f));
    }

    bool operator==(const ArrayLayout&) const = default;

private:
    template <bool LastAxisFastest, class F>
    void for_each_in_index_order(F&& f) const;

    Shape shape_{0};
    Strides strides_{1};
    std::size_t offset_ = 0;
};

// The three ways a buffer of `count` elements can fail to fill `shape` column-major, in this order:
// Overflow (the product of the non-zero lengths exceeds i64), OutOfBounds (too few elements),
// IncompatibleShape (too many). InvalidDimensions "ShapeError/{kind}: {text}".
Status check_shape_for_count(const Shape& shape, std::uint64_t count);
// The element count of a shape, or InvalidDimensions (Overflow) when it does not fit in i64.
Result<std::uint64_t> checked_element_count(const Shape& shape);

// An owned n-d array of T: shape, signed element strides, one owned block.
template <class T>
class NdArray {
public:
    using value_type = T;
    static_assert(std::is_trivially_copyable_v<T>);

    NdArray() = default;
    NdArray(NdArray&&) noexcept = default;
    NdArray& operator=(NdArray&&) noexcept = default;
    NdArray(const NdArray&) = delete;  // copies allocate and may fail: use clone()
    NdArray& operator=(const NdArray&) = delete;

    // Uninitialised arrays of a layout.
    static Result<NdArray> uninit_column_major(Shape shape);
    static Result<NdArray> uninit_row_major(Shape shape);
    // A new block of `block_len` elements with the given layout (checked like from_block).
    static Result<NdArray> uninit_with_layout(ArrayLayout layout, std::size_t block_len);

    // Wraps a filled buffer of `count` elements column-major over `shape`, with the shape checks of
    // check_shape_for_count (the buffer is dropped on failure).
    static Result<NdArray> from_column_major(ArrayBlock block, std::uint64_t count, Shape shape);
    // Wraps a block of `block_len` elements with any layout; every element the layout reaches must
    // lie inside the block (else InvalidDimensions "ShapeError/OutOfBounds: ...").
    static Result<NdArray> from_block(ArrayBlock block, std::size_t block_len, ArrayLayout layout);
    // A column-major array holding a copy of `values` over `shape` (convenience for callers and tests).
    static Result<NdArray> from_values_column_major(std::span<const T> values, Shape shape);

    // Same shape, strides and first-element position in a new copy of the whole block.
    Result<NdArray> clone() const;

    const ArrayLayout& layout() const { return layout_; }
    const Shape& shape() const { return layout_.shape(); }
    const Strides& strides() const { return layout_.strides(); }
    std::size_t ndim() const { return layout_.ndim(); }
    std::uint64_t size() const { return layout_.size(); }
    bool is_contiguous() const { return layout_.is_contiguous(); }
    bool is_column_major() const { return layout_.is_column_major(); }
    bool is_row_major() const { return layout_.is_row_major(); }

    // The whole block and its length in elements.
    T* block_data() { return static_cast<T*>(block_.data()); }
    const T* block_data() const { return static_cast<const T*>(block_.data()); }
    std::size_t block_len() const { return block_len_; }
    // The first logical element.
    T* first() { return block_data() + layout_.offset(); }
    const T* first() const { return block_data() + layout_.offset(); }
    // For contiguous arrays: the elements in memory order, from the lowest address.
    std::span<T> memory_order_span() { return {block_data() + lowest(), static_cast<std::size_t>(size())}; }
    std::span<const T> memory_order_span() const {
        return {block_data() + lowest(), static_cast<std::size_t>(size())};
    }

    T& at(std::span<const std::uint64_t> index) { return block_data()[layout_.offset_of(index)]; }
    const T& at(std::span<const std::uint64_t> index) const { return block_data()[layout_.offset_of(index)]; }
    T& at(std::initializer_list<std::uint64_t> index) { return at(std::span<const std::uint64_t>(index.begin(), index.size())); }
    const T& at(std::initializer_list<std::uint64_t> index) const {
        return at(std::span<const std::uint64_t>(index.begin(), index.size()));
    }

    // The values in logical order, axis 0 fastest / last axis fastest (for writers and tests).
    std::vector<T> to_vector_column_major() const;
    std::vector<T> to_vector_row_major() const;

    // Hands over the block (e.g. to NumPy); the array is left empty with shape [0].
    ArrayBlock release_block() {
        block_len_ = 0;
        layout_ = ArrayLayout();
        return std::move(block_);
    }

private:
    NdArray(ArrayBlock block, std::size_t block_len, ArrayLayout layout)
        : block_(std::move(block)), block_len_(block_len), layout_(std::move(layout)) {}
    std::size_t lowest() const { return size() == 0 ? 0 : layout_.lowest_offset(); }

    ArrayBlock block_;
    std::size_t block_len_ = 0;
    ArrayLayout layout_;
};

// ---- inline and template definitions ----

template <bool LastAxisFastest, class F>
void ArrayLayout::for_each_in_index_order(F&& f) const {
    const std::size_t n = shape_.size();
    for (std::uint64_t len : shape_)
        if (len == 0) return;
    if (n == 0) {
        f(static_cast<std::int64_t>(offset_));
        return;
    }
    // The axis that varies k-th fastest.
    const auto axis_at = [n](std::size_t k) { return LastAxisFastest ? n - 1 - k : k; };
    std::vector<std::uint64_t> index(n, 0);  // by speed rank k, not by axis
    std::int64_t pos = static_cast<std::int64_t>(offset_);
    const std::uint64_t inner_len = shape_[axis_at(0)];
    const std::int64_t inner_stride = strides_[axis_at(0)];
    for (;;) {
        std::int64_t p = pos;
        for (std::uint64_t i = 0; i < inner_len; ++i, p += inner_stride) f(p);
        // Odometer over the slower axes.
        std::size_t k = 0;
        for (;;) {
            if (++k == n) return;
            const std::size_t axis = axis_at(k);
            pos += strides_[axis];
            if (++index[k] < shape_[axis]) break;
            pos -= strides_[axis] * static_cast<std::int64_t>(shape_[axis]);
            index[k] = 0;
        }
    }
}

template <class T>
Result<NdArray<T>> NdArray<T>::uninit_column_major(Shape shape) {
    QUARN_TRY(const std::uint64_t count, checked_element_count(shape));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate_elements(static_cast<std::size_t>(count), sizeof(T)));
    return NdArray(std::move(block), static_cast<std::size_t>(count), ArrayLayout::column_major(std::move(shape)));
}

template <class T>
Result<NdArray<T>> NdArray<T>::uninit_row_major(Shape shape) {
    QUARN_TRY(const std::uint64_t count, checked_element_count(shape));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate_elements(static_cast<std::size_t>(count), sizeof(T)));
    return NdArray(std::move(block), static_cast<std::size_t>(count), ArrayLayout::row_major(std::move(shape)));
}

namespace detail {
// Every element a layout reaches lies in [0, block_len); InvalidDimensions otherwise.
Status check_layout_in_block(const ArrayLayout& layout, std::size_t block_len);
}  // namespace detail

template <class T>
Result<NdArray<T>> NdArray<T>::uninit_with_layout(ArrayLayout layout, std::size_t block_len) {
    QUARN_TRY_STATUS(detail::check_layout_in_block(layout, block_len));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate_elements(block_len, sizeof(T)));
    return NdArray(std::move(block), block_len, std::move(layout));
}

template <class T>
Result<NdArray<T>> NdArray<T>::from_column_major(ArrayBlock block, std::uint64_t count, Shape shape) {
    QUARN_TRY_STATUS(check_shape_for_count(shape, count));
    return NdArray(std::move(block), static_cast<std::size_t>(count), ArrayLayout::column_major(std::move(shape)));
}

template <class T>
Result<NdArray<T>> NdArray<T>::from_block(ArrayBlock block, std::size_t block_len, ArrayLayout layout) {
    if (block.size_bytes() / sizeof(T) < block_len)
        return shape_error_to_invalid_dimensions(ShapeErrorKind::OutOfBounds);
    QUARN_TRY_STATUS(detail::check_layout_in_block(layout, block_len));
    return NdArray(std::move(block), block_len, std::move(layout));
}

template <class T>
Result<NdArray<T>> NdArray<T>::from_values_column_major(std::span<const T> values, Shape shape) {
    QUARN_TRY_STATUS(check_shape_for_count(shape, values.size()));
    QUARN_TRY(NdArray array, uninit_column_major(std::move(shape)));
    if (!values.empty()) std::memcpy(array.block_data(), values.data(), values.size_bytes());
    return array;
}

template <class T>
Result<NdArray<T>> NdArray<T>::clone() const {
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate_elements(block_len_, sizeof(T)));
    if (block_len_ != 0) std::memcpy(block.data(), block_.data(), block_len_ * sizeof(T));
    return NdArray(std::move(block), block_len_, layout_);
}

template <class T>
std::vector<T> NdArray<T>::to_vector_column_major() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size()));
    const T* base = block_data();
    layout_.for_each_column_major([&](std::int64_t p) { out.push_back(base[p]); });
    return out;
}

template <class T>
std::vector<T> NdArray<T>::to_vector_row_major() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size()));
    const T* base = block_data();
    layout_.for_each_row_major([&](std::int64_t p) { out.push_back(base[p]); });
    return out;
}

}  // namespace quarn
