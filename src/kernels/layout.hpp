// layout.hpp - the layout-changing copy: every element of a strided n-d array to the same index in another
// layout, read along the source's fastest axis and written along the destination's, in cache-sized tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "kernels/select.hpp"

namespace quarn {

// The loops of the copy, one per element size (index 0, 1, 2, 3: 1, 2, 4, 8 bytes). Strides count elements
// and may be negative. Elements are moved as bits, never as numbers, and every variant gives the bytes of
// the scalar one.
struct LayoutKernels {
    // dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols: one tile turned over.
    void (*transpose[4])(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                         std::size_t rows, std::size_t cols);
    // dst[i] = src[count - 1 - i] for i < count (the two may not overlap).
    void (*reverse[4])(const void* src, std::size_t count, void* dst);
};

// The table in force: AVX2, else SSE4.1, else scalar, chosen once from cpu_features().
const LayoutKernels& layout_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<LayoutKernels>> layout_kernel_variants();

// The tables, one per instruction-set file.
extern const LayoutKernels kLayoutScalar;  // kernels/scalar.cpp
extern const LayoutKernels kLayoutSse41;   // kernels/x86/sse41.cpp
extern const LayoutKernels kLayoutAvx2;    // kernels/x86/avx2.cpp

// Converts `count` adjacent source elements at `src` into `count` adjacent destination elements at `dst`:
// a reference to a callable `void(const std::uint8_t* src, std::size_t count, std::uint8_t* dst)` that
// must outlive the conversion.
class RunConversion {
public:
    template <class F>
    explicit RunConversion(const F& convert)
        : context_(&convert), call_([](const void* context, const std::uint8_t* src, std::size_t count,
                                       std::uint8_t* dst) { (*static_cast<const F*>(context))(src, count, dst); }) {}

    void operator()(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) const {
        call_(context_, src, count, dst);
    }

private:
    const void* context_;
    void (*call_)(const void*, const std::uint8_t*, std::size_t, std::uint8_t*);
};

// Both sides of a copy over `shape`: the element at index 0 of each and the element step of every axis.
struct LayoutCopy {
    std::span<const std::uint64_t> shape;
    const std::uint8_t* src = nullptr;
    std::span<const std::int64_t> src_strides;
    std::size_t src_size = 0;  // bytes per source element
    std::uint8_t* dst = nullptr;
    std::span<const std::int64_t> dst_strides;
    std::size_t dst_size = 0;  // bytes per destination element: 1, 2, 4 or 8
};

// Writes every source element to the same index of the destination: converted by `convert` when one is
// given, else copied bit for bit (then both sizes are equal). Distinct indices must reach distinct
// destination elements. Runs are read along the source's fastest axis; when the destination's fastest axis is
// another one, square tiles of the plane of the two are turned over, so both sides move whole cache lines.
// Axes that lie back to back in both layouts are joined first. The work is shared out over the pool in
// pieces that depend only on the shapes. InvalidDimensions when the strides do not match the shape or
// the sizes are not ones the copy moves; otherwise only the pool can fail.
Status copy_across_layouts(const LayoutCopy& copy, const RunConversion* convert = nullptr,
                           const LayoutKernels& kernels = layout_kernels());

// dst[i - begin] = the 4-byte element at column-major index i (axis 0 fastest) of the strided array at `first`,
// for i in [begin, end) (end <= the element count): runs along axis 0 copied as they lie (forwards, reversed or a
// stride apart), on the calling thread. With a reduction over a chunk of index order right after it, while the
// chunk is at hand, a view is read once, where it lies, in the order a column-major copy would give.
void gather_column_major_range(const std::uint8_t* first, std::span<const std::uint64_t> shape,
                               std::span<const std::int64_t> strides, std::uint64_t begin, std::uint64_t end,
                               std::uint8_t* dst, const LayoutKernels& kernels = layout_kernels());

// The elements of `src` in a new array of `layout`, every value at its index.
template <class T>
Result<NdArray<T>> copy_to_layout(const NdArray<T>& src, ArrayLayout layout) {
    if (layout.shape() != src.shape()) return shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape);
    QUARN_TRY(NdArray<T> out, NdArray<T>::uninit_with_layout(std::move(layout), static_cast<std::size_t>(src.size())));
    const LayoutCopy copy{src.shape(), reinterpret_cast<const std::uint8_t*>(src.first()), src.strides(), sizeof(T),
                          reinterpret_cast<std::uint8_t*>(out.first()), out.strides(), sizeof(T)};
    QUARN_TRY_STATUS(copy_across_layouts(copy));
    return out;
}

// A new row-major array with every element of `src` at its index (one dense block whatever its strides: gaps,
// reversed or permuted axes), by tiles on the pool.
template <class T>
Result<NdArray<T>> row_major_copy_tiled(const NdArray<T>& src) {
    return copy_to_layout(src, ArrayLayout::row_major(src.shape()));
}

}  // namespace quarn
