// sse41.hpp - SSE4.1 loops that other instruction-set files reuse as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::x86 {

// Byte reversal of 2-, 4- and 8-byte elements by one 16-byte shuffle per block (kernels/x86/sse41.cpp).
// Bound by memory traffic, so the AVX2 table uses them too.
void sse41_reverse_bytes_2(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);
void sse41_reverse_bytes_4(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);
void sse41_reverse_bytes_8(const std::uint8_t* src, std::size_t count, std::uint8_t* dst);

// One register block of a tile transpose: `turn(src, src_stride, dst, dst_stride)` turns side x side elements of
// 2^size_index bytes over.
struct TransposeBlocks {
    std::size_t side;
    std::size_t size_index;
    void (*turn)(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride);
};
// Turns a rows x cols tile over (LayoutKernels::transpose) block by block; the right and bottom edges go to the
// scalar table. Blocks go down the columns of the source, so each group of destination rows is written from
// its start to its end before the next. A plain loop around calls of the block, so every instruction-set file
// shares it.
void transpose_in_blocks(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                         std::size_t rows, std::size_t cols, const TransposeBlocks& blocks);

// The layout loops of 1- and 2-byte elements (LayoutKernels::transpose and every ::reverse): AVX2 has no
// wider shuffle that helps them, so its table uses them too.
void sse41_transpose_bytes_1(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                             std::size_t rows, std::size_t cols);
void sse41_transpose_bytes_2(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                             std::size_t rows, std::size_t cols);
void sse41_reverse_elements_1(const void* src, std::size_t count, void* dst);
void sse41_reverse_elements_2(const void* src, std::size_t count, void* dst);
void sse41_reverse_elements_4(const void* src, std::size_t count, void* dst);
void sse41_reverse_elements_8(const void* src, std::size_t count, void* dst);

}  // namespace quarn::x86
