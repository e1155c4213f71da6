// byte_order.hpp - loads and stores of fixed-width fields in an explicit byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quarn {

enum class ByteOrder : std::uint8_t { Little, Big };

inline constexpr ByteOrder kNativeByteOrder =
    std::endian::native == std::endian::little ? ByteOrder::Little : ByteOrder::Big;

inline constexpr ByteOrder opposite(ByteOrder o) { return o == ByteOrder::Little ? ByteOrder::Big : ByteOrder::Little; }

// The unsigned integer of N bytes (1, 2, 4 or 8): the bits of any field of that width.
template <std::size_t N>
    requires(N == 1 || N == 2 || N == 4 || N == 8)
using UnsignedOfSize = std::conditional_t<N == 1, std::uint8_t,
                       std::conditional_t<N == 2, std::uint16_t,
                       std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// One element of T (1, 2, 4 or 8 bytes) from its bytes at p, at any alignment; with `swap` its bytes
// are reversed first (the element was stored in the other byte order).
template <class T>
T load_element(const std::uint8_t* p, bool swap) {
    using Bits = UnsignedOfSize<sizeof(T)>;
    Bits bits;
    std::memcpy(&bits, p, sizeof(Bits));
    if (swap) {
        if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
        if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
        if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<T>(bits);
}

// Reads sizeof(T) bytes at p, stored in `order`. The caller has checked that they lie inside the buffer.
template <class T>
    requires(std::is_integral_v<T> || std::is_floating_point_v<T>)
T load(const std::uint8_t* p, ByteOrder order) {
    return load_element<T>(p, order != kNativeByteOrder);
}

// Writes the bytes of `value` at p in `order`. The caller has checked that they lie inside the buffer.
template <class T>
    requires(std::is_integral_v<T> || std::is_floating_point_v<T>)
void store(std::uint8_t* p, T value, ByteOrder order) {
    using U = UnsignedOfSize<sizeof(T)>;
    const U bits = std::bit_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = 8 * (order == ByteOrder::Little ? i : sizeof(T) - 1 - i);
        p[i] = static_cast<std::uint8_t>(bits >> shift);
    }
}

}  // namespace quarn
