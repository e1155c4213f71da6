// file_access.cpp - whole-file reads with stamps, and buffered output files that never truncate a mapped file.
#include "nifti/io/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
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

// Six letters that make a temporary name unlikely to be taken; creation with O_EXCL settles clashes.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x *= 0x9E3779B97F4A7C15ull;  // spread the bits
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out(6, 'a');
    for (char& c : out) {
        c = kLetters[(x >> 58) % (sizeof(kLetters) - 1)];
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    return out;
}

// Opens a new temporary file beside `target`, readable and writable, never following a link. With a
// mode, the file gets exactly those permission bits (the target's, so renaming it over the target
// changes nothing but the content); without, the umask applies to 0666 as for any file we create.
Result<std::pair<int, std::string>> open_temporary_beside(const std::string& target, std::optional<mode_t> mode) {
    auto [dir, name] = split_directory(target);
    // Hidden, tagged and unique; the target's name is shortened so the whole stays within NAME_MAX.
    constexpr std::string_view kPrefix = ".", kTag = ".quarn-";
    constexpr std::size_t kMaxName = NAME_MAX - kPrefix.size() - kTag.size() - 6;
    if (name.size() > kMaxName) name.resize(kMaxName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = dir + "/" + std::string(kPrefix) + name + std::string(kTag) + unique_suffix();
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Error::io_errno(errno);
        }
        if (mode && ::fchmod(fd, *mode & 07777) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return Error::io_errno(err);
        }
        return std::make_pair(fd, std::move(temp));
    }
    return Error::io_errno(EEXIST);
}

// The file a path leads to through any symbolic links, or the path itself when nothing is there yet.
Result<std::string> resolved_target(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOENT) return path;
        return Error::io_errno(errno);
    }
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// A temporary file that will replace `target`, keeping an existing target's permission bits.
Result<std::pair<int, std::string>> open_replacement(const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return open_temporary_beside(target, st.st_mode);
    return open_temporary_beside(target, std::nullopt);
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

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path, Replacement replacement) try {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
    std::unique_ptr<OutputFile> out;
    if (replacement != Replacement::WhenMapped) {
        std::string target = path;
        if (replacement == Replacement::Always) {
            QUARN_TRY(target, resolved_target(path));
        }
        QUARN_TRY(auto temp, open_replacement(target));
        out.reset(new OutputFile(temp.first, std::move(target), std::move(temp.second)));
        out->buffer_ = std::move(buffer);
        return out;
    }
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
        QUARN_TRY(std::string target, resolved_target(path));
        QUARN_TRY(auto temp, open_temporary_beside(target, static_cast<mode_t>(st.st_mode)));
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

int OutputFile::duplicate_descriptor() const { return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0); }

Status write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size, Replacement replacement) {
    QUARN_TRY(auto file, OutputFile::create(path, replacement));
    QUARN_TRY_STATUS(file->write(data, size));
    return file->commit();
}

}  // namespace quarn::nifti::io
