// mgzip_container.cpp - Mgzip members built on the pool and written in order, located by their recorded sizes,
// inflated on the pool; the container test of a file.
#include "compress/mgzip_container.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "compress/crc32.hpp"
#include "compress/gzip_member.hpp"
#include "compress/one_shot.hpp"
#include "compress/raw_deflate.hpp"
#include "error/format.hpp"
#include "platform/byte_order.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn::compress {

namespace {

constexpr std::size_t kMemberOverhead = kMgzipMemberHeaderSize + kMgzipMemberTrailerSize;
// One deflate bit can stand for at most 258/2 bytes (a length-258 match coded in 1 bit plus a 1-bit
// distance), so n compressed bytes never inflate to more than 1032 x n.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// is_mgzip reads zero padding after a lone first member in pieces of this size.
constexpr std::size_t kPaddingPiece = 65536;

std::uint32_t load_le32(const std::uint8_t* p) { return load<std::uint32_t>(p, ByteOrder::Little); }

Error stream_failure(const std::string& text) {
    return Error::decompression_failed(format("mgzip decompression failed: {}", text));
}

// ---- Writer ----------------------------------------------------------------------------------

Error compression_failure(const std::string& what) {
    return Error::io_message(IoErrorKind::Other, format("mgzip compression failed: {}", what));
}

// Builds the whole member of block `token.index` (header, deflate data, trailer) in the token's output.
Status compress_member(const SegmentedInput& input, DeflateToken& token) try {
    QUARN_TRY_STATUS(token.create_deflater());
    const std::size_t begin = token.index * kMgzipBlockSize;
    const std::size_t length = std::min(kMgzipBlockSize, input.size() - begin);
    const std::uint8_t* in = input.view(begin, length, token.chunk_scratch);
    if (!token.deflater.reset()) return compression_failure("deflate reset failed");
    // Stored blocks cost 5 bytes per 64 KiB; room for that and the member's own 28 bytes avoids regrowth, and
    // with it bytes that would depend on the room a reused token happens to have.
    GrowableBytes& out = token.out;
    out.size = 0;
    out.reserve(kMemberOverhead + length + length / 8 + 1024);
    out.size = kMgzipMemberHeaderSize;
    if (!token.deflate(in, length, FlushMode::Finish, kMgzipMemberTrailerSize))
        return compression_failure("deflate stream error");
    const std::size_t member_size = out.size + kMgzipMemberTrailerSize;
    if (member_size > std::numeric_limits<std::uint32_t>::max()) return compression_failure("member too large");
    std::uint8_t* header = out.data.get();
    // ID1 ID2 CM FLG=FEXTRA, MTIME 0, XFL 0 (neither fastest nor strongest level), OS 255, XLEN 8,
    // subfield 'I' 'G' of LEN 4 holding the member's total size.
    const std::uint8_t fixed[16] = {kGzipId1, kGzipId2, kMethodDeflate, kFlagExtra, 0, 0, 0, 0, 0, 0xff,
                                    8,        0,        'I',            'G',        4, 0};
    std::memcpy(header, fixed, sizeof fixed);
    store<std::uint32_t>(header + 16, static_cast<std::uint32_t>(member_size), ByteOrder::Little);
    store_gzip_trailer(out.data.get() + out.size, crc32(0, in, length), length);
    out.size = member_size;
    return {};
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("mgzip block buffer");
}

// ---- Reader ----------------------------------------------------------------------------------

std::string inflate_failure_text(compress::RawInflateStatus status, std::size_t produced, std::uint32_t isize) {
    switch (status) {
        case compress::RawInflateStatus::BadData: return "deflate decompression error: invalid deflate data";
        case compress::RawInflateStatus::TooLong:
            return format("deflate decompression error: member inflates to more than its ISIZE of {} bytes", isize);
        case compress::RawInflateStatus::TooShort:
            return format("deflate decompression error: member inflates to {} bytes, ISIZE says {}", produced, isize);
        case compress::RawInflateStatus::TrailingData:
            return "deflate decompression error: deflate data end before the member's trailer";
        case compress::RawInflateStatus::Ok: break;
    }
    return {};
}

// Inflates member `m` and checks it. Output below `kept` goes to `stream` in place; the rest of the member is
// inflated into scratch space only to be checked.
Status inflate_member(std::span<const std::uint8_t> file, const MgzipMember& m, std::uint8_t* stream, std::uint64_t kept) try {
    const std::uint64_t out_end = m.out_begin + m.isize;
    std::uint8_t* out = nullptr;
    std::vector<std::uint8_t> scratch;
    if (out_end <= kept) {
        out = stream + m.out_begin;
    } else {
        scratch.resize(m.isize);
        out = scratch.data();
    }
    std::size_t produced = 0;
    QUARN_TRY(RawInflateStatus status, inflate_raw_exact(file.subspan(m.data_begin, m.data_size),
                                                         std::span<std::uint8_t>(out, m.isize), &produced));
    if (status != RawInflateStatus::Ok) return stream_failure(inflate_failure_text(status, produced, m.isize));
    const auto crc = crc32(0, out, m.isize);
    if (crc != m.crc) return stream_failure(format("Invalid checksum, found {}, expected {}", crc, m.crc));
    if (out == scratch.data() && m.out_begin < kept)
        std::memcpy(stream + m.out_begin, out, static_cast<std::size_t>(kept - m.out_begin));
    return {};
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("mgzip member buffer");
}

// What the reader needs of a member header to find the member's end: gzip, deflate, the 'IG' subfield.
bool is_sized_member_header(const std::uint8_t* h) {
    return h[0] == kGzipId1 && h[1] == kGzipId2 && h[2] == kMethodDeflate && (h[3] & kFlagExtra) != 0 &&
           (h[3] & kFlagReserved) == 0 && h[12] == 'I' && h[13] == 'G';
}

// Whether everything from `offset` to the end of the file is zero bytes.
Result<bool> zeros_to_end(int fd, std::uint64_t offset, std::uint64_t file_size) {
    std::vector<std::uint8_t> piece(kPaddingPiece);
    while (offset < file_size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_size - offset));
        QUARN_TRY(const std::size_t got, pread_all(fd, offset, piece.data(), want));
        if (got == 0) break;  // the file shrank meanwhile
        if (!only_zero_padding(std::span<const std::uint8_t>(piece.data(), got))) return false;
        offset += got;
    }
    return true;
}

}  // namespace

unsigned mgzip_thread_count(std::uint64_t requested, std::uint64_t blocks) {
    const unsigned online = online_processors();
    std::uint64_t threads = requested != 0 ? requested : (online != 0 ? online : 4u);
    threads = std::min<std::uint64_t>(threads, std::max<std::uint64_t>(blocks, 1));
    threads = std::min(threads, requested_threads_cap());
    return static_cast<unsigned>(threads);
}

Status mgzip_compress(ByteSegments segments, std::uint64_t num_threads, const ByteSink& sink) {
    const SegmentedInput input(segments);
    const std::size_t blocks = (input.size() + kMgzipBlockSize - 1) / kMgzipBlockSize;
    const unsigned threads = mgzip_thread_count(num_threads, blocks);
    return deflate_chunks_in_order<DeflateToken>(
        blocks, threads, [&](DeflateToken& token) { return compress_member(input, token); },
        [&](DeflateToken& token) { return sink(token.out.data.get(), token.out.size); });
}

Result<std::vector<MgzipMember>> locate_mgzip_members(std::span<const std::uint8_t> file) {
    std::vector<MgzipMember> members;
    std::uint64_t out_total = 0;
    std::size_t pos = 0;
    while (pos < file.size()) {
        const std::span<const std::uint8_t> rest = file.subspan(pos);
        if (rest[0] == 0 && only_zero_padding(rest)) break;
        if (rest.size() < kMgzipMemberHeaderSize)
            return stream_failure(format("truncated member header at byte {} ({} bytes left)", pos, rest.size()));
        const std::uint8_t* h = rest.data();
        if (!(h[3] & kFlagExtra)) return stream_failure("Invalid block header: Extra field flag not set");
        if (h[12] != 'I' || h[13] != 'G') return stream_failure("Invalid block header: Bad SID");
        const std::uint32_t member_size = load_le32(h + 16);
        if (member_size < kMemberOverhead)
            return stream_failure(format("Invalid block header: member size {} is below the {} bytes of a member's "
                                         "header and trailer",
                                         member_size, kMemberOverhead));
        if (member_size > rest.size())
            return stream_failure(format("truncated member at byte {}: member size {} but {} bytes left", pos,
                                         member_size, rest.size()));
        MgzipMember m;
        m.data_begin = pos + kMgzipMemberHeaderSize;
        m.data_size = member_size - kMemberOverhead;
        const GzipTrailer trailer = load_gzip_trailer(h + member_size - kMgzipMemberTrailerSize);
        m.crc = trailer.crc;
        m.isize = trailer.isize;
        if (m.isize > kMaxInflateRatio * m.data_size)
            return stream_failure(format("member at byte {} claims {} bytes from {} bytes of deflate data", pos,
                                         m.isize, m.data_size));
        m.out_begin = out_total;
        out_total += m.isize;  // at most 1032 x the file's size: no overflow
        members.push_back(m);
        pos += member_size;
    }
    return members;
}

std::uint64_t mgzip_stream_size(std::span<const MgzipMember> members) {
    return members.empty() ? 0 : members.back().out_begin + members.back().isize;
}

Result<std::vector<std::uint8_t>> mgzip_stream_prefix(std::span<const std::uint8_t> file,
                                                      std::span<const MgzipMember> members, std::size_t want_bytes) {
    std::vector<std::uint8_t> prefix(want_bytes);
    std::size_t have = 0;
    RawInflater inflater;
    if (!inflater.init()) return Error::allocation_failed("cannot create a deflate stream");
    for (const MgzipMember& m : members) {
        if (have == prefix.size()) break;
        if (m.isize == 0) continue;
        if (!inflater.reset()) return Error::allocation_failed("cannot reset a deflate stream");
        const std::size_t want = std::min<std::size_t>(prefix.size() - have, m.isize);
        std::size_t in_pos = 0;
        std::size_t got = 0;
        while (got < want) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            const InflateStatus st = inflater.step(file.data() + m.data_begin + in_pos, m.data_size - in_pos,
                                                   &consumed, prefix.data() + have + got, want - got, &produced);
            in_pos += consumed;
            got += produced;
            // A member that fails here fails again, with its full check, when it is inflated whole.
            if (st != InflateStatus::Ok || (consumed == 0 && produced == 0)) break;
        }
        have += got;
        if (got < want) break;
    }
    prefix.resize(have);
    return prefix;
}

Status inflate_mgzip_members(std::span<const std::uint8_t> file, std::span<const MgzipMember> members,
                             std::uint8_t* stream, std::uint64_t kept, std::uint64_t num_threads) {
    const unsigned threads = mgzip_thread_count(num_threads, members.size());
    return with_thread_limit(threads, [&] {
        return parallel_for(members.size(), 1, [&](std::size_t begin, std::size_t end) -> Status {
            for (std::size_t i = begin; i < end; ++i) QUARN_TRY_STATUS(inflate_member(file, members[i], stream, kept));
            return {};
        });
    });
}

namespace {

// is_mgzip of the open file `fd`; its OS errors name no file yet.
Result<bool> first_member_leads_on(int fd) try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t header[kMgzipMemberHeaderSize] = {};
    QUARN_TRY(std::size_t got, pread_all(fd, 0, header, sizeof header));
    if (got < sizeof header || !is_sized_member_header(header)) return false;
    // The first member's recorded size must lead to where the reader goes next: the end of the file,
    // another sized member, or zero padding up to the end.
    const std::uint64_t next = load_le32(header + 16);
    if (next < kMemberOverhead || next > file_size) return false;
    if (next == file_size) return true;
    QUARN_TRY(got, pread_all(fd, next, header, sizeof header));
    if (got == sizeof header && is_sized_member_header(header)) return true;
    if (got == 0 || header[0] != 0) return false;
    return zeros_to_end(fd, next, file_size);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("is_mgzip");
}

}  // namespace

Result<bool> is_mgzip(const std::string& path) {
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno_at(errno, path);
    Result<bool> answer = first_member_leads_on(file.get());
    if (!answer.ok()) return naming_file(std::move(answer).error(), path);
    return answer;
}

}  // namespace quarn::compress
