// gzip_member.cpp - gzip member headers parsed with every bound checked, trailers stored.
#include "compress/gzip_member.hpp"

#include <algorithm>
#include <cstring>

#include "compress/crc32.hpp"
#include "platform/byte_order.hpp"

namespace quarn::compress {

namespace {

// Gzip stores every multi-byte field little-endian.
std::uint32_t load_le32(const std::uint8_t* p) { return load<std::uint32_t>(p, ByteOrder::Little); }
std::uint16_t load_le16(const std::uint8_t* p) { return load<std::uint16_t>(p, ByteOrder::Little); }

}  // namespace

GzipHeaderStatus parse_gzip_member_header(std::span<const std::uint8_t> input, GzipMemberHeader* header) {
    const std::uint8_t* p = input.data();
    const std::size_t n = input.size();
    // The magic is judged on what is there, so a short non-gzip input reads as invalid, not truncated.
    if ((n >= 1 && p[0] != kGzipId1) || (n >= 2 && p[1] != kGzipId2) || (n >= 3 && p[2] != kMethodDeflate) ||
        (n >= 4 && (p[3] & kFlagReserved) != 0))
        return GzipHeaderStatus::Invalid;
    // Once the magic bytes that are present pass, a shorter input could still grow into a header,
    // so it is Truncated: the three bytes 1f 8b 08 pass every check above and end here.
    if (n < kFixedHeaderSize) return GzipHeaderStatus::Truncated;
    GzipMemberHeader h;
    h.flags = p[3];
    h.mtime = load_le32(p + 4);
    h.extra_flags = p[8];
    h.os = p[9];
    std::size_t pos = kFixedHeaderSize;
    if (h.flags & kFlagExtra) {
        // pos never exceeds n at this point, so n - pos cannot wrap; FEXTRA needs its two-byte
        // length before that length can be checked against what remains.
        if (n - pos < 2) return GzipHeaderStatus::Truncated;
        const std::size_t extra_len = load_le16(p + pos);
        pos += 2;
        if (n - pos < extra_len) return GzipHeaderStatus::Truncated;
        pos += extra_len;
    }
    // FNAME comes before FCOMMENT, each ending at a NUL; a missing NUL reads as Truncated, since
    // the string may go on in bytes not yet read.
    for (const std::uint8_t text_flag : {kFlagName, kFlagComment}) {
        if (!(h.flags & text_flag)) continue;
        const void* nul = std::memchr(p + pos, 0, n - pos);
        if (!nul) return GzipHeaderStatus::Truncated;
        pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) + 1;
    }
    if (h.flags & kFlagHeaderCrc) {
        if (n - pos < 2) return GzipHeaderStatus::Truncated;
        const std::uint16_t stored = load_le16(p + pos);
        // The header CRC is the low 16 bits of the CRC-32 of every header byte before it, from ID1
        // on.
        const std::uint16_t computed = static_cast<std::uint16_t>(crc32(0, p, pos) & 0xffffu);
        if (stored != computed) return GzipHeaderStatus::Invalid;
        pos += 2;
    }
    // *header is written only on Ok; on any other status it keeps what it held.
    h.size = pos;
    *header = h;
    return GzipHeaderStatus::Ok;
}

bool only_zero_padding(std::span<const std::uint8_t> rest) {
    return std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
}

GzipTrailer load_gzip_trailer(const std::uint8_t* in) { return {load_le32(in), load_le32(in + 4)}; }

void store_gzip_trailer(std::uint8_t* out, std::uint32_t crc, std::uint64_t size) {
    store<std::uint32_t>(out, crc, ByteOrder::Little);
    // ISIZE keeps the low 32 bits only: a 5 GiB member stores 1 GiB.
    store<std::uint32_t>(out + 4, static_cast<std::uint32_t>(size), ByteOrder::Little);
}

}  // namespace quarn::compress
