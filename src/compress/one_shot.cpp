// one_shot.cpp - libdeflate's one-shot gzip and raw inflate, its stored-block gzip member and its CRC-32.
#include "compress/one_shot.hpp"

#include <libdeflate.h>

#include "compress/crc32.hpp"

namespace quarn::compress {

namespace {

// libdeflate's decompressor for this thread, created on first use and freed when the thread ends.
struct ThreadDecompressor {
    libdeflate_decompressor* decompressor = nullptr;
    ~ThreadDecompressor() {
        if (decompressor) libdeflate_free_decompressor(decompressor);
    }
};

// Each thread lazily creates its own decompressor and keeps it until the thread ends. If
// allocation fails, the slot stays null, so the next call tries again.
libdeflate_decompressor* thread_decompressor() {
    thread_local ThreadDecompressor slot;
    if (!slot.decompressor) slot.decompressor = libdeflate_alloc_decompressor();
    return slot.decompressor;
}

}  // namespace

// Continues a running CRC-32 over `data`; start with 0, and pass the previous result to extend it
// across pieces.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
}

Result<OneShotStatus> gzip_decompress_first_member(std::span<const std::uint8_t> input, ByteBuffer& output,
                                                   std::size_t* consumed) {
    libdeflate_decompressor* decompressor = thread_decompressor();
    if (!decompressor) return Error::allocation_failed("cannot create a gzip decompressor");
    std::size_t produced = 0;
    std::size_t taken = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(decompressor, input.data(), input.size(), output.data(),
                                                               output.size(), &taken, &produced);
    if (consumed) *consumed = taken;
    // Any failure other than lack of room, whether header, deflate data or trailer, is reported as
    // BadData.
    switch (rc) {
        case LIBDEFLATE_SUCCESS: output.truncate(produced); return OneShotStatus::Ok;
        case LIBDEFLATE_INSUFFICIENT_SPACE: return OneShotStatus::InsufficientSpace;
        default: return OneShotStatus::BadData;  // SHORT_OUTPUT cannot happen: the produced length is asked for
    }
}

// The checks run in order: overflow, then invalid data, then short output, then unread input. So a
// 100-byte output whose stream ends after 90 bytes is TooShort, even if input also remains.
Result<RawInflateStatus> inflate_raw_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                           std::size_t* produced) {
    libdeflate_decompressor* decompressor = thread_decompressor();
    if (!decompressor) return Error::allocation_failed("cannot create a deflate decompressor");
    std::size_t consumed = 0;
    *produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(decompressor, input.data(), input.size(),
                                                                  output.data(), output.size(), &consumed, produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return RawInflateStatus::TooLong;
    if (rc != LIBDEFLATE_SUCCESS) return RawInflateStatus::BadData;
    // Because the produced length is requested, libdeflate reports success for a stream that ends
    // early. This comparison is what enforces the exact length.
    if (*produced != output.size()) return RawInflateStatus::TooShort;
    if (consumed != input.size()) return RawInflateStatus::TrailingData;
    return RawInflateStatus::Ok;
}

Result<std::shared_ptr<ByteBuffer>> gzip_compress_stored(std::span<const std::uint8_t> input) {
    // Level 0 emits stored blocks and marks XFL 4; the header carries MTIME 0 and OS 255.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(0);
    if (!compressor) return Error::allocation_failed("cannot create a gzip compressor");
    // The guard frees the compressor on every return path, including a failed buffer allocation.
    struct Free {
        libdeflate_compressor* c;
        ~Free() { libdeflate_free_compressor(c); }
    } free_compressor{compressor};
    // The bound covers the largest output level 0 can give for this input, so a zero size below
    // can only mean failure.
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor, input.size());
    QUARN_TRY(auto out, ByteBuffer::allocate(bound));
    const std::size_t size = libdeflate_gzip_compress(compressor, input.data(), input.size(), out->data(), bound);
    if (size == 0) return Error::io_message(IoErrorKind::Other, "gzip compression failed: output bound too small");
    // Shrinks the buffer from the bound to the bytes actually written.
    out->truncate(size);
    return out;
}

}  // namespace quarn::compress
