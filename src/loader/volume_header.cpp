// volume_header.cpp - volume headers read from the first bytes of a file, through the gzip member reader for "gz" names.
#include "loader/volume_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compress/gzip_pull_reader.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_name.hpp"

namespace quarn::loader {

namespace {

using compress::ByteSource;

// A header of either version fits in the first 540 bytes.
constexpr std::size_t kHeaderBytes = kNifti2HeaderSize;

// The file `path` open as `fd`, read from where it stands; both outlive the source.
ByteSource file_source(int fd, const std::string& path) {
    return [fd, &path](std::span<std::uint8_t> out) -> Result<std::size_t> {
        for (;;) {
            const ssize_t n = ::read(fd, out.data(), out.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (!goes_on_after(errno)) return Error::io_errno_at(errno, path);
        }
    };
}

// Up to the first `want` bytes of the source.
Result<std::vector<std::uint8_t>> source_prefix(const ByteSource& source, std::size_t want) {
    std::vector<std::uint8_t> out(want);
    std::size_t have = 0;
    while (have < want) {
        QUARN_TRY(const std::size_t n, source(std::span<std::uint8_t>(out.data() + have, want - have)));
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    return out;
}

}  // namespace

Result<NiftiHeader> read_volume_header(const std::string& path) {
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno_at(errno, path);
    const ByteSource source = file_source(file.get(), path);
    const std::optional<std::string_view> extension = file_extension(path);
    std::vector<std::uint8_t> bytes;
    if (extension && *extension == "gz") {
        QUARN_TRY(bytes, compress::gzip_stream_prefix(source, kHeaderBytes));
    } else {
        QUARN_TRY(bytes, source_prefix(source, kHeaderBytes));
    }
    return NiftiHeader::from_bytes(bytes);
}

}  // namespace quarn::loader
