// deflate_chunks.hpp - the in-order chunk driver of the writers: input given as pieces, reusable deflate tokens,
// chunks deflated on the pool and handed on strictly in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "compress/raw_deflate.hpp"
#include "error/error.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/ordered_stages.hpp"

namespace quarn::compress {

// ISA-L level 2 of 0-3: 5-8x the speed of zlib level 3 on MRI, CT, float, template and label volumes, with
// files 1-5% larger (about what nibabel's level-1 saves come to); level 3 is slower and no smaller, level 1
// no faster and larger (bench/deflate_level_bench). Neither the fastest nor the strongest level: XFL 0.
inline constexpr int kParallelGzipLevel = 2;

using ByteSegments = std::span<const std::span<const std::uint8_t>>;

// The uncompressed stream as consecutive pieces; a range inside one piece is read in place, a range across
// pieces is gathered into scratch space.
class SegmentedInput {
public:
    explicit SegmentedInput(ByteSegments segments) : segments_(segments) {
        for (const auto& s : segments_) size_ += s.size();
    }
    std::size_t size() const { return size_; }

    const std::uint8_t* view(std::size_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const {
        std::size_t start = 0;
        std::size_t k = 0;
        while (k < segments_.size() && offset >= start + segments_[k].size()) start += segments_[k++].size();
        if (k < segments_.size() && offset + length <= start + segments_[k].size())
            return segments_[k].data() + (offset - start);
        scratch.resize(length);
        std::size_t copied = 0;
        for (; k < segments_.size() && copied < length; start += segments_[k++].size()) {
            const std::size_t from = offset + copied - start;
            const std::size_t n = std::min(length - copied, segments_[k].size() - from);
            if (n) std::memcpy(scratch.data() + copied, segments_[k].data() + from, n);
            copied += n;
        }
        return scratch.data();
    }

private:
    ByteSegments segments_;
    std::size_t size_ = 0;
};

// Compressed output of one pipeline token: grown by copying what it holds, and kept with its capacity
// while the token is reused.
struct GrowableBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;

    // Room for at least `wanted` bytes, keeping the first `size`.
    void reserve(std::size_t wanted) {
        if (wanted <= capacity) return;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
        if (size) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = wanted;
    }
};

// A token of a parallel deflate writer. Tokens are reused, so the deflate stream and the buffers are set up
// about 2 x threads times per run, not once per chunk.
struct DeflateToken {
    std::size_t index = 0;  // the chunk it carries
    RawDeflater deflater;
    bool deflater_ready = false;
    std::vector<std::uint8_t> chunk_scratch;  // a chunk that straddles two input pieces
    GrowableBytes out;

    // Creates the deflate stream on the token's first chunk. AllocationFailed when it cannot be.
    Status create_deflater();
    // Deflates in[0..size) onto the end of `out`, doubling its room whenever it runs out and keeping
    // `spare` bytes free after the compressed bytes. False on a deflate stream error.
    bool deflate(const std::uint8_t* in, std::size_t size, FlushMode mode, std::size_t spare = 0);
};

// Chunks 0..count-1 go through `compress(Token&)` on up to `threads` threads (the caller's included), at most
// 2 x threads at once, which bounds the compressed bytes held, and through `write(Token&)` strictly in order,
// so the output never depends on the thread count.
template <class Token, class Compress, class Write>
Status deflate_chunks_in_order(std::size_t count, unsigned threads, Compress&& compress, Write&& write) {
    threads = std::max(threads, 1u);
    std::size_t next = 0;
    return with_thread_limit(threads, [&] {
        return ordered_stages<Token>(
            std::size_t{2} * threads,
            [&](Token& token) {
                if (next == count) return false;
                token.index = next++;
                return true;
            },
            compress, write);
    });
}

// Receives output bytes in order; an error stops the compressor.
using ByteSink = std::function<Status(const std::uint8_t* data, std::size_t size)>;

}  // namespace quarn::compress
