// file_io.cpp - zstd framing of the jvol record: pieces compressed as frames on the pool, capped decompression.
#include "jvol/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "compress/crc32.hpp"
#include "error/format.hpp"
#include "platform/byte_order.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_permissions.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/ordered_stages.hpp"

namespace quarn::jvol {

namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

Error zstd_error(std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_checksum_wrong)
        return corrupt_file("the decompressed record does not match the zstd frame's content checksum");
    return Error::io_message(IoErrorKind::Other, ZSTD_getErrorName(code));
}

Status set_parameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
    const std::size_t ret = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(ret)) return zstd_error(ret);
    return {};
}

Error incomplete_frame() { return Error::io_message(IoErrorKind::UnexpectedEof, "incomplete frame"); }

Error bomb_error(std::uint64_t cap) {
    return Error::invalid_file_format(format(
        "jvol file decompresses to at least the {}-byte cap; refusing to load a possible decompression bomb", cap));
}

// Grows by doubling with realloc (no zero-filling), never past the cap; output that reaches the cap is
// refused as a possible bomb.
class OutputBuffer {
public:
    explicit OutputBuffer(std::uint64_t cap) : cap_(cap) {}
    ~OutputBuffer() { std::free(data_); }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void set_size(std::size_t n) { size_ = n; }
    bool below_cap() const { return size_ < cap_; }
    Error cap_reached() const { return bomb_error(cap_); }

    // Sets the first capacity (below the cap); later growth doubles from there.
    Status reserve(std::uint64_t n) {
        if (n <= capacity_ || n >= cap_) return {};
        void* p = std::realloc(data_, static_cast<std::size_t>(n));
        QUARN_CHECK(p != nullptr, Error::allocation_failed("decompressing a jvol file"));
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = static_cast<std::size_t>(n);
        return {};
    }

    // Makes room for more output once the buffer is full.
    Status grow() {
        QUARN_CHECK(capacity_ < cap_, cap_reached());
        std::uint64_t next = capacity_ < (1u << 16) ? (1u << 16) : std::uint64_t{capacity_} * 2;
        if (next > cap_) next = cap_;
        void* p = std::realloc(data_, static_cast<std::size_t>(next));
        QUARN_CHECK(p != nullptr, Error::allocation_failed("decompressing a jvol file"));
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = static_cast<std::size_t>(next);
        return {};
    }

private:
    std::uint64_t cap_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The first output capacity: the size the first frame states, when it states one, but never more than
// a generous multiple of the input, so a forged size costs no large allocation; output beyond it
// grows the buffer as it arrives.
std::uint64_t first_capacity(const std::uint8_t* first_bytes, std::size_t count, std::uint64_t input_size) {
    const unsigned long long stated = ZSTD_getFrameContentSize(first_bytes, count);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return 0;
    constexpr std::uint64_t kTrustedRatio = 64;
    const std::uint64_t bound = input_size > (std::uint64_t{1} << 40) ? stated : input_size * kTrustedRatio + (1u << 16);
    return std::min<std::uint64_t>(stated, bound);
}

// The record's checksum frame, written after its data frames: a zstd skippable frame, which every zstd
// decoder passes over, so the file still decompresses to exactly the record. It holds what the data frames'
// own checksums cannot see: their order and their count. Layout, little-endian:
//   u32  0x184D2A5A   skippable-frame magic (zstd reserves 0x184D2A50..0x184D2A5F for skippable frames)
//   u32  16           payload size
//   4 B  "JVOL"       names the frame, so another tool's skippable frame is not taken for it
//   u64  length       of the record, the decompressed bytes of every frame before this one
//   u32  CRC-32       of those bytes (gzip's CRC)
constexpr std::uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
constexpr std::uint32_t kSkippableMagicBase = 0x184D2A50u;
constexpr std::uint32_t kRecordCheckMagic = 0x184D2A5Au;
constexpr std::size_t kSkippableHeaderSize = 8;  // magic and payload size
constexpr std::uint8_t kRecordCheckTag[4] = {'J', 'V', 'O', 'L'};
constexpr std::size_t kRecordCheckPayloadSize = sizeof(kRecordCheckTag) + 8 + 4;
using RecordCheckFrame = std::array<std::uint8_t, kSkippableHeaderSize + kRecordCheckPayloadSize>;

RecordCheckFrame record_check_frame(std::uint64_t length, std::uint32_t crc) {
    RecordCheckFrame f{};
    store(f.data(), kRecordCheckMagic, ByteOrder::Little);
    store(f.data() + 4, static_cast<std::uint32_t>(kRecordCheckPayloadSize), ByteOrder::Little);
    std::memcpy(f.data() + kSkippableHeaderSize, kRecordCheckTag, sizeof(kRecordCheckTag));
    store(f.data() + kSkippableHeaderSize + 4, length, ByteOrder::Little);
    store(f.data() + kSkippableHeaderSize + 12, crc, ByteOrder::Little);
    return f;
}

bool is_skippable_frame(const std::uint8_t* magic) {
    return (load<std::uint32_t>(magic, ByteOrder::Little) & kSkippableMagicMask) == kSkippableMagicBase;
}

// The record's CRC-32 as it is decompressed, checked against what its checksum frame records.
class RecordCheck {
public:
    void add(const std::uint8_t* data, std::size_t size) { crc_ = compress::crc32(crc_, data, size); }

    // A checksum frame's payload, met once `length` bytes were decompressed.
    Status check(const std::uint8_t* payload, std::uint64_t length) const {
        const auto recorded_length = load<std::uint64_t>(payload + 4, ByteOrder::Little);
        const auto recorded_crc = load<std::uint32_t>(payload + 12, ByteOrder::Little);
        QUARN_CHECK(recorded_length == length,
                    corrupt_file(format("the decompressed record is {} bytes long, its checksum frame records {}",
                                        length, recorded_length)));
        QUARN_CHECK(recorded_crc == crc_,
                    corrupt_file("the decompressed record does not match the CRC-32 its checksum frame records"));
        return {};
    }

private:
    std::uint32_t crc_ = 0;
};

// What a file held beside its record's data frames.
struct FramesRead {
    bool checksum_frame = false;              // the record's checksum frame, matching the record
    bool bytes_after_checksum_frame = false;  // anything at all after that frame, never read
};

// The checksum frame ends the file: no writer puts anything after it, and what a reader there would take for more
// of the file (a repeated frame, the frames of another file appended) its checksum cannot vouch for.
Error bytes_after_checksum_frame() { return corrupt_file("bytes follow the record's checksum frame"); }

using ReadMore = std::function<Result<std::size_t>(std::uint8_t*, std::size_t)>;

// Compressed input pulled through `read_more` (which fills a buffer and returns the byte count, 0 at the end,
// or an error); the bytes [pos, end) of the buffer are not consumed yet.
class InputWindow {
public:
    explicit InputWindow(const ReadMore& read_more) : read_more_(read_more) {}

    Status allocate(std::size_t capacity) {
        buffer_.reset(new (std::nothrow) std::uint8_t[capacity]);
        QUARN_CHECK(buffer_ != nullptr, Error::allocation_failed("zstd input buffer"));
        capacity_ = capacity;
        return {};
    }

    std::uint8_t* next() { return buffer_.get() + pos_; }
    std::size_t available() const { return end_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }

    // Reads more input after the unconsumed bytes (moved to the front); false at the end of the input.
    Result<bool> read() {
        if (pos_ != 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        QUARN_TRY(const std::size_t got, read_more_(buffer_.get() + end_, capacity_ - end_));
        end_ += got;
        return got != 0;
    }

    // At least `n` (no more than the capacity) unconsumed bytes, unless the input ends first; returns how many
    // there are.
    Result<std::size_t> fill(std::size_t n) {
        while (available() < n) {
            QUARN_TRY(const bool more, read());
            if (!more) break;
        }
        return available();
    }

private:
    const ReadMore& read_more_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0, pos_ = 0, end_ = 0;
};

// Consumes the skippable frame that starts the window; the record's checksum frame is checked against the
// bytes decompressed so far, any other is passed over as every zstd decoder does. Returns whether it was the
// checksum frame.
Result<bool> read_skippable_frame(InputWindow& in, std::uint64_t decompressed, const RecordCheck& check) {
    QUARN_TRY(const std::size_t header, in.fill(kSkippableHeaderSize));
    QUARN_CHECK(header >= kSkippableHeaderSize, incomplete_frame());
    const auto magic = load<std::uint32_t>(in.next(), ByteOrder::Little);
    const auto size = load<std::uint32_t>(in.next() + 4, ByteOrder::Little);
    in.consume(kSkippableHeaderSize);
    const bool sized_as_ours = magic == kRecordCheckMagic && size == kRecordCheckPayloadSize;
    std::array<std::uint8_t, kRecordCheckPayloadSize> payload{};
    for (std::size_t done = 0; done < size;) {
        QUARN_TRY(const std::size_t got, in.fill(1));
        QUARN_CHECK(got != 0, incomplete_frame());
        const std::size_t k = std::min<std::size_t>(got, size - done);
        if (sized_as_ours) std::memcpy(payload.data() + done, in.next(), k);
        in.consume(k);
        done += k;
    }
    if (!sized_as_ours || std::memcmp(payload.data(), kRecordCheckTag, sizeof(kRecordCheckTag)) != 0) return false;
    QUARN_TRY_STATUS(check.check(payload.data(), decompressed));
    return true;
}

// Decompresses frame after frame into `out` until the input ends or the record's checksum frame has been checked
// (files written before it was added have none); what follows that frame is only noted, never read.
// `input_size` is the compressed length, as far as it is known (0 when not).
Result<FramesRead> decompress_stream(const ReadMore& read_more, OutputBuffer& out, std::uint64_t input_size) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    QUARN_CHECK(dctx != nullptr, Error::allocation_failed("zstd decompression context"));
    InputWindow in(read_more);
    QUARN_TRY_STATUS(in.allocate(ZSTD_DStreamInSize()));
    RecordCheck check;
    FramesRead read;

    // Non-zero while a zstd frame is open: the input ending there is an error.
    std::size_t frame_pending = 0;
    bool any_input = false;
    for (;;) {
        if (frame_pending == 0) {
            // Between frames: skippable frames are read here, anything else goes to zstd.
            QUARN_TRY(const std::size_t got, in.fill(kSkippableHeaderSize));
            if (got == 0) break;
            if (!any_input) QUARN_TRY_STATUS(out.reserve(first_capacity(in.next(), got, input_size)));
            any_input = true;
            if (got >= 4 && is_skippable_frame(in.next())) {
                QUARN_TRY(read.checksum_frame, read_skippable_frame(in, out.size(), check));
                if (!read.checksum_frame) continue;
                QUARN_TRY(const std::size_t after, in.fill(1));
                read.bytes_after_checksum_frame = after != 0;
                break;
            }
        }
        // With its input consumed, zstd may still hold output for a full buffer; otherwise it needs more input.
        if (in.available() == 0 && out.size() < out.capacity()) {
            QUARN_TRY(const bool more, in.read());
            QUARN_CHECK(more, incomplete_frame());
            continue;
        }
        if (out.size() == out.capacity()) QUARN_TRY_STATUS(out.grow());
        const std::size_t before = out.size();
        ZSTD_outBuffer o{out.data(), out.capacity(), out.size()};
        ZSTD_inBuffer i{in.next(), in.available(), 0};
        // zstd stops at the end of a frame, so the next one starts the window again.
        const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &i);
        if (ZSTD_isError(ret)) return zstd_error(ret);
        in.consume(i.pos);
        out.set_size(o.pos);
        check.add(out.data() + before, out.size() - before);
        frame_pending = ret;
    }
    QUARN_CHECK(any_input, incomplete_frame());
    QUARN_CHECK(out.below_cap(), out.cap_reached());
    return read;
}

// The record a file decompressed to; one that says its checksum frame follows its data frames is refused without
// it, whatever took its place (nothing, another skippable frame, a frame whose tag or magic was damaged), and any
// file with bytes after that frame. Those are refused once the record's flags are read, which refuses flags this
// reader does not know first: a newer writer's flag may be what put them there.
Result<JvolFile> parse_output(OutputBuffer& out, const FramesRead& read) {
    QUARN_TRY(JvolFile file, parse_record(std::span<const std::uint8_t>(out.data(), out.size())));
    QUARN_CHECK(read.checksum_frame || !file.checksum_frame_follows(),
                corrupt_file("its record says a checksum frame follows its data frames, and none does"));
    QUARN_CHECK(!read.bytes_after_checksum_frame, bytes_after_checksum_frame());
    return file;
}

// The same stream over file contents already in memory.
Result<FramesRead> decompress_memory(std::span<const std::uint8_t> file_bytes, OutputBuffer& out) {
    std::size_t offset = 0;
    const ReadMore read_more = [&](std::uint8_t* dst, std::size_t n) -> Result<std::size_t> {
        const std::size_t k = std::min(n, file_bytes.size() - offset);
        if (k != 0) std::memcpy(dst, file_bytes.data() + offset, k);
        offset += k;
        return k;
    };
    return decompress_stream(read_more, out, file_bytes.size());
}

}  // namespace

Result<std::vector<std::uint8_t>> decompress_frames(std::span<const std::uint8_t> file_bytes, std::uint64_t cap) {
    OutputBuffer out(cap);
    QUARN_TRY(const FramesRead read, decompress_memory(file_bytes, out));
    QUARN_CHECK(!read.bytes_after_checksum_frame, bytes_after_checksum_frame());
    try {
        return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("decompressed jvol content");
    }
}

Result<JvolFile> read_compressed(std::span<const std::uint8_t> file_bytes, std::uint64_t cap) {
    OutputBuffer out(cap);
    QUARN_TRY(const FramesRead read, decompress_memory(file_bytes, out));
    return parse_output(out, read);
}

Result<JvolFile> read_file(const std::string& path, struct stat* opened, FileAccess* access) {
    UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno_at(errno, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::io_errno_at(errno, path);
    if (opened != nullptr) *opened = st;
    if (access != nullptr) {
        QUARN_TRY(*access, read_access(access_bits_of(st), file.get(), "", path));
    }
    const ReadMore read_more = [&](std::uint8_t* dst, std::size_t n) -> Result<std::size_t> {
        for (;;) {
            const ssize_t k = ::read(file.get(), dst, n);
            if (k >= 0) return static_cast<std::size_t>(k);
            if (!goes_on_after(errno)) return Error::io_errno_at(errno, path);
        }
    };
    const auto input_size = static_cast<std::uint64_t>(st.st_size);
    OutputBuffer out(kDecompressedCap);
    QUARN_TRY(const FramesRead read, decompress_stream(read_more, out, input_size));
    return parse_output(out, read);
}

namespace {

using CompressionContext = std::unique_ptr<ZSTD_CCtx, CctxFree>;

// Contexts for the pieces being compressed: each compression takes one and gives it back, so no more are made
// than pieces compressed at the same moment (at most one per pool thread), each holding its match tables.
class ContextPool {
public:
    explicit ContextPool(int level) : level_(level) {}

    Result<CompressionContext> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                CompressionContext c = std::move(free_.back());
                free_.pop_back();
                return c;
            }
            free_.reserve(made_ + 1);  // room for every context made, so give() never allocates
            ++made_;
        }
        CompressionContext c(ZSTD_createCCtx());
        QUARN_CHECK(c != nullptr, Error::allocation_failed("zstd compression context"));
        QUARN_TRY_STATUS(set_parameter(c.get(), ZSTD_c_compressionLevel, level_));
        // Every zstd decoder checks the content checksum, so a damaged file fails instead of loading other voxels.
        QUARN_TRY_STATUS(set_parameter(c.get(), ZSTD_c_checksumFlag, 1));
        return c;
    }

    void give(CompressionContext c) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(c));
    }

private:
    int level_;
    std::mutex mutex_;
    std::size_t made_ = 0;
    std::vector<CompressionContext> free_;
};

// One piece on its way through the stages: the slot keeps its buffer for the pieces after it.
struct FrameToken {
    std::span<const std::uint8_t> piece;
    std::uint32_t piece_crc = 0;
    std::vector<std::uint8_t> frame;  // compressBound of a piece; `frame_size` bytes of it used
    std::size_t frame_size = 0;
};

Status compress_frame(FrameToken& t, ContextPool& contexts) {
    t.piece_crc = compress::crc32(0, t.piece.data(), t.piece.size());
    t.frame.resize(ZSTD_compressBound(t.piece.size()));
    QUARN_TRY(CompressionContext cctx, contexts.take());
    // Enough room for any input, and one call: the frame header states the piece's size.
    const std::size_t n = ZSTD_compress2(cctx.get(), t.frame.data(), t.frame.size(), t.piece.data(), t.piece.size());
    contexts.give(std::move(cctx));
    if (ZSTD_isError(n)) return zstd_error(n);
    t.frame_size = n;
    return {};
}

// How many pieces a record of `size` bytes is cut into: kFramePieceSize bytes each, a tail no longer than the flags
// word going with the piece before it. A last frame holding only the word would let a file cut after the frames before
// it end exactly at `scl_inter`, where it reads as a record written before the word existed and loads unchecked; with
// bytes of the record before the word in the last piece, whole frames lost at the end always take bytes the parser
// misses. (A tail shorter than the word, whose loss the parser sees anyway, goes along by the same rule.) The last
// piece is the whole record or holds kRecordFlagsSize + 1 to kFramePieceSize + kRecordFlagsSize bytes.
std::size_t piece_count(std::size_t size) {
    const std::size_t whole = size / kFramePieceSize, tail = size % kFramePieceSize;
    if (whole == 0) return 1;
    return tail > kRecordFlagsSize ? whole + 1 : whole;
}

}  // namespace

Status compress_stream(std::span<const std::uint8_t> record, int level, const CompressedSink& sink) {
    const std::size_t pieces = piece_count(record.size());
    std::size_t next = 0;
    ContextPool contexts(level);
    // The pieces' CRCs, taken on the pool, are joined in order as the frames are written.
    std::uint32_t record_crc = 0;
    // Pieces are written in order, so one slow piece holds back those after it: two pieces in flight per CPU
    // keep the CPUs busy meanwhile, for one compressed piece each (about 1 MiB), not a context each.
    QUARN_TRY_STATUS(ordered_stages<FrameToken>(
        std::min<std::size_t>(pieces, 2 * std::size_t{thread_cpu_count()}),
        [&](FrameToken& t) {
            if (next == pieces) return false;
            const std::size_t begin = next * kFramePieceSize;
            ++next;
            t.piece = record.subspan(begin, next == pieces ? record.size() - begin : kFramePieceSize);
            return true;
        },
        [&](FrameToken& t) { return compress_frame(t, contexts); },
        [&](FrameToken& t) {
            record_crc = compress::crc32_of_concatenation(record_crc, t.piece_crc, t.piece.size());
            return sink(t.frame.data(), t.frame_size);
        }));
    const RecordCheckFrame check = record_check_frame(record.size(), record_crc);
    return sink(check.data(), check.size());
}

Result<std::vector<std::uint8_t>> compress_record(std::span<const std::uint8_t> record, int level) {
    std::vector<std::uint8_t> out;
    try {
        Status st = compress_stream(record, level, [&](const std::uint8_t* p, std::size_t n) -> Status {
            out.insert(out.end(), p, p + n);
            return {};
        });
        if (!st.ok()) return std::move(st).error();
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("compressing a jvol record");
    }
    return out;
}

}  // namespace quarn::jvol
