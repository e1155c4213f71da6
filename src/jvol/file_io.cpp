// file_io.cpp - zstd framing of the jvol record: pieces compressed as frames on the pool, capped decompression.
#include "jvol/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "error/format.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/parallel.hpp"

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
        return Error::decompression_failed(
            "jvol file is corrupt: the decompressed record does not match the zstd frame's content checksum");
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

// Pulls compressed input through `read_more` (which fills a buffer and returns the byte count, 0 at
// the end, or an error) and decompresses frame after frame into `out` until the input ends.
// `input_size` is the compressed length, as far as it is known (0 when not).
Status decompress_stream(const std::function<Result<std::size_t>(std::uint8_t*, std::size_t)>& read_more,
                         OutputBuffer& out, std::uint64_t input_size) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    QUARN_CHECK(dctx != nullptr, Error::allocation_failed("zstd decompression context"));
    const std::size_t in_capacity = ZSTD_DStreamInSize();
    std::unique_ptr<std::uint8_t[]> in_buf(new (std::nothrow) std::uint8_t[in_capacity]);
    QUARN_CHECK(in_buf != nullptr, Error::allocation_failed("zstd input buffer"));

    // Non-zero while a frame is open (or before any frame has started): ending there is an error.
    std::size_t frame_pending = 1;
    auto decompress_step = [&](ZSTD_inBuffer& in) -> Status {
        if (out.size() == out.capacity()) QUARN_TRY_STATUS(out.grow());
        ZSTD_outBuffer o{out.data(), out.capacity(), out.size()};
        const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(ret)) return zstd_error(ret);
        out.set_size(o.pos);
        frame_pending = ret;
        return {};
    };
    bool any_input = false;
    for (;;) {
        QUARN_TRY(std::size_t got, read_more(in_buf.get(), in_capacity));
        if (got == 0) break;
        if (!any_input) QUARN_TRY_STATUS(out.reserve(first_capacity(in_buf.get(), got, input_size)));
        any_input = true;
        ZSTD_inBuffer in{in_buf.get(), got, 0};
        while (in.pos < in.size) QUARN_TRY_STATUS(decompress_step(in));
        // The input is consumed, but zstd may still hold output for a full buffer.
        while (frame_pending != 0 && out.size() == out.capacity()) {
            ZSTD_inBuffer none{nullptr, 0, 0};
            QUARN_TRY_STATUS(decompress_step(none));
        }
    }
    QUARN_CHECK(any_input && frame_pending == 0, incomplete_frame());
    QUARN_CHECK(out.below_cap(), out.cap_reached());
    return {};
}

Result<JvolFile> parse_output(OutputBuffer& out) {
    return parse_record(std::span<const std::uint8_t>(out.data(), out.size()));
}

// The same stream over file contents already in memory.
Status decompress_memory(std::span<const std::uint8_t> file_bytes, OutputBuffer& out) {
    std::size_t offset = 0;
    auto read_more = [&](std::uint8_t* dst, std::size_t n) -> Result<std::size_t> {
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
    QUARN_TRY_STATUS(decompress_memory(file_bytes, out));
    try {
        return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("decompressed jvol content");
    }
}

Result<JvolFile> read_compressed(std::span<const std::uint8_t> file_bytes, std::uint64_t cap) {
    OutputBuffer out(cap);
    QUARN_TRY_STATUS(decompress_memory(file_bytes, out));
    return parse_output(out);
}

Result<JvolFile> read_file(const std::string& path, struct stat* opened) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::io_errno(errno);
    if (opened != nullptr) *opened = st;
    auto read_more = [&](std::uint8_t* dst, std::size_t n) -> Result<std::size_t> {
        for (;;) {
            const ssize_t k = ::read(file.get(), dst, n);
            if (k >= 0) return static_cast<std::size_t>(k);
            if (errno != EINTR) return Error::io_errno(errno);
        }
    };
    const auto input_size = static_cast<std::uint64_t>(st.st_size);
    OutputBuffer out(kDecompressedCap);
    QUARN_TRY_STATUS(decompress_stream(read_more, out, input_size));
    return parse_output(out);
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
    std::vector<std::uint8_t> frame;  // compressBound of a piece; `frame_size` bytes of it used
    std::size_t frame_size = 0;
};

Status compress_frame(FrameToken& t, ContextPool& contexts) {
    t.frame.resize(ZSTD_compressBound(t.piece.size()));
    QUARN_TRY(CompressionContext cctx, contexts.take());
    // Enough room for any input, and one call: the frame header states the piece's size.
    const std::size_t n = ZSTD_compress2(cctx.get(), t.frame.data(), t.frame.size(), t.piece.data(), t.piece.size());
    contexts.give(std::move(cctx));
    if (ZSTD_isError(n)) return zstd_error(n);
    t.frame_size = n;
    return {};
}

}  // namespace

Status compress_stream(std::span<const std::uint8_t> record, int level, const CompressedSink& sink) {
    const std::size_t pieces =
        std::max<std::size_t>(1, record.size() / kFramePieceSize + (record.size() % kFramePieceSize != 0));
    std::size_t next = 0;
    ContextPool contexts(level);
    // Pieces are written in order, so one slow piece holds back those after it: two pieces in flight per CPU
    // keep the CPUs busy meanwhile, for one compressed piece each (about 1 MiB), not a context each.
    return ordered_stages<FrameToken>(
        std::min<std::size_t>(pieces, 2 * std::size_t{worker_count()}),
        [&](FrameToken& t) {
            if (next == pieces) return false;
            const std::size_t begin = next * kFramePieceSize;
            t.piece = record.subspan(begin, std::min(kFramePieceSize, record.size() - begin));
            ++next;
            return true;
        },
        [&](FrameToken& t) { return compress_frame(t, contexts); },
        [&](FrameToken& t) { return sink(t.frame.data(), t.frame_size); });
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
