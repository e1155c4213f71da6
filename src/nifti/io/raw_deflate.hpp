// raw_deflate.hpp - the one place that talks to the zlib-compatible raw deflate/inflate library and its CRC combine.
//
// Everything else in the file layer goes through RawDeflater, RawInflater and crc32_of_concatenation, so moving to
// zlib-ng's native API (zng_ prefixes, zng_stream) changes this file alone.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quarn::nifti::io {

// Window bits for a raw stream: negative means no zlib or gzip wrapper; 15 is the 32 KiB deflate window.
inline constexpr int kRawWindowBits = -15;
inline constexpr std::size_t kDeflateWindowBytes = std::size_t{1} << 15;

// zlib counts in uInt; feed it at most this much per call.
inline constexpr std::size_t kMaxZlibStep = std::numeric_limits<uInt>::max();

enum class FlushMode { Sync, Finish };

// A raw deflate stream at a fixed level, memory level 8, default strategy, reused chunk after chunk.
class RawDeflater {
public:
    RawDeflater() = default;
    ~RawDeflater() {
        if (initialised_) deflateEnd(&stream_);
    }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // False when the library cannot allocate its state.
    bool init(int level) {
        stream_ = z_stream{};
        initialised_ = deflateInit2(&stream_, level, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return initialised_;
    }
    // Starts a new stream with the same settings; the previous stream's history is forgotten.
    bool reset() { return deflateReset(&stream_) == Z_OK; }
    // Primes the history window so the next input may refer back into `dict` (at most the last 32 KiB count).
    bool set_dictionary(const std::uint8_t* dict, std::size_t size) {
        return deflateSetDictionary(&stream_, dict, static_cast<uInt>(size)) == Z_OK;
    }
    // Worst case output for `size` input bytes, plus room for a sync flush's empty stored block.
    std::size_t bound(std::size_t size) { return deflateBound(&stream_, static_cast<uLong>(size)) + 16; }

    // Compresses all of `in`, then flushes. Output goes to out[*written..capacity); returns false on a library
    // error. When the output space runs out, *done is false and the caller grows the buffer and calls again with
    // the rest of the input (in + *consumed) and the same flush mode.
    bool compress(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                  std::size_t capacity, std::size_t* written, FlushMode mode, bool* done) {
        *consumed = 0;
        *done = false;
        for (;;) {
            const std::size_t in_step = std::min(in_size - *consumed, kMaxZlibStep);
            const std::size_t out_step = std::min(capacity - *written, kMaxZlibStep);
            if (out_step == 0) return true;
            const bool last_input = in_step == in_size - *consumed;
            stream_.next_in = const_cast<Bytef*>(in + *consumed);
            stream_.avail_in = static_cast<uInt>(in_step);
            stream_.next_out = out + *written;
            stream_.avail_out = static_cast<uInt>(out_step);
            const int flush = !last_input ? Z_NO_FLUSH : (mode == FlushMode::Finish ? Z_FINISH : Z_SYNC_FLUSH);
            const int rc = deflate(&stream_, flush);
            *consumed += in_step - stream_.avail_in;
            *written += out_step - stream_.avail_out;
            if (rc == Z_STREAM_END) {
                *done = true;
                return true;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            // A sync flush is complete once input is used up and output space is left over.
            if (last_input && stream_.avail_in == 0 && stream_.avail_out != 0 && mode == FlushMode::Sync) {
                *done = true;
                return true;
            }
            if (stream_.avail_out == 0) return true;  // caller grows the buffer
            if (rc == Z_BUF_ERROR) return false;      // no progress with room on both sides
        }
    }

private:
    z_stream stream_{};
    bool initialised_ = false;
};

enum class InflateStatus { Ok, StreamEnd, NeedInput, DataError, MemoryError };

// A raw inflate stream; reset between gzip members.
class RawInflater {
public:
    RawInflater() = default;
    ~RawInflater() {
        if (initialised_) inflateEnd(&stream_);
    }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    bool init() {
        stream_ = z_stream{};
        initialised_ = inflateInit2(&stream_, kRawWindowBits) == Z_OK;
        return initialised_;
    }
    bool reset() { return inflateReset(&stream_) == Z_OK; }

    // One step: inflates from in[0..in_size) into out[0..out_size); reports bytes used and produced.
    InflateStatus step(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed, std::uint8_t* out,
                       std::size_t out_size, std::size_t* produced) {
        const std::size_t in_step = std::min(in_size, kMaxZlibStep);
        const std::size_t out_step = std::min(out_size, kMaxZlibStep);
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = static_cast<uInt>(in_step);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(out_step);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        *consumed = in_step - stream_.avail_in;
        *produced = out_step - stream_.avail_out;
        switch (rc) {
            case Z_STREAM_END: return InflateStatus::StreamEnd;
            case Z_OK: return InflateStatus::Ok;
            // No progress possible: out of input (the caller knows whether any is left) or out of room.
            case Z_BUF_ERROR: return InflateStatus::NeedInput;
            case Z_MEM_ERROR: return InflateStatus::MemoryError;
            default: return InflateStatus::DataError;  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        }
    }

private:
    z_stream stream_{};
    bool initialised_ = false;
};

// CRC-32 of the concatenation A||B from crc(A), crc(B) and the length of B.
inline std::uint32_t crc32_of_concatenation(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    // z_off_t is 64 bits wide on the LP64 platforms we build for.
    static_assert(sizeof(z_off_t) == 8);
    return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

}  // namespace quarn::nifti::io
