// file_descriptor.hpp - an owning file descriptor; open, openat and fcntl asked again when interrupted, unless a signal
// handler or a stop ends the call; complete writes and complete positioned reads.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "error/error.hpp"
#include "platform/interruption.hpp"

namespace quarn {

// read(2) and write(2) move at most this much per call on Linux.
inline constexpr std::size_t kMaxIoStep = 0x7ffff000;

// Whether /proc names this process's descriptors (/proc/self/fd/N), which reaches what an O_PATH descriptor or a
// file without a name holds; asked once, while the program starts.
bool proc_names_descriptors();

// Closes the descriptor it holds when it goes; `release` hands it over without closing.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            UniqueFd gone(fd_);
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports a failed close (a write-back error can surface only there).
    Status close();

private:
    int fd_;
};

// `call()`, a system call's wrapper returning -1 with errno set on failure, asked again while a signal interrupts it
// and the call goes on (goes_on_after); an interruption that ends the call returns -1 with errno EINTR.
template <class Call>
auto asked_until_answered(Call call) {
    auto result = call();
    while (result < 0 && goes_on_after(errno)) result = call();
    return result;
}

// open(2), openat(2) and fcntl(2), asked again while a signal interrupts them (EINTR: a pipe, a network or FUSE file
// system, a slow device) and the call goes on, as Python's own calls are; otherwise what the call returns, -1 with
// errno set (EINTR where a signal handler or a stop ended the call). `mode` counts only where the flags create a
// file; `argument` is the third argument of commands that take an integer. An exclusive create that the file system
// completed before the interruption answers EEXIST when asked again: a name taken.
int open_file(const char* path, int flags, mode_t mode = 0);
int open_file_at(int dir_fd, const char* name, int flags, mode_t mode = 0);
int file_control(int fd, int command, long argument = 0);

// Writes all `size` bytes, retrying partial writes and interrupted ones that go on.
Status write_all(int fd, const std::uint8_t* data, std::size_t size);

// The text of a file of the kernel's (/proc), as much of it as fits in `text` with a NUL after it; false where it
// cannot be opened or read. Such a file answers at once, so an interruption is simply asked again: no signal check
// runs, and none may, for a stop's own round reads one under the stop's lock.
bool read_kernel_text(const char* path, char* text, std::size_t size);

// Reads `size` bytes at `offset` into `out`, retrying short reads and interrupted ones that go on (a network or FUSE
// file system may return fewer bytes than asked anywhere): the count read is smaller only where the file ends. An OS
// error names no file.
Result<std::size_t> pread_all(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size);

}  // namespace quarn
