// one_shot.hpp - whole-buffer deflate calls: a gzip member decoded at once, a raw deflate stream inflated to an
// exact length, a member of stored blocks; one_shot.cpp is the one file that includes libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error/error.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn::compress {

enum class OneShotStatus { Ok, BadData, InsufficientSpace };

// Decodes the first gzip member of `input` into `output` (whose size is the room offered) with this thread's
// libdeflate decompressor; on Ok the buffer is shrunk to the bytes produced. AllocationFailed when the
// thread's decompressor cannot be created.
// `consumed`, when given, receives the length of the first member on Ok.
Result<OneShotStatus> gzip_decompress_first_member(std::span<const std::uint8_t> input, ByteBuffer& output,
                                                   std::size_t* consumed = nullptr);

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

// One gzip member of stored blocks (libdeflate level 0): MTIME 0, XFL 4, OS 255.
Result<std::shared_ptr<ByteBuffer>> gzip_compress_stored(std::span<const std::uint8_t> input);

}  // namespace quarn::compress
