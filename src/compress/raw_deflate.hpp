// raw_deflate.hpp - raw deflate streams (no wrapper): a compressor with preset dictionaries and sync flushes, and
// a streaming inflater.
//
// The gzip writers and the streaming gzip readers go through these alone; raw_deflate.cpp is the one file that
// includes ISA-L's igzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn::compress {

// Deflate can refer back at most this far: the most of a preset dictionary that counts.
inline constexpr std::size_t kDeflateWindowBytes = std::size_t{1} << 15;

enum class FlushMode {
    Sync,    // byte-aligned end with an empty stored block; the stream can go on
    Finish,  // final block: the stream ends
};

// A raw deflate stream at a fixed level, reused chunk after chunk. At levels 1 and 2 a stream without a preset
// dictionary deflates its first 16 bytes alone, ended by a sync flush: igzip would otherwise hash the third of
// them with the address of its state, and the bytes would depend on where that lies in memory.
class RawDeflater {
public:
    RawDeflater();
    ~RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Levels 0 (fastest) to 3. False when the level is out of range or the state cannot be allocated.
    bool init(int level);
    // Starts a new stream with the same level; the previous stream's history is forgotten.
    bool reset();
    // Primes the history window so the next input may refer back into `dict` (at most the last 32 KiB count).
    // Only right after init, reset or a completed sync flush.
    bool set_dictionary(const std::uint8_t* dict, std::size_t size);

    // Compresses all of `in`, then flushes. Output goes to out[*written..capacity); returns false on a library
    // error. When the output space runs out, *done is false and the caller grows the buffer and calls again with
    // the rest of the input (in + *consumed) and the same flush mode. igzip picks its blocks by the room it has
    // when it runs short (a stored block only where one fits), so the bytes depend on the input alone only
    // when the first call has room for all of the output.
    bool compress(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                  std::size_t capacity, std::size_t* written, FlushMode mode, bool* done);

private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class InflateStatus { Ok, StreamEnd, NeedInput, DataError, MemoryError };

// A raw inflate stream; reset between gzip members.
class RawInflater {
public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // False when the state cannot be allocated.
    bool init();
    bool reset();

    // One step: inflates from in[0..in_size) into out[0..out_size); reports bytes taken and produced.
    // NeedInput: all of the input was taken and the stream has not ended. Ok: the output space ran out.
    // The inflater reads ahead, so the bytes taken may run past the end of the deflate data: at StreamEnd,
    // stream_length() tells where the data really end.
    InflateStatus step(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                       std::size_t out_size, std::size_t* produced);

    // Input bytes of the current stream (since init or reset) taken so far; after StreamEnd, exactly the
    // length of its deflate data, so a trailer or the next member starts there.
    std::uint64_t stream_length() const { return stream_length_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t stream_length_ = 0;
};

}  // namespace quarn::compress
