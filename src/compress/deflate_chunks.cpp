// deflate_chunks.cpp - a deflate token's stream, made on its first chunk, and its growing output.
#include "compress/deflate_chunks.hpp"

namespace quarn::compress {

// Creates the token's deflate stream once, then feeds input through it into the token's output
// buffer, doubling that buffer's capacity between passes until the stream reports the input done.
Status DeflateToken::create_deflater() {
    if (deflater_ready) return {};
    if (!deflater.init(kParallelGzipLevel)) return Error::allocation_failed("cannot create a deflate stream");
    deflater_ready = true;
    return {};
}

bool DeflateToken::deflate(const std::uint8_t* in, std::size_t size, FlushMode mode, std::size_t spare) {
    for (std::size_t offset = 0;;) {
        std::size_t consumed = 0;
        bool done = false;
        // The last spare bytes of capacity are never offered to the stream.
        if (!deflater.compress(in + offset, size - offset, &consumed, out.data.get(), out.capacity - spare, &out.size,
                               mode, &done))
            return false;
        offset += consumed;
        if (done) return true;
        // Not done yet: the next pass resumes at offset with the rest of the input.
        out.reserve(out.capacity * 2);
    }
}

}  // namespace quarn::compress
