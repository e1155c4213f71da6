// gzip_pull_reader.cpp - the first bytes of a gzip stream, its members inflated from input pulled a chunk at a time.
#include "compress/gzip_pull_reader.hpp"

#include <new>

#include "compress/crc32.hpp"
#include "compress/gzip_member.hpp"
#include "compress/raw_deflate.hpp"

namespace quarn::compress {

namespace {

// Compressed bytes pulled per read while looking for the header.
constexpr std::size_t kReadChunk = 8192;

Error gzip_error(const char* text) { return Error::io_message(IoErrorKind::InvalidData, text); }

// Pulls the next chunk onto the end of `in`; `ended` once the source has no more.
Status pull_chunk(const ByteSource& source, std::vector<std::uint8_t>& in, bool& ended) {
    const std::size_t old = in.size();
    in.resize(old + kReadChunk);
    Result<std::size_t> got = source(std::span<std::uint8_t>(in.data() + old, kReadChunk));
    if (!got.ok()) {
        in.resize(old);
        return std::move(got).error();
    }
    in.resize(old + *got);
    ended = *got == 0;
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> gzip_stream_prefix(const ByteSource& source, std::size_t want) try {
    std::vector<std::uint8_t> out(want, 0);
    std::size_t have = 0;
    // Every compressed byte pulled so far: the inflater may read past the end of a member's deflate data, and
    // the trailer is found again from the data's true length.
    std::vector<std::uint8_t> in;
    std::size_t pos = 0;
    bool ended = false;
    RawInflater inflater;
    if (!inflater.init()) return Error::allocation_failed("cannot create a gzip stream decoder");
    enum class Part { Header, Data, Trailer } part = Part::Header;
    std::size_t data_start = 0;
    std::uint32_t crc = 0;
    while (have < want) {
        if (part == Part::Header) {
            if (pos == in.size() && ended) break;  // the stream ends after a whole member
            GzipMemberHeader header;
            const auto status = parse_gzip_member_header(std::span(in).subspan(pos), &header);
            if (status == GzipHeaderStatus::Invalid) return gzip_error("invalid gzip header");
            if (status == GzipHeaderStatus::Truncated) {
                if (ended) return gzip_error("invalid gzip header");
                QUARN_TRY_STATUS(pull_chunk(source, in, ended));
                continue;
            }
            pos += header.size;
            data_start = pos;
            crc = 0;
            if (!inflater.reset()) return Error::allocation_failed("cannot reset a gzip stream decoder");
            part = Part::Data;
        } else if (part == Part::Data) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            const InflateStatus status =
                inflater.step(in.data() + pos, in.size() - pos, &consumed, out.data() + have, want - have, &produced);
            crc = crc32(crc, out.data() + have, produced);
            have += produced;
            pos += consumed;
            switch (status) {
                case InflateStatus::StreamEnd:
                    pos = data_start + static_cast<std::size_t>(inflater.stream_length());
                    part = Part::Trailer;
                    break;
                case InflateStatus::NeedInput:
                    if (ended) return gzip_error("corrupt deflate stream");
                    QUARN_TRY_STATUS(pull_chunk(source, in, ended));
                    break;
                case InflateStatus::DataError: return gzip_error("corrupt deflate stream");
                case InflateStatus::MemoryError: return Error::allocation_failed("gzip stream decoder");
                case InflateStatus::Ok: break;  // the output is full
            }
        } else {
            if (in.size() - pos < kTrailerSize) {
                if (ended) return gzip_error("corrupt deflate stream");
                QUARN_TRY_STATUS(pull_chunk(source, in, ended));
                continue;
            }
            if (load_gzip_trailer(in.data() + pos).crc != crc)
                return gzip_error("corrupt gzip stream does not have a matching checksum");
            pos += kTrailerSize;
            part = Part::Header;
        }
    }
    out.resize(have);
    return out;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("gzip stream decoder");
}

}  // namespace quarn::compress
