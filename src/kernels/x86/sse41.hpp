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

}  // namespace quarn::x86
