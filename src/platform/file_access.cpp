// file_access.cpp - file stamps and identities, whole-file reads, and buffered output files that replace their target.
#include "platform/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_descriptor.hpp"

namespace quarn {

namespace {

// A time the file system reported, or nothing for nanoseconds out of range.
std::optional<FileStamp::Time> time_of(const struct timespec& t) {
    // Nanoseconds outside 0 .. 999,999,999 leave the time empty rather than storing an invalid
    // value.
    if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000L) return std::nullopt;
    return FileStamp::Time{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

}  // namespace

FileStamp stamp_from_stat(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), time_of(st.st_mtim), time_of(st.st_ctim)};
}

FileIdentity identity_from_stat(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        stamp_from_stat(st)};
}

FileIdentity file_identity(const std::string& path) {
    struct stat st {};
    // A failed stat returns the default identity (inode 0) instead of an error.
    if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
    return identity_from_stat(st);
}

// Any bad_alloc thrown in the body is caught below and reported as AllocationFailed.
Result<FileContents> read_whole_file(const std::string& path) try {
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno_at(errno, path);
    struct stat st {};
    // The identity comes from fstat of the open descriptor, before any read, so it names the
    // version actually opened.
    if (::fstat(file.get(), &st) != 0) return Error::io_errno_at(errno, path);
    FileContents contents;
    contents.identity = identity_from_stat(st);
    const std::size_t expected = static_cast<std::size_t>(st.st_size);
    QUARN_TRY(contents.bytes, ByteBuffer::allocate(expected));
    std::size_t got = 0;
    while (got < expected) {
        // Each read asks for at most kMaxIoStep bytes. A file that grew after fstat is read only
        // up to its size at that time.
        const ssize_t n = ::read(file.get(), contents.bytes->data() + got, std::min(expected - got, kMaxIoStep));
        if (n < 0) {
            if (goes_on_after(errno)) continue;
            return Error::io_errno_at(errno, path);
        }
        if (n == 0) break;  // the file shrank while we read it: keep what is there
        got += static_cast<std::size_t>(n);
    }
    // Shortens the logical size to what was read when the file shrank mid-read.
    contents.bytes->truncate(got);
    return contents;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("file read");
}

OutputFile::OutputFile(std::unique_ptr<FileReplacement> file, std::unique_ptr<std::uint8_t[]> buffer)
    : file_(std::move(file)), buffer_(std::move(buffer)) {}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path, TargetLinks links,
                                                       std::optional<FileAccess> made_from) try {
    // The buffer is allocated first, so an allocation failure returns before any replacement is
    // begun.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
    QUARN_TRY(auto file, FileReplacement::begin(path, links, std::move(made_from)));
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(file), std::move(buffer)));
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("output file buffer");
}

OutputFile::~OutputFile() {
    // A target written in place keeps what it got; errors are ignored here as on any close.
    if (file_ && file_->in_place()) (void)flush();
}

Status OutputFile::flush() {
    if (used_ == 0) return {};
    const std::size_t n = used_;
    // used_ is cleared before writing, so after a failed write the buffered bytes are not written
    // again.
    used_ = 0;
    return file_->write(buffer_.get(), n);
}

Status OutputFile::write(const std::uint8_t* data, std::size_t size) {
    // A piece that does not fit the free space forces a flush. A piece of kBufferSize or more then
    // goes straight to the file. Example: with 900 KiB buffered, a 200 KiB piece flushes and is
    // then copied into the emptied buffer; a piece of exactly 1 MiB is written directly.
    if (size > kBufferSize - used_) {
        QUARN_TRY_STATUS(flush());
        if (size >= kBufferSize) return file_->write(data, size);
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return {};
}

Status OutputFile::write_zeros(std::size_t count) {
    // Fills the buffer in steps, flushing whenever it is full. Example: 3 MiB of zeros into an
    // empty buffer makes three steps and two flushes, and the last MiB stays buffered.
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
    QUARN_TRY_STATUS(flush());
    // Moving file_ out leaves it null, so the destructor flushes nothing. The replacement is
    // destroyed on return, whether or not its commit succeeds.
    const std::unique_ptr<FileReplacement> file = std::move(file_);
    return file->commit();
}

// F_DUPFD_CLOEXEC with a lowest number of 0 gives a descriptor closed on exec.
int OutputFile::duplicate_descriptor() const { return file_control(file_->fd(), F_DUPFD_CLOEXEC, 0); }

Status write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    // Uses the defaults: links followed and no made_from.
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(file->write(data, size));
    return file->commit();
}

}  // namespace quarn
