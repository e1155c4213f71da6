// crc32.cpp - CRC-32 combination by polynomial arithmetic.
#include "compress/crc32.hpp"

#include <array>

namespace quarn::compress {

namespace {

// CRC-32 arithmetic in GF(2)[x] modulo its polynomial, bit-reflected as the CRC stores it: bit 31 is x^0.
constexpr std::uint32_t kCrc32Polynomial = 0xedb88320u;
constexpr std::uint32_t kXToThe0 = 0x80000000u;

constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = kXToThe0; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kCrc32Polynomial : b >> 1;  // b *= x
    }
    return product;
}

// x^(2^k) mod P for k = 0..66: enough for x^(8n) with any 64-bit n.
constexpr std::size_t kPowerTableSize = 3 + 64;
constexpr std::array<std::uint32_t, kPowerTableSize> make_power_table() {
    std::array<std::uint32_t, kPowerTableSize> t{};
    t[0] = kXToThe0 >> 1;  // x^1
    for (std::size_t k = 1; k < t.size(); ++k) t[k] = multiply_mod_p(t[k - 1], t[k - 1]);
    return t;
}
constexpr std::array<std::uint32_t, kPowerTableSize> kXToThe2ToThe = make_power_table();

}  // namespace

std::uint32_t crc32_of_concatenation(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    // crc(A||B) = crc(A) x^(8 len(B)) + crc(B) mod P; the pre- and post-conditioning of the two CRCs cancel.
    std::uint32_t shift = kXToThe0;
    for (std::size_t k = 3; length_b != 0; length_b >>= 1, ++k)
        if (length_b & 1) shift = multiply_mod_p(kXToThe2ToThe[k], shift);
    return multiply_mod_p(shift, crc_a) ^ crc_b;
}

}  // namespace quarn::compress
