// crc32.hpp - the CRC-32 of gzip members: computed over bytes, and combined for a concatenation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::compress {

// The CRC-32 of data[0..size) continuing from `crc` (0 to start); libdeflate's, so defined in one_shot.cpp,
// the one file that includes libdeflate.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-32 of the concatenation A||B from crc(A), crc(B) and the length of B.
std::uint32_t crc32_of_concatenation(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace quarn::compress
