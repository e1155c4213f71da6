// gzip_stream.hpp - streaming multi-member gzip decompression of a buffer, its output estimate and the output pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error/error.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn::compress {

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

// A per-thread stack of at most 4 reusable output buffers for threads that decompress volume after volume.
inline constexpr std::size_t kDecompressBufferPoolDepth = 4;
// Takes the most recently returned buffer with room for `size` bytes, resized to `size`, or allocates one.
Result<std::shared_ptr<ByteBuffer>> take_pooled_buffer(std::size_t size);
// Keeps the buffer for this thread's next decompression when the pool has room and nobody else holds it.
void return_pooled_buffer(std::shared_ptr<ByteBuffer> buffer);
// Buffers currently pooled on this thread (for tests).
std::size_t pooled_buffer_count();

}  // namespace quarn::compress
