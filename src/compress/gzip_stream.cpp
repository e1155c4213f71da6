// gzip_stream.cpp - streaming multi-member inflate of a buffer, its output estimate, the buffer pool.
#include "compress/gzip_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "compress/crc32.hpp"
#include "compress/gzip_member.hpp"
#include "compress/raw_deflate.hpp"
#include "error/format.hpp"
#include "platform/byte_order.hpp"

namespace quarn::compress {

namespace {

// Inflated bytes that are checked but not kept go through this scratch area.
constexpr std::size_t kDiscardChunk = std::size_t{256} << 10;

// Gzip stores every multi-byte field little-endian.
std::uint32_t load_le32(const std::uint8_t* p) { return load<std::uint32_t>(p, ByteOrder::Little); }

Error stream_error(const char* text) { return Error::decompression_failed(format("gzip stream decode failed: {}", text)); }

struct BufferPool {
    std::vector<std::shared_ptr<ByteBuffer>> buffers;  // most recently returned last
};

// thread_local: each thread has its own stack, so taking and returning buffers needs no lock, and
// a buffer is reused only by the thread that returned it.
BufferPool& thread_pool_of_buffers() {
    thread_local BufferPool pool;
    return pool;
}

// Grows `buffer` to at least `needed` bytes of capacity (doubling, but never past `ceiling`, the most worth
// keeping), keeping its first `kept` bytes.
Status grow_buffer(std::shared_ptr<ByteBuffer>& buffer, std::size_t kept, std::size_t needed, std::uint64_t ceiling) {
    // Doubling saturates at the largest size_t instead of wrapping when the capacity is already
    // above half of it.
    const std::size_t doubled = buffer->capacity() > std::numeric_limits<std::size_t>::max() / 2
                                    ? std::numeric_limits<std::size_t>::max()
                                    : buffer->capacity() * 2;
    const std::size_t capped = static_cast<std::size_t>(std::min<std::uint64_t>(doubled, ceiling));
    // The doubled size is capped at the ceiling, then raised to `needed`: capacity 1 MiB, ceiling
    // 1.5 MiB and needed 1.25 MiB allocate 1.5 MiB; with an unbounded ceiling the same call
    // allocates 2 MiB.
    QUARN_TRY(auto bigger, ByteBuffer::allocate(std::max(needed, capped)));
    if (kept) std::memcpy(bigger->data(), buffer->data(), kept);
    buffer = std::move(bigger);
    return {};
}

}  // namespace

std::uint64_t gzip_output_estimate(std::span<const std::uint8_t> input) {
    const std::uint64_t n = input.size();
    const std::uint64_t scaled =
        n > std::numeric_limits<std::uint64_t>::max() / kMaxDeflateRatio ? std::numeric_limits<std::uint64_t>::max()
                                                                          : n * kMaxDeflateRatio;
    // ISIZE is read from the input's last four bytes, the final member's trailer for a gzip
    // stream; under four bytes n x 4 stands in. For n = 1000 and a trailer of 5000, min(1024000,
    // 5000) = 5000; a trailer of 100 is raised to 348.
    const std::uint64_t trailer_size = n >= 4 ? load_le32(input.data() + n - 4) : n * 4;
    const std::uint64_t estimate = std::max(std::min(scaled, trailer_size), kMinOutputEstimate);
    return std::min(estimate, kOneShotOutputCap);
}

Result<std::shared_ptr<ByteBuffer>> inflate_gzip_members(std::span<const std::uint8_t> input,
                                                          std::uint64_t initial_capacity,
                                                          const OutputLimitProbe* probe) try {
    RawInflater inflater;
    if (!inflater.init()) return Error::allocation_failed("cannot create a gzip stream decoder");
    // An initial capacity of 0 still gets a one-byte buffer, grown like any other once it fills.
    QUARN_TRY(auto buffer,
              ByteBuffer::allocate(static_cast<std::size_t>(std::max<std::uint64_t>(initial_capacity, 1))));
    std::vector<std::uint8_t> discard;

    std::uint64_t keep_limit = std::numeric_limits<std::uint64_t>::max();
    // Without a probe the limit stays unbounded and run_probe is never called, so a null probe is
    // never dereferenced.
    bool probed = probe == nullptr;
    std::size_t stored = 0;
    // Runs once: when stored first reaches probe_size, or at the end for a shorter output. It may
    // cut stored back: with probe_size 352 and keep_bytes returning 348, four stored bytes are
    // dropped and all later output goes to scratch.
    const auto run_probe = [&] {
        probed = true;
        keep_limit = probe->keep_bytes(std::span<const std::uint8_t>(buffer->data(), stored));
        if (stored > keep_limit) stored = static_cast<std::size_t>(keep_limit);
    };

    const std::uint8_t* const in = input.data();
    const std::size_t n = input.size();
    std::size_t pos = 0;
    // At least one member is parsed, so an empty input fails as a truncated header.
    do {
        GzipMemberHeader header;
        switch (parse_gzip_member_header(input.subspan(pos), &header)) {
            case GzipHeaderStatus::Ok: break;
            case GzipHeaderStatus::Truncated: return stream_error("unexpected end of file inside a gzip header");
            case GzipHeaderStatus::Invalid: return stream_error("invalid gzip header");
        }
        pos += header.size;
        const std::size_t data_start = pos;
        if (!inflater.reset()) return stream_error("corrupt deflate stream");

        std::uint32_t crc = 0;
        std::uint64_t member_size = 0;
        for (;;) {
            // Where this step's output goes: the kept buffer while below the limit (and, before the probe,
            // no further than the probe's prefix), scratch space beyond it.
            std::uint64_t room_end = keep_limit;
            // Before the probe, output stops at probe_size so the probe sees exactly that prefix.
            if (!probed) room_end = std::min<std::uint64_t>(room_end, probe->probe_size);
            std::uint8_t* out;
            std::size_t out_size;
            if (stored < room_end) {
                if (stored == buffer->capacity()) {
                    // The growth step is half of what is stored, at least 256 KiB, and never past
                    // room_end: with 1 MiB stored and no limit, want is 1.5 MiB, which
                    // grow_buffer's doubling turns into 2 MiB.
                    const std::size_t step = std::max<std::size_t>(stored / 2, kDiscardChunk);
                    const std::uint64_t want = std::min<std::uint64_t>(room_end, stored + std::uint64_t{step});
                    QUARN_TRY_STATUS(grow_buffer(buffer, stored, static_cast<std::size_t>(want), keep_limit));
                }
                out = buffer->data() + stored;
                // Bounded by both the capacity and room_end, so kept bytes never pass the limit.
                out_size = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer->capacity() - stored, room_end - stored));
            } else {
                // Scratch is allocated only once output goes beyond what is kept, then reused for
                // every later step.
                if (discard.empty()) discard.resize(kDiscardChunk);
                out = discard.data();
                out_size = discard.size();
            }
            std::size_t consumed = 0;
            std::size_t produced = 0;
            const InflateStatus status = inflater.step(in + pos, n - pos, &consumed, out, out_size, &produced);
            pos += consumed;
            // The CRC and size count discarded bytes too, so the trailer checks cover the whole
            // member.
            crc = crc32(crc, out, produced);
            member_size += produced;
            if (out != discard.data()) stored += produced;
            if (!probed && stored >= probe->probe_size) run_probe();

            if (status == InflateStatus::StreamEnd) {
                // The inflater may have read past its data; the trailer starts where the data end.
                pos = data_start + static_cast<std::size_t>(inflater.stream_length());
                break;
            }
            if (status == InflateStatus::DataError) return stream_error("corrupt deflate stream");
            if (status == InflateStatus::MemoryError) return Error::allocation_failed("gzip stream decoder");
            // NeedInput with input left just loops; with none left the input ends inside the
            // deflate stream.
            if (status == InflateStatus::NeedInput && pos == n)
                return stream_error("unexpected end of file inside a deflate stream");
            // Without this check a step that neither reads nor writes would loop forever.
            if (consumed == 0 && produced == 0) return stream_error("corrupt deflate stream");  // no progress
        }
        if (n - pos < kTrailerSize) return stream_error("unexpected end of file inside a gzip trailer");
        const GzipTrailer trailer = load_gzip_trailer(in + pos);
        if (trailer.crc != crc) return stream_error("corrupt gzip stream does not have a matching checksum");
        // ISIZE holds the size mod 2^32, so member_size is truncated the same way before
        // comparing.
        if (trailer.isize != static_cast<std::uint32_t>(member_size))
            return stream_error("corrupt gzip stream does not have a matching size");
        pos += kTrailerSize;
        // Zero padding after a member (tape blocks, transfer tools) ends the stream, as gzip itself allows;
        // anything else must be another whole member.
        if (only_zero_padding(input.subspan(pos))) break;
        // Only Invalid fails here; a Truncated tail falls through to the next iteration, which
        // reports it as a truncated header.
        if (parse_gzip_member_header(input.subspan(pos), &header) == GzipHeaderStatus::Invalid)
            return stream_error("trailing bytes after a gzip member are neither zero padding nor a gzip member");
    } while (pos < n);

    // An output shorter than probe_size reaches the probe here, whole.
    if (!probed) run_probe();
    buffer->truncate(stored);
    return buffer;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("gzip stream decoder");
}

Result<std::shared_ptr<ByteBuffer>> take_pooled_buffer(std::size_t size) {
    auto& pool = thread_pool_of_buffers();
    if (!pool.buffers.empty()) {
        std::shared_ptr<ByteBuffer> buffer = std::move(pool.buffers.back());
        pool.buffers.pop_back();
        // A buffer too small for `size` is dropped rather than put back, so the pool loses one
        // entry on each such call.
        if (buffer->resize_within_capacity(size)) return buffer;
        // Too small: let it go and allocate afresh.
    }
    return ByteBuffer::allocate(size);
}

void return_pooled_buffer(std::shared_ptr<ByteBuffer> buffer) {
    // A buffer with another owner is not pooled, since handing it out again would give two holders
    // the same bytes.
    if (!buffer || buffer.use_count() != 1) return;
    auto& pool = thread_pool_of_buffers();
    if (pool.buffers.size() >= kDecompressBufferPoolDepth) return;
    try {
        pool.buffers.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Not pooling a buffer only costs a later allocation.
    }
}

std::size_t pooled_buffer_count() { return thread_pool_of_buffers().buffers.size(); }

}  // namespace quarn::compress
