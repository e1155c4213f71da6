// file_descriptor.cpp - owning file descriptors; open, openat and fcntl asked again when interrupted; complete writes
// and complete positioned reads.
#include "platform/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn {

bool proc_names_descriptors() {
    static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
    return proc_fds;
}

namespace {
// Asked while the program starts: a fork() while another thread first asked would leave the child waiting on that
// answer for good.
[[maybe_unused]] const bool kMadeAtStart = proc_names_descriptors();
}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Status UniqueFd::close() {
    const int fd = release();
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0) return Error::io_errno(errno);
    return {};
}

int open_file(const char* path, int flags, mode_t mode) {
    return asked_until_answered([&] { return ::open(path, flags, mode); });
}

int open_file_at(int dir_fd, const char* name, int flags, mode_t mode) {
    return asked_until_answered([&] { return ::openat(dir_fd, name, flags, mode); });
}

int file_control(int fd, int command, long argument) {
    return asked_until_answered([&] { return ::fcntl(fd, command, argument); });
}

bool read_kernel_text(const char* path, char* text, std::size_t size) {
    if (size == 0) return false;
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    const UniqueFd owned(fd);
    std::size_t used = 0;
    while (used < size - 1) {
        const ssize_t n = ::read(fd, text + used, size - 1 - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        used += static_cast<std::size_t>(n);
    }
    text[used] = '\0';
    return true;
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::min(size, kMaxIoStep));
        if (n < 0) {
            if (goes_on_after(errno)) continue;
            return Error::io_errno(errno);
        }
        if (n == 0) return Error::io(IoError::of_kind(IoErrorKind::WriteZero));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> pread_all(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, std::min(size - got, kMaxIoStep), static_cast<off_t>(offset + got));
        if (n < 0) {
            if (goes_on_after(errno)) continue;
            return Error::io_errno(errno);
        }
        if (n == 0) break;  // the end of the file
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace quarn
