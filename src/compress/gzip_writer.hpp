// gzip_writer.hpp - one gzip member deflated in 128 KiB chunks on the pool, written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "compress/deflate_chunks.hpp"
#include "error/error.hpp"

namespace quarn::compress {

// Streams this long or longer go through the parallel compressor; shorter ones are stored uncompressed,
// where a single call costs less than starting threads.
inline constexpr std::size_t kParallelGzipThreshold = std::size_t{1} << 20;
// Input per parallel chunk: large enough that the per-chunk sync flush and restart cost stays small.
inline constexpr std::size_t kGzipChunkSize = std::size_t{128} << 10;

// One gzip member (MTIME 0, XFL 0, OS 255) of level-2 raw deflate, cut into 128 KiB chunks, each primed with
// the previous chunk's last 32 KiB (the first chunk's first 16 bytes deflated alone and sync-flushed, as
// RawDeflater does) and ended by a sync flush (the last by finish), compressed on the pool by
// at most `workers` threads (the caller's included) and handed to `sink` in order. The bytes do not depend
// on `workers`, nor on the CPU among those with SSE4.2 (on older ones ISA-L's generic hash finds other
// matches: a member as valid, with other bytes). Failures: the sink's error; AllocationFailed; Io "parallel
// compression finish failed: {}" for a compressor fault.
Status gzip_compress_parallel(std::span<const std::uint8_t> input, unsigned workers, const ByteSink& sink);

// The same over a stream given as consecutive pieces (a header and a data block), without joining them.
Status gzip_compress_parallel(ByteSegments input, unsigned workers, const ByteSink& sink);

}  // namespace quarn::compress
