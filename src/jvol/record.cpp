// record.cpp - serialising and parsing the jvol record's little-endian layout.
#include "jvol/record.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "error/format.hpp"
#include "platform/byte_order.hpp"

namespace quarn::jvol {

// Must match, byte for byte, what serialize writes, since serialize sizes its buffer with it and
// RecordWriter never checks bounds. One volume holding one 10-byte block, without flags: 185 + 18
// + 32 + 13 + 10 = 258.
std::uint64_t JvolFile::serialized_size() const {
    std::uint64_t total = kRecordHeadSize + kRecordTailSize + (flags ? kRecordFlagsSize : 0);
    for (const auto& volume : channels) {
        total += kVolumeOverhead;
        for (const auto& block : volume.blocks) total += kBlockOverhead + block.data.size();
    }
    return total;
}

namespace {

// Writes through a raw pointer with no end check: the caller must size the buffer first, as
// serialize does with serialized_size.
class RecordWriter {
public:
    explicit RecordWriter(std::uint8_t* out) : p_(out) {}
    void u8(std::uint8_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void i16(std::int16_t v) { put(v); }
    void f64(double v) { put(v); }
    void bytes(std::span<const std::uint8_t> v) {
        // An empty span may have a null data(), and passing null to memcpy is undefined even for
        // zero bytes.
        if (!v.empty()) std::memcpy(p_, v.data(), v.size());
        p_ += v.size();
    }

private:
    template <class T>
    void put(T v) {
        // The pointer advances by sizeof(T), so u8 writes 1 byte, i16 writes 2 and u64 writes 8.
        store(p_, v, ByteOrder::Little);
        p_ += sizeof(T);
    }
    std::uint8_t* p_;
};

}  // namespace

Result<std::vector<std::uint8_t>> JvolFile::serialize() const {
    std::vector<std::uint8_t> out;
    try {
        // resize throws length_error past max_size and bad_alloc when memory runs out, and both
        // become the same allocation error.
        out.resize(serialized_size());
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("{} bytes for a jvol record", serialized_size()));
    } catch (const std::length_error&) {
        return Error::allocation_failed(format("{} bytes for a jvol record", serialized_size()));
    }
    RecordWriter w(out.data());
    // The write order is the layout, and parse_record_unchecked_alloc reads the fields in this
    // same order. The head is shape, num_channels, affine, dtype, wavelet, levels, quality and the
    // volume count, 185 bytes.
    for (auto s : metadata.shape) w.u64(s);
    w.u64(metadata.num_channels);
    for (double a : metadata.affine) w.f64(a);
    w.u32(static_cast<std::uint32_t>(metadata.dtype));
    w.u32(static_cast<std::uint32_t>(metadata.wavelet));
    w.u64(metadata.levels);
    w.u8(metadata.quality);
    // The volume count comes from channels.size(), not from metadata.num_channels, which was
    // written separately above.
    w.u64(channels.size());
    for (const auto& volume : channels) {
        w.u64(volume.blocks.size());
        for (const auto& block : volume.blocks) {
            w.u8(block.rice_k);
            w.u32(block.num_values);
            w.u64(block.data.size());
            w.bytes(block.data);
        }
        w.f64(volume.min);
        w.f64(volume.range);
        w.f64(volume.step);
    }
    // The 18-byte tail is datatype, slope and intercept.
    w.i16(datatype);
    w.f64(scl_slope);
    w.f64(scl_inter);
    // The flags word is written only when flags is set, matching serialized_size.
    if (flags) {
        w.bytes(kRecordFlagsTag);
        w.u32(*flags);
    }
    return out;
}

Error corrupt_file(const std::string& why) { return Error::decompression_failed("jvol file is corrupt: " + why); }

namespace {

Error deserialization_failed(const std::string& detail) {
    return Error::invalid_file_format(format("jvol deserialization failed: {}", detail));
}

Error unexpected_end() { return deserialization_failed("io error: unexpected end of file"); }

Error invalid_variant(std::uint32_t index, std::uint32_t count) {
    // A dtype of 7 reads "invalid value: integer `7`, expected variant index 0 <= i < 6".
    return deserialization_failed(format("invalid value: {}, expected {}", format("integer `{}`", index),
                                         format("variant index 0 <= i < {}", count)));
}

// Reads fields front to back; every read first checks that the bytes are there.
class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), left_(bytes.size()) {}

    std::uint64_t remaining() const { return left_; }
    bool u8(std::uint8_t& v) { return take(v); }
    bool u32(std::uint32_t& v) { return take(v); }
    bool u64(std::uint64_t& v) { return take(v); }
    bool i16(std::int16_t& v) { return take(v); }
    bool f64(double& v) { return take(v); }
    // Returns null and consumes nothing when fewer than n bytes remain.
    const std::uint8_t* bytes(std::uint64_t n) {
        if (n > left_) return nullptr;
        const std::uint8_t* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }

private:
    template <class T>
    bool take(T& v) {
        // A failed read consumes nothing, and the parser stops at its first failed read anyway.
        if (left_ < sizeof(T)) return false;
        v = load<T>(p_, ByteOrder::Little);
        p_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    const std::uint8_t* p_;
    std::uint64_t left_;
};

// The flags word, or none when the record ends at `scl_inter`. Files of this format come only from writers that end
// the record there or with the word, so other bytes there mean the record's bytes are out of order (frames
// reordered put another frame's bytes where the word was).
Result<std::optional<std::uint32_t>> read_flags(RecordReader& r) {
    // An empty remainder is a record without the flags word.
    if (r.remaining() == 0) return std::optional<std::uint32_t>{};
    // Fewer than 8 remaining bytes give null and fail the check as corrupt, like a wrong tag.
    const std::uint8_t* word = r.bytes(kRecordFlagsSize);
    QUARN_CHECK(word != nullptr && std::memcmp(word, kRecordFlagsTag, sizeof(kRecordFlagsTag)) == 0,
                corrupt_file("bytes that are not its flags word follow the record's scaling"));
    // The flags first: a flag this reader does not know may be what put bytes after the word.
    const auto flags = load<std::uint32_t>(word + sizeof(kRecordFlagsTag), ByteOrder::Little);
    // Flags 3 give unknown bits 2, since only bit 0 is known.
    QUARN_CHECK((flags & ~kKnownRecordFlags) == 0,
                Error::invalid_file_format(format("jvol record flags {} include bits this reader does not know ({}); "
                                                  "the file was written by a newer quarn",
                                                  flags, flags & ~kKnownRecordFlags)));
    QUARN_CHECK(r.remaining() == 0, corrupt_file("bytes follow the record's flags word"));
    return std::optional<std::uint32_t>(flags);
}

Result<JvolFile> parse_record_unchecked_alloc(std::span<const std::uint8_t> bytes) {
    RecordReader r(bytes);
    JvolFile file;
    JvolMetadata& m = file.metadata;
    // Every field check fails with the same unexpected_end error, so a short record is reported
    // the same way wherever it stops.
    for (auto& s : m.shape) QUARN_CHECK(r.u64(s), unexpected_end());
    QUARN_CHECK(r.u64(m.num_channels), unexpected_end());
    for (auto& a : m.affine) QUARN_CHECK(r.f64(a), unexpected_end());
    std::uint32_t dtype = 0;
    QUARN_CHECK(r.u32(dtype), unexpected_end());
    // The index is checked before the cast, so m.dtype only ever holds one of the six enumerators.
    QUARN_CHECK(dtype < kJvolDtypeCount, invalid_variant(dtype, kJvolDtypeCount));
    m.dtype = static_cast<JvolDtype>(dtype);
    std::uint32_t wavelet = 0;
    QUARN_CHECK(r.u32(wavelet), unexpected_end());
    QUARN_CHECK(wavelet < kWaveletKindCount, invalid_variant(wavelet, kWaveletKindCount));
    m.wavelet = static_cast<WaveletKind>(wavelet);
    QUARN_CHECK(r.u64(m.levels), unexpected_end());
    QUARN_CHECK(r.u8(m.quality), unexpected_end());

    std::uint64_t volume_count = 0;
    QUARN_CHECK(r.u64(volume_count), unexpected_end());
    // A count can promise no more entries than the remaining bytes can hold, so a forged count
    // fails here instead of reserving memory for it.
    QUARN_CHECK(volume_count <= r.remaining() / kVolumeOverhead, unexpected_end());
    // With 100 bytes left, at most 3 volumes of 32 bytes' overhead pass the check, so reserve asks
    // for no more than 3.
    file.channels.reserve(volume_count);
    for (std::uint64_t v = 0; v < volume_count; ++v) {
        EncodedVolume& volume = file.channels.emplace_back();
        std::uint64_t block_count = 0;
        QUARN_CHECK(r.u64(block_count), unexpected_end());
        // The same bound applies per volume with 13 bytes' overhead per block.
        QUARN_CHECK(block_count <= r.remaining() / kBlockOverhead, unexpected_end());
        volume.blocks.reserve(block_count);
        for (std::uint64_t b = 0; b < block_count; ++b) {
            EncodedBlock& block = volume.blocks.emplace_back();
            std::uint64_t length = 0;
            QUARN_CHECK(r.u8(block.rice_k), unexpected_end());
            QUARN_CHECK(r.u32(block.num_values), unexpected_end());
            QUARN_CHECK(r.u64(length), unexpected_end());
            // The 64-bit length is checked against the bytes left inside bytes(), so a huge length
            // fails without any allocation.
            const std::uint8_t* data = r.bytes(length);
            QUARN_CHECK(data != nullptr, unexpected_end());
            // The block data are copied, so the parsed file does not refer into the input span.
            block.data.assign(data, data + length);
        }
        QUARN_CHECK(r.f64(volume.min), unexpected_end());
        QUARN_CHECK(r.f64(volume.range), unexpected_end());
        QUARN_CHECK(r.f64(volume.step), unexpected_end());
    }
    QUARN_CHECK(r.i16(file.datatype), unexpected_end());
    QUARN_CHECK(r.f64(file.scl_slope), unexpected_end());
    QUARN_CHECK(r.f64(file.scl_inter), unexpected_end());
    // read_flags also demands that nothing follows, so any trailing bytes make the record fail.
    QUARN_TRY(file.flags, read_flags(r));
    return file;
}

}  // namespace

// bad_alloc from reserve, emplace_back or assign while parsing is returned as an allocation error
// naming the record's size.
Result<JvolFile> parse_record(std::span<const std::uint8_t> bytes) {
    try {
        return parse_record_unchecked_alloc(bytes);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("parsing a jvol record of {} bytes", bytes.size()));
    }
}

}  // namespace quarn::jvol
