// gzip_pull_reader.hpp - the gzip member reader over a byte source pulled a chunk at a time: the first bytes of
// a stream without reading the rest of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace quarn::compress {

// Fills the front of `out` with the source's next bytes; the count, 0 at the end, or the read's error.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

// The first `want` bytes of the decompressed gzip stream (fewer when it ends first), a further member
// continuing the stream. Input is pulled a chunk at a time and only as far as those bytes need; a member that
// ends inside them has its CRC-32 checked. Io (invalid data): "invalid gzip header", "corrupt deflate stream",
// "corrupt gzip stream does not have a matching checksum"; the source's own errors.
Result<std::vector<std::uint8_t>> gzip_stream_prefix(const ByteSource& source, std::size_t want);

}  // namespace quarn::compress
