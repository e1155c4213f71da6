// little_endian.hpp - explicit little-endian loads and stores for the jvol record and lossless blocks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quarn::jvol {

// The first byte is the low one whatever the host's order: bytes {0x34, 0x12} give 0x1234.
inline std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to 32 bits before its shift, so p[3] << 24 cannot reach the sign bit of a
// promoted int.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    // The low word comes from p and the high word from p + 4.
    return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}

// bit_cast copies the bits unchanged, with no numeric conversion.
inline double load_le_f64(const std::uint8_t* p) { return std::bit_cast<double>(load_le64(p)); }
inline float load_le_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_le32(p)); }

inline void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    // The least significant byte goes first, so load_le32 reads back exactly what this writes.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_le_f64(std::uint8_t* p, double v) { store_le64(p, std::bit_cast<std::uint64_t>(v)); }
inline void store_le_f32(std::uint8_t* p, float v) { store_le32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace quarn::jvol
