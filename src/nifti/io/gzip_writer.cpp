// gzip_writer.cpp - stored-block gzip through libdeflate and the parallel chunked level-3 gzip compressor.
#include "nifti/io/gzip_writer.hpp"

#include <libdeflate.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error/format.hpp"
#include "nifti/io/raw_deflate.hpp"
#include "platform/byte_order.hpp"

namespace quarn::nifti::io {

namespace {

// ID1 ID2 CM=deflate FLG=0, MTIME 0, XFL 0, OS 255 (unknown).
constexpr std::uint8_t kParallelGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

Error compressor_fault(const std::string& what) {
    return Error::io_message(IoErrorKind::Other, format("parallel compression finish failed: {}", what));
}

// The output is written while the compressor finishes, so an I/O failure of the sink reads as a failed finish.
Status finish_step(Status written) {
    if (!written.ok() && written.error().kind() == ErrorKind::Io) return compressor_fault(written.error().detail());
    return written;
}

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

// A worker's deflate stream and gather space.
struct ChunkCompressor {
    RawDeflater deflater;
    bool ready = false;
    std::vector<std::uint8_t> dictionary_scratch;
    std::vector<std::uint8_t> chunk_scratch;
};

struct CompressedChunk {
    std::vector<std::uint8_t> bytes;
    std::uint32_t crc = 0;
    bool ready = false;
    std::optional<Error> error;
};

// Splits the input into chunks and tracks which are claimed, compressed and written. Workers may run at
// most `window` chunks ahead of the writer, which bounds the compressed bytes held at once.
class ChunkSchedule {
public:
    ChunkSchedule(const SegmentedInput& input, std::size_t window)
        : input_(input), count_(input.size() / kGzipChunkSize + 1), window_(window), chunks_(count_) {}

    std::size_t count() const { return count_; }

    // Next chunk to compress, or nothing once all are claimed or the run is aborted.
    std::optional<std::size_t> claim() {
        std::unique_lock<std::mutex> lock(mutex_);
        claim_cv_.wait(lock, [&] { return aborted_ || next_claim_ >= count_ || next_claim_ < written_ + window_; });
        if (aborted_ || next_claim_ >= count_) return std::nullopt;
        return next_claim_++;
    }

    // Compresses chunk i and publishes the result.
    void compress(std::size_t i, ChunkCompressor& compressor) {
        CompressedChunk result;
        try {
            if (compressor.ready)
                result = compress_chunk(i, compressor);
            else
                result.error = Error::allocation_failed("cannot create a deflate stream");
        } catch (const std::bad_alloc&) {
            result.error = Error::allocation_failed("parallel gzip chunk buffer");
        } catch (const std::exception& e) {
            result.error = compressor_fault(e.what());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_[i] = std::move(result);
        chunks_[i].ready = true;
        ready_cv_.notify_all();
    }

    // Waits for chunk i; with `self` set the caller compresses unclaimed chunks itself (no workers running).
    CompressedChunk take(std::size_t i, ChunkCompressor* self) {
        if (self) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!chunks_[i].ready && next_claim_ == i) {
                ++next_claim_;
                lock.unlock();
                compress(i, *self);
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ready_cv_.wait(lock, [&] { return chunks_[i].ready; });
        CompressedChunk out = std::move(chunks_[i]);
        chunks_[i] = CompressedChunk{};
        return out;
    }

    void mark_written(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = i + 1;
        claim_cv_.notify_all();
    }

    void abort() {
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
        claim_cv_.notify_all();
    }

private:
    CompressedChunk compress_chunk(std::size_t i, ChunkCompressor& compressor) {
        CompressedChunk result;
        RawDeflater* deflater = &compressor.deflater;
        const std::size_t begin = i * kGzipChunkSize;
        const std::size_t size = std::min(kGzipChunkSize, input_.size() - begin);
        const std::uint8_t* in = input_.view(begin, size, compressor.chunk_scratch);
        const bool last = i + 1 == count_;
        if (!deflater->reset()) {
            result.error = compressor_fault("deflate reset failed");
            return result;
        }
        if (i > 0) {
            // The previous chunk is always a full one, so it holds the whole window.
            const std::uint8_t* dictionary =
                input_.view(begin - kDeflateWindowBytes, kDeflateWindowBytes, compressor.dictionary_scratch);
            if (!deflater->set_dictionary(dictionary, kDeflateWindowBytes)) {
                result.error = compressor_fault("deflate dictionary rejected");
                return result;
            }
        }
        result.bytes.resize(size + std::max<std::size_t>(size / 10, 128));
        std::size_t written = 0;
        std::size_t offset = 0;
        for (;;) {
            std::size_t consumed = 0;
            bool done = false;
            if (!deflater->compress(in + offset, size - offset, &consumed, result.bytes.data(), result.bytes.size(),
                                    &written, last ? FlushMode::Finish : FlushMode::Sync, &done)) {
                result.error = compressor_fault("deflate stream error");
                return result;
            }
            offset += consumed;
            if (done) break;
            result.bytes.resize(result.bytes.size() * 2);
        }
        result.bytes.resize(written);
        result.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, in, size));
        return result;
    }

    const SegmentedInput& input_;
    std::size_t count_;
    std::size_t window_;
    std::vector<CompressedChunk> chunks_;
    std::mutex mutex_;
    std::condition_variable claim_cv_;
    std::condition_variable ready_cv_;
    std::size_t next_claim_ = 0;
    std::size_t written_ = 0;
    bool aborted_ = false;
};

// Workers of one compression run; aborted and joined on every path out of the run.
class WorkerGroup {
public:
    explicit WorkerGroup(ChunkSchedule& schedule) : schedule_(schedule) {}
    ~WorkerGroup() {
        schedule_.abort();
        for (auto& t : threads_) t.join();
    }

    // Starts up to `count` workers; returns how many run (thread creation may fail under resource limits).
    std::size_t start(unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::exception&) {
                break;  // std::system_error or bad_alloc: go on with the workers we have
            }
        }
        return threads_.size();
    }

private:
    void run() noexcept {
        ChunkCompressor compressor;
        compressor.ready = compressor.deflater.init(kParallelGzipLevel);
        while (auto i = schedule_.claim()) schedule_.compress(*i, compressor);
    }

    ChunkSchedule& schedule_;
    std::vector<std::thread> threads_;
};

}  // namespace

Result<std::shared_ptr<ByteBuffer>> gzip_compress_stored(std::span<const std::uint8_t> input) {
    // Level 0 emits stored blocks and marks XFL 4; the header carries MTIME 0 and OS 255.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(0);
    if (!compressor) return Error::allocation_failed("cannot create a gzip compressor");
    struct Free {
        libdeflate_compressor* c;
        ~Free() { libdeflate_free_compressor(c); }
    } free_compressor{compressor};
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor, input.size());
    QUARN_TRY(auto out, ByteBuffer::allocate(bound));
    const std::size_t size = libdeflate_gzip_compress(compressor, input.data(), input.size(), out->data(), bound);
    if (size == 0) return Error::io_message(IoErrorKind::Other, "gzip compression failed: output bound too small");
    out->truncate(size);
    return out;
}

Status gzip_compress_parallel(std::span<const std::uint8_t> input, unsigned workers, const ByteSink& sink) {
    const std::span<const std::uint8_t> one[1] = {input};
    return gzip_compress_parallel(ByteSegments(one), workers, sink);
}

Status gzip_compress_parallel(ByteSegments segments, unsigned workers, const ByteSink& sink) try {
    const SegmentedInput input(segments);
    workers = std::max(workers, 1u);
    ChunkSchedule schedule(input, std::size_t{2} * workers);
    WorkerGroup group(schedule);
    const bool have_workers = group.start(workers) > 0;
    ChunkCompressor self;  // used only when no worker thread could be started
    if (!have_workers) {
        self.ready = self.deflater.init(kParallelGzipLevel);
        if (!self.ready) return Error::allocation_failed("cannot create a deflate stream");
    }

    QUARN_TRY_STATUS(finish_step(sink(kParallelGzipHeader, sizeof kParallelGzipHeader)));
    std::uint32_t crc = 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < schedule.count(); ++i) {
        CompressedChunk chunk = schedule.take(i, have_workers ? nullptr : &self);
        if (chunk.error) return std::move(*chunk.error);
        QUARN_TRY_STATUS(finish_step(sink(chunk.bytes.data(), chunk.bytes.size())));
        const std::size_t size = std::min(kGzipChunkSize, input.size() - offset);
        crc = i == 0 ? chunk.crc : crc32_of_concatenation(crc, chunk.crc, size);
        offset += size;
        schedule.mark_written(i);
    }
    std::uint8_t trailer[8];
    // CRC-32, then ISIZE: the length mod 2^32; both little-endian.
    store<std::uint32_t>(trailer, crc, ByteOrder::Little);
    store<std::uint32_t>(trailer + 4, static_cast<std::uint32_t>(input.size()), ByteOrder::Little);
    return finish_step(sink(trailer, sizeof trailer));
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("parallel gzip compressor");
} catch (const std::exception& e) {
    return compressor_fault(e.what());  // a thread primitive failed
}

unsigned compression_worker_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    unsigned workers = online < 2 ? 1u : static_cast<unsigned>(online);
    // A process confined to fewer processors (a cpuset, taskset) gets one worker per processor it may use:
    // more workers than processors only adds switching, since chunks are written in order.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int usable = CPU_COUNT(&allowed);
        if (usable >= 1) workers = std::min(workers, static_cast<unsigned>(usable));
    }
    return workers;
}

}  // namespace quarn::nifti::io
