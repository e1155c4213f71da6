// gzip_member.hpp - the gzip member layout (RFC 1952): header fields and flags, the header parser, the trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::compress {

// RFC 1952 member layout.
constexpr std::uint8_t kGzipId1 = 0x1f;
constexpr std::uint8_t kGzipId2 = 0x8b;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagReserved = 0xe0;
constexpr std::size_t kFixedHeaderSize = 10;  // ID1 ID2 CM FLG MTIME(4) XFL OS
constexpr std::size_t kTrailerSize = 8;       // CRC-32, ISIZE

// One gzip member header (RFC 1952).
struct GzipMemberHeader {
    std::size_t size = 0;  // bytes of the header, where the deflate data start
    std::uint8_t flags = 0;
    std::uint32_t mtime = 0;
    std::uint8_t extra_flags = 0;  // XFL
    std::uint8_t os = 0;
};

enum class GzipHeaderStatus {
    Ok,
    Truncated,  // the input ends inside the header
    Invalid,    // wrong magic, method or reserved flags, or a header CRC that does not match
};

// Parses the member header at the start of `input`; bounds are checked before every read.
GzipHeaderStatus parse_gzip_member_header(std::span<const std::uint8_t> input, GzipMemberHeader* header);

// Whether what follows a complete member is nothing but zero padding (or nothing), which gzip readers skip.
bool only_zero_padding(std::span<const std::uint8_t> rest);

// A member's trailer: the CRC-32 of its data, then ISIZE (the length mod 2^32), both little-endian.
struct GzipTrailer {
    std::uint32_t crc = 0;
    std::uint32_t isize = 0;
};
// Reads the trailer at `in` (kTrailerSize bytes, checked by the caller).
GzipTrailer load_gzip_trailer(const std::uint8_t* in);
// Stores the trailer of a member of `size` bytes.
void store_gzip_trailer(std::uint8_t* out, std::uint32_t crc, std::uint64_t size);

}  // namespace quarn::compress
