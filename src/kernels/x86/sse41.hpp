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
