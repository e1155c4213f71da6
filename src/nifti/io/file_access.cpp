// file_access.cpp - whole-file reads with stamps, and buffered output files that never truncate a mapped file.
#include "nifti/io/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "error/format.hpp"
#include "platform/file_descriptor.hpp"

namespace quarn::nifti::io {

namespace {

// The directory part and the last component of a path ("." for a bare name).
std::pair<std::string, std::string> split_directory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Opens a temporary file beside `target` (which must be the real file, links resolved), with the target's
// permission bits, so renaming it over the target changes nothing but the content.
Result<std::pair<int, std::string>> open_temporary_beside(const std::string& target, mode_t mode) {
    auto [dir, name] = split_directory(target);
    // Hidden, tagged and unique; the target's name is shortened so the whole stays within NAME_MAX.
    constexpr std::string_view kPrefix = ".", kSuffix = ".quarn-XXXXXX";
    constexpr std::size_t kMaxName = NAME_MAX - kPrefix.size() - kSuffix.size();
    if (name.size() > kMaxName) name.resize(kMaxName);
    std::string temp = dir + "/" + std::string(kPrefix) + name + std::string(kSuffix);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error::io_errno(errno);
    if (::fchmod(fd, mode & 07777) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return Error::io_errno(err);
    }
    return std::make_pair(fd, std::move(temp));
}

}  // namespace

FileStamp stamp_from_stat(const struct stat& st) {
    FileStamp stamp;
    stamp.len = static_cast<std::uint64_t>(st.st_size);
    const long ns = st.st_mtim.tv_nsec;
    if (ns >= 0 && ns < 1000000000L)
        stamp.modified = FileStamp::Time{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(ns)};
    return stamp;
}

FileStamp file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileStamp{};
    return stamp_from_stat(st);
}

Result<FileContents> read_whole_file(const std::string& path) try {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::io_errno(errno);
    FileContents contents;
    contents.stamp = stamp_from_stat(st);
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    QUARN_TRY(contents.bytes, ByteBuffer::allocate(expected));
    std::size_t got = 0;
    while (got < expected) {
        const ssize_t n = ::read(file.get(), contents.bytes->data() + got, std::min(expected - got, kMaxIoStep));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io_errno(errno);
        }
        if (n == 0) break;  // the file shrank while we read it: keep what is there
        got += static_cast<std::size_t>(n);
    }
    contents.bytes->truncate(got);
    return contents;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("file read");
}

OutputFile::OutputFile(int fd, std::string path, std::string temp_path)
    : fd_(fd), path_(std::move(path)), temp_path_(std::move(temp_path)) {}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path) try {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
    std::unique_ptr<OutputFile> out;
    // Opened without truncation: the file is emptied only once it is known that no map of ours reads it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kCreatedFileMode));
    if (!fd.valid()) return Error::io_errno(errno);
    QUARN_TRY(const bool emptied, MemoryMap::truncate_unless_mapped(fd.get()));
    if (emptied) {
        out.reset(new OutputFile(fd.release(), path, std::string()));
    } else {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
        (void)fd.close();  // only read from; the temporary file takes the bytes
        // Replace the real file, not a link that leads to it.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return Error::io_errno(errno);
        std::string target(resolved);
        std::free(resolved);
        QUARN_TRY(auto temp, open_temporary_beside(target, st.st_mode));
        out.reset(new OutputFile(temp.first, std::move(target), std::move(temp.second)));
    }
    out->buffer_ = std::move(buffer);
    return out;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("output file buffer");
}

OutputFile::~OutputFile() {
    if (!fd_.valid()) return;  // committed
    if (temp_path_.empty()) {
        (void)flush();  // a direct target keeps what it got; errors are ignored here as on any close
    } else {
        ::unlink(temp_path_.c_str());
    }
}

Status OutputFile::flush() {
    if (used_ == 0) return {};
    const std::size_t n = used_;
    used_ = 0;
    return write_all(fd_.get(), buffer_.get(), n);
}

Status OutputFile::write(const std::uint8_t* data, std::size_t size) {
    if (size > kBufferSize - used_) {
        QUARN_TRY_STATUS(flush());
        if (size >= kBufferSize) return write_all(fd_.get(), data, size);
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return {};
}

Status OutputFile::write_zeros(std::size_t count) {
    while (count > 0) {
        if (used_ == kBufferSize) QUARN_TRY_STATUS(flush());
        const std::size_t step = std::min(count, kBufferSize - used_);
        std::memset(buffer_.get() + used_, 0, step);
        used_ += step;
        count -= step;
    }
    return {};
}

Status OutputFile::commit() {
    Status flushed = flush();
    Status closed = fd_.close();
    Status result = flushed.ok() ? std::move(closed) : std::move(flushed);
    if (temp_path_.empty()) return result;
    if (result.ok() && ::rename(temp_path_.c_str(), path_.c_str()) != 0) result = Error::io_errno(errno);
    if (!result.ok()) ::unlink(temp_path_.c_str());
    return result;
}

Status write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(file->write(data, size));
    return file->commit();
}

}  // namespace quarn::nifti::io
