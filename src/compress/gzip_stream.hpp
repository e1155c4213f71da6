// gzip_stream.hpp - gzip member parsing, one-shot and streaming multi-member decompression, the output pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error/error.hpp"
#include "platform/byte_buffer.hpp"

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

// The largest one-shot output buffer: bigger outputs go through the streaming decoder, whose buffer grows
// with what the input really holds.
inline constexpr std::uint64_t kOneShotOutputCap = std::uint64_t{1} << 30;
// Deflate cannot expand beyond ~1032:1, so 1024 x the input bounds an honest single member's output.
inline constexpr std::uint64_t kMaxDeflateRatio = 1024;
// Smallest output worth allocating: a NIfTI-1 header.
inline constexpr std::uint64_t kMinOutputEstimate = 348;

// Output size guess for `n` compressed bytes: min(n x 1024, trailer ISIZE) (n x 4 when there is no
// trailer), at least 348 bytes, at most 1 GiB.
std::uint64_t gzip_output_estimate(std::span<const std::uint8_t> input);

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

// Decides, from the first bytes of the output, how many output bytes are worth keeping.
// Called once with the first `probe_size` bytes (or all of them when the output is shorter).
struct OutputLimitProbe {
    std::size_t probe_size = 0;
    std::function<std::uint64_t(std::span<const std::uint8_t> prefix)> keep_bytes;
};

// Inflates every concatenated member of `input`, checking each member's CRC-32 and ISIZE, into a new
// buffer first sized to `initial_capacity` and grown as needed. With a probe, bytes beyond the limit it
// returns are inflated and checked but not stored. Failures: DecompressionFailed
// "gzip stream decode failed: {}" with the decoder's text; AllocationFailed.
Result<std::shared_ptr<ByteBuffer>> inflate_gzip_members(std::span<const std::uint8_t> input,
                                                          std::uint64_t initial_capacity,
                                                          const OutputLimitProbe* probe);

enum class OneShotStatus { Ok, BadData, InsufficientSpace };

// Decodes the first gzip member of `input` into `output` (whose size is the room offered) with this thread's
// libdeflate decompressor; on Ok the buffer is shrunk to the bytes produced. AllocationFailed when the
// thread's decompressor cannot be created.
// `consumed`, when given, receives the length of the first member on Ok.
Result<OneShotStatus> gzip_decompress_first_member(std::span<const std::uint8_t> input, ByteBuffer& output,
                                                   std::size_t* consumed = nullptr);

// Whether what follows a complete member is nothing but zero padding (or nothing), which gzip readers skip.
bool only_zero_padding(std::span<const std::uint8_t> rest);

// One raw deflate stream (no wrapper) inflated with this thread's libdeflate decompressor into `output`,
// whose size is the exact length expected.
enum class RawInflateStatus {
    Ok,            // the stream ends exactly at the end of the input and fills the output exactly
    BadData,       // not a valid deflate stream
    TooLong,       // it would produce more than the output holds
    TooShort,      // it ends having produced `*produced` bytes, fewer than the output holds
    TrailingData,  // it ends before the end of the input
};
Result<RawInflateStatus> inflate_raw_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                           std::size_t* produced);

// The fixed text for input the one-shot decoder rejects.
inline constexpr const char* kInvalidGzipDataText = "invalid gzip data (bad header, deflate stream or checksum)";

// A per-thread stack of at most 4 reusable output buffers for threads that decompress volume after volume.
inline constexpr std::size_t kDecompressBufferPoolDepth = 4;
// Takes the most recently returned buffer with room for `size` bytes, resized to `size`, or allocates one.
Result<std::shared_ptr<ByteBuffer>> take_pooled_buffer(std::size_t size);
// Keeps the buffer for this thread's next decompression when the pool has room and nobody else holds it.
void return_pooled_buffer(std::shared_ptr<ByteBuffer> buffer);
// Buffers currently pooled on this thread (for tests).
std::size_t pooled_buffer_count();

}  // namespace quarn::compress
