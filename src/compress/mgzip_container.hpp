// mgzip_container.hpp - the Mgzip container: 1 MiB blocks as gzip members whose 'IG' subfield records the member's
// size, compressed on the pool and written in order, located by their sizes and inflated on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compress/deflate_chunks.hpp"
#include "error/error.hpp"

namespace quarn::compress {

// Uncompressed bytes per member (the last one holds the rest, 1 byte to a full block).
inline constexpr std::size_t kMgzipBlockSize = std::size_t{1} << 20;
// A member: 10-byte gzip header, XLEN, the 8-byte 'IG' subfield holding the member's size, deflate data,
// CRC-32 and ISIZE.
inline constexpr std::size_t kMgzipMemberHeaderSize = 20;
inline constexpr std::size_t kMgzipMemberTrailerSize = 8;

// Threads for one Mgzip call: `requested`, or the online processors for 0 (4 when unknown), never more
// than there are blocks nor more than a few per processor.
unsigned mgzip_thread_count(std::uint64_t requested, std::uint64_t blocks);

// The stream given as consecutive pieces, cut into blocks, each deflated (ISA-L level 2) into a whole member
// on the pool and handed to `sink` in order, on mgzip_thread_count(num_threads, blocks) threads. The bytes
// do not depend on the thread count (nor on the CPU, among those with SSE4.2; see gzip_compress_parallel).
// Failures: Io "mgzip compression failed: {}" for a deflate fault; the sink's errors as it gives them (a failed
// write is no compression fault); AllocationFailed. The pool's own exceptions (an arena that cannot be made) reach
// the caller.
Status mgzip_compress(ByteSegments input, std::uint64_t num_threads, const ByteSink& sink);

// One member as located in a file held in memory.
struct MgzipMember {
    std::size_t data_begin = 0;     // first byte of the deflate data in the file
    std::size_t data_size = 0;      // bytes of deflate data
    std::uint32_t crc = 0;
    std::uint32_t isize = 0;
    std::uint64_t out_begin = 0;    // where its output starts in the whole stream
};

// Every member from its header and trailer, without inflating anything, each recorded size checked against
// the file and each ISIZE against what its deflate data can produce. Zero bytes after a member end the file,
// as gzip readers allow; anything else must be a whole member. DecompressionFailed "mgzip decompression
// failed: {}".
Result<std::vector<MgzipMember>> locate_mgzip_members(std::span<const std::uint8_t> file);

// The length of the stream the members hold.
std::uint64_t mgzip_stream_size(std::span<const MgzipMember> members);

// Up to the first `want_bytes` bytes of the stream, inflated only as far as needed, so a caller can decide
// what to keep before anything large is allocated. A member that fails here is left to fail its full check.
Result<std::vector<std::uint8_t>> mgzip_stream_prefix(std::span<const std::uint8_t> file,
                                                      std::span<const MgzipMember> members, std::size_t want_bytes);

// Inflates the members on mgzip_thread_count(num_threads, members) threads and checks each against its
// ISIZE and CRC-32: output below `kept` goes to stream[0..kept), the rest only into scratch space.
// DecompressionFailed "mgzip decompression failed: {}"; AllocationFailed. The pool's own exceptions reach
// the caller.
Status inflate_mgzip_members(std::span<const std::uint8_t> file, std::span<const MgzipMember> members,
                             std::uint8_t* stream, std::uint64_t kept, std::uint64_t num_threads);

// Whether the file starts as the Mgzip reader needs: a gzip member carrying the 'IG' subfield, whose
// recorded size leads to the end of the file, to the header of another such member, or to zero padding up
// to the end. Plain gzip is not Mgzip. Io when the file cannot be opened or read; never an error for content.
Result<bool> is_mgzip(const std::string& path);

}  // namespace quarn::compress
