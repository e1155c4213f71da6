// gzip_writer.cpp - the chunked deflate compressor of one gzip member on the pool.
#include "compress/gzip_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "compress/crc32.hpp"
#include "compress/gzip_member.hpp"
#include "compress/raw_deflate.hpp"
#include "error/format.hpp"

namespace quarn::compress {

namespace {

// ID1 ID2 CM=deflate FLG=0, MTIME 0, XFL 0, OS 255 (unknown).
constexpr std::uint8_t kParallelGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

constexpr std::string_view kFinishFailed = "parallel compression finish failed: ";

Error compressor_fault(const std::string& what) {
    return Error::io_message(IoErrorKind::Other, format("{}{}", kFinishFailed, what));
}

// One chunk on its way through the pipeline, with the window and checksum the gzip member needs.
struct ChunkToken : DeflateToken {
    std::vector<std::uint8_t> dictionary_scratch;  // a window that straddles two input pieces
    std::uint32_t crc = 0;
};

// Compresses chunk `token.index` of `count` into the token: a fresh raw stream primed with the previous
// chunk's last 32 KiB, ended by a sync flush, or by finish for the last chunk.
Status compress_chunk(const SegmentedInput& input, std::size_t count, ChunkToken& token) try {
    QUARN_TRY_STATUS(token.create_deflater());
    RawDeflater& deflater = token.deflater;
    const std::size_t i = token.index;
    const std::size_t begin = i * kGzipChunkSize;
    const std::size_t size = std::min(kGzipChunkSize, input.size() - begin);
    const std::uint8_t* in = input.view(begin, size, token.chunk_scratch);
    const bool last = i + 1 == count;
    if (!deflater.reset()) return compressor_fault("deflate reset failed");
    if (i > 0) {
        // The previous chunk is always a full one, so it holds the whole window.
        const std::uint8_t* dictionary =
            input.view(begin - kDeflateWindowBytes, kDeflateWindowBytes, token.dictionary_scratch);
        if (!deflater.set_dictionary(dictionary, kDeflateWindowBytes))
            return compressor_fault("deflate dictionary rejected");
    }
    token.out.size = 0;
    // Room for any level-2 output of the chunk (incompressible data go in stored blocks, 5 bytes per 64 KiB),
    // so the stream never runs short, whose bytes would then depend on the room a reused token happens to have.
    token.out.reserve(size + std::max<std::size_t>(size / 10, 128));
    if (!token.deflate(in, size, last ? FlushMode::Finish : FlushMode::Sync))
        return compressor_fault("deflate stream error");
    token.crc = crc32(0, in, size);
    return {};
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("parallel gzip chunk buffer");
}

}  // namespace

Status gzip_compress_parallel(std::span<const std::uint8_t> input, unsigned workers, const ByteSink& sink) {
    const std::span<const std::uint8_t> one[1] = {input};
    return gzip_compress_parallel(ByteSegments(one), workers, sink);
}

Status gzip_compress_parallel(ByteSegments segments, unsigned workers, const ByteSink& sink) try {
    const SegmentedInput input(segments);
    // The last chunk holds the rest, possibly nothing: it carries the final block.
    const std::size_t count = input.size() / kGzipChunkSize + 1;

    QUARN_TRY_STATUS(sink(kParallelGzipHeader, sizeof kParallelGzipHeader));
    std::uint32_t crc = 0;
    std::size_t written = 0;
    std::atomic<bool> stage_failed{false};
    const Status run = deflate_chunks_in_order<ChunkToken>(
        count, workers,
        [&](ChunkToken& token) {
            Status st = compress_chunk(input, count, token);
            if (!st.ok()) stage_failed = true;  // any one failure is enough to know
            return st;
        },
        [&](ChunkToken& token) -> Status {
            Status st = sink(token.out.data.get(), token.out.size);
            if (!st.ok()) {
                stage_failed = true;
                return st;
            }
            const std::size_t size = std::min(kGzipChunkSize, input.size() - written);
            crc = token.index == 0 ? token.crc : crc32_of_concatenation(crc, token.crc, size);
            written += size;
            return {};
        });
    if (!run.ok()) {
        // A failure of the pool itself (not of a chunk or the sink) reads as a compressor fault.
        if (stage_failed || run.error().kind() != ErrorKind::Io) return run;
        return Error::io_explaining(IoErrorKind::Other, kFinishFailed, run.error());
    }
    std::uint8_t trailer[kTrailerSize];
    store_gzip_trailer(trailer, crc, input.size());
    return sink(trailer, sizeof trailer);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("parallel gzip compressor");
} catch (const std::exception& e) {
    return compressor_fault(e.what());  // the sink threw
}

}  // namespace quarn::compress
