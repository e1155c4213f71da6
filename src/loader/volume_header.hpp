// volume_header.hpp - a volume file's NIfTI header without loading the volume: the first bytes of a gzip stream,
// or of a plain file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "nifti/header/header.hpp"

namespace quarn::loader {

// Fills the front of `out` with the source's next bytes; the count, 0 at the end, or the read's error.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

// The first `want` bytes of the decompressed gzip stream (fewer when it ends first), a further member
// continuing the stream. Input is pulled a chunk at a time and only as far as those bytes need; a member that
// ends inside them has its CRC-32 checked. Io (invalid data): "invalid gzip header", "corrupt deflate stream",
// "corrupt gzip stream does not have a matching checksum"; the source's own errors.
Result<std::vector<std::uint8_t>> gzip_stream_prefix(const ByteSource& source, std::size_t want);

// The header of a volume file: for "gz" names from the first 540 bytes of the decompressed stream (or all of a
// shorter one), for every other name from the first 540 bytes of the file. Io for the file or a
// gzip stream that cannot be decoded; the header parser's errors otherwise.
Result<NiftiHeader> read_volume_header(const std::string& path);

}  // namespace quarn::loader
