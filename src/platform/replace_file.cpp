// replace_file.cpp - new files written unnamed (or hidden) beside their target and renamed over it once on disk.
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "error/format.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn {

namespace {

// Symbolic links followed before giving up, as the kernel's own limit for a path.
constexpr int kMaxLinkHops = 40;

// The directory part and the last component of a path ("." for a bare name).
std::pair<std::string, std::string> split_directory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The file a path leads to through symbolic links in its last component, or the path itself when
// nothing (or a non-link) is there. A dangling link leads to the name it holds, which the save creates.
Result<std::string> followed_target(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return Error::io_errno(errno);
        if (static_cast<std::size_t>(n) >= link.size()) return Error::io_errno(ENAMETOOLONG);  // changed meanwhile
        link.resize(static_cast<std::size_t>(n));
        path = link.front() == '/' ? std::move(link) : split_directory(path).first + "/" + link;
    }
    return Error::io_errno(ELOOP);
}

// Hidden names end in six of these letters.
constexpr std::string_view kSuffixLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kSuffixLength = 6;

// Six letters that make a temporary name unlikely to be taken; creation with O_EXCL settles clashes.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x *= 0x9E3779B97F4A7C15ull;  // spread the bits
    std::string out(kSuffixLength, 'a');
    for (char& c : out) {
        c = kSuffixLetters[(x >> 58) % kSuffixLetters.size()];
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    return out;
}

// What the hidden names of a target's new files start with: ".NAME.quarn-", the target's name shortened so
// that the whole name stays within NAME_MAX.
std::string temporary_prefix(std::string name) {
    constexpr std::string_view kPrefix = ".", kTag = ".quarn-";
    constexpr std::size_t kMaxName = NAME_MAX - kPrefix.size() - kTag.size() - kSuffixLength;
    if (name.size() > kMaxName) name.resize(kMaxName);
    return std::string(kPrefix) + name + std::string(kTag);
}

// A target's new files take the first free one of a few fixed hidden names, so that a save can find what killed
// saves of its target left by looking at those names alone: listing the directory instead would cost every save
// tens of milliseconds in a directory of 100,000 files. Only more saves of one target at once than there are
// fixed names go on to random names, which no later save looks for.
constexpr std::size_t kFixedNames = 8;

// The suffix of a target's hidden name at this attempt: "000000" to "000007", then random.
std::string suffix_of_attempt(std::size_t attempt) {
    if (attempt >= kFixedNames) return unique_suffix();
    std::string out(kSuffixLength, '0');
    out.back() = static_cast<char>('0' + attempt);
    return out;
}

// A hidden, tagged name beside `target`, the attempt-th one tried.
std::string temporary_name_beside(const std::string& target, std::size_t attempt) {
    const auto [dir, name] = split_directory(target);
    return dir + "/" + temporary_prefix(name) + suffix_of_attempt(attempt);
}

// A new file holds an exclusive lock from before it has a name until its name is gone (renamed over the
// target or removed), so a hidden file whose lock can be had has no save left writing it. Returns false only
// when another holds the lock: a cleanup that found the file free before it was locked (see begin). A file
// system whose locks fail (NFS without its lock service) leaves the file unlocked; cleanups fail to lock
// files there too and leave them. (On NFS a flock is a POSIX lock, which never conflicts within one process:
// of two saves of one target at once in one process, the later can remove the other's file, whose rename
// then fails; the target stays whole.)
bool lock_new_file(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
    return true;
}

// Removes the hidden file `name` of the directory `dir_fd` when its lock can be had: its save was killed
// between naming it and renaming it. The file must still be under that name once locked: a save that renamed
// it over its target meanwhile released the lock with the name already gone.
void remove_if_abandoned(int dir_fd, const char* name) {
    struct stat held {}, named {};
    // Only a regular file is opened (opening a device can act on it); the lock decides the rest.
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | kFlags));
    if (!fd.valid() && errno == EACCES) fd = UniqueFd(::openat(dir_fd, name, O_WRONLY | kFlags));  // a write-only file's
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // still being written
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return;
    (void)::unlinkat(dir_fd, name, 0);  // the lock is held until the descriptor closes, after the removal
}

// Removes what saves of `target` killed between naming their new file and renaming it left beside it under
// the target's fixed hidden names (a name shortened to fit NAME_MAX is shared by targets whose names start
// alike, and their abandoned files go too). Best effort: what cannot be opened, locked or removed stays, and
// the save goes on.
void remove_abandoned_temporaries(const std::string& target) {
    const auto [dir, name] = split_directory(target);
    const UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return;
    const std::string prefix = temporary_prefix(name);
    for (std::size_t attempt = 0; attempt < kFixedNames; ++attempt)
        remove_if_abandoned(dir_fd.get(), (prefix + suffix_of_attempt(attempt)).c_str());
}

// Tries names beside `target` until `make(name)` succeeds or fails for a reason other than a taken name.
template <class Make>
Result<std::string> with_unused_name(const std::string& target, Make make) {
    for (std::size_t attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name_beside(target, attempt);
        if (make(name)) return name;
        if (errno != EEXIST) return Error::io_errno(errno);
    }
    return Error::io_errno(EEXIST);
}

std::atomic<bool> named_files_forced{false};

// Unnamed files get their name through /proc (linkat with AT_EMPTY_PATH needs a capability most
// processes lack); without /proc they could never be named, so named temporary files are used instead.
bool proc_names_descriptors() {
    static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
    return proc_fds;
}
// Asked while the program starts: a fork() while another thread first asked would leave the child waiting on
// that answer for good.
[[maybe_unused]] const bool kMadeAtStart = proc_names_descriptors();

bool can_name_unnamed_files() {
    return proc_names_descriptors() && !named_files_forced.load(std::memory_order_relaxed);
}

// Errors of an unnamed file that mean the file system or kernel has none (EISDIR: kernels before 3.11
// read the flag as O_DIRECTORY).
bool unnamed_files_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Errors of a new file that mean the directory takes none, while its files may still take writes.
bool directory_refuses_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The target written in place, for a directory that refused a new file with `refusal`. A file a live
// map of this process reads is not emptied (the caches' maps of it are dropped first), and the save is refused.
Result<UniqueFd> open_in_place(const std::string& target, TargetLinks links, int refusal) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | (links == TargetLinks::Replace ? O_NOFOLLOW : 0)));
    if (!fd.valid()) return Error::io_errno(refusal != 0 && errno == ENOENT ? refusal : errno);
    QUARN_TRY(const bool emptied, MemoryMap::truncate_unless_mapped(fd.get()));
    if (!emptied)
        return Error::io_message(IoErrorKind::Other,
                                 format("cannot rewrite {} in place{}: an image or array loaded from it still maps it",
                                        target, refusal != 0 ? " (its directory takes no new file)" : ""));
    return fd;
}

Status sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS) return {};  // a file that cannot be synced (a pipe, a device)
        return Error::io_errno(errno);
    }
    return {};
}

// Makes the rename over `target` durable. The new file is in place by then, and the error says so. A
// directory this process may not read cannot be opened to be synced, which the save has to accept.
Status sync_directory(const std::string& target) {
    const UniqueFd fd(::open(split_directory(target).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status synced;
    if (fd.valid()) {
        synced = sync_file(fd.get());
    } else if (errno != EACCES) {
        synced = Error::io_errno(errno);
    }
    if (synced.ok()) return {};
    return Error::io_message(IoErrorKind::Other, format("{} was replaced, but its directory could not be synced: {}",
                                                        target, synced.error().io().text()));
}

}  // namespace

FileReplacement::FileReplacement(UniqueFd fd, Mode mode, std::string target, std::string temp_path)
    : fd_(std::move(fd)), mode_(mode), target_(std::move(target)), temp_path_(std::move(temp_path)) {}

Result<std::unique_ptr<FileReplacement>> FileReplacement::begin(const std::string& path, TargetLinks links) try {
    std::string target = path;
    if (links == TargetLinks::Follow) {
        QUARN_TRY(target, followed_target(path));
    }
    const auto make = [&](UniqueFd fd, Mode mode, std::string temp) {
        return std::unique_ptr<FileReplacement>(new FileReplacement(std::move(fd), mode, target, std::move(temp)));
    };

    struct stat st {};
    std::optional<mode_t> old_mode;
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            // A file the caller may not write is not replaced behind its back.
            if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Error::io_errno(errno);
            old_mode = st.st_mode & 07777;
        } else if (!S_ISLNK(st.st_mode)) {
            // Devices and pipes are written, not replaced (a directory is refused by the open).
            QUARN_TRY(UniqueFd fd, open_in_place(target, links, 0));
            return make(std::move(fd), Mode::InPlace, {});
        }
    } else if (errno != ENOENT) {
        return Error::io_errno(errno);
    }
    const auto chmod_as_old = [&](int fd) { return !old_mode || ::fchmod(fd, *old_mode) == 0; };
    remove_abandoned_temporaries(target);

    int refusal = 0;
    if (can_name_unnamed_files()) {
        UniqueFd fd(::open(split_directory(target).first.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kCreatedFileMode));
        if (fd.valid()) {
            if (!chmod_as_old(fd.get())) return Error::io_errno(errno);
            (void)lock_new_file(fd.get());  // nothing else can open a file without a name
            return make(std::move(fd), Mode::Unnamed, {});
        }
        if (directory_refuses_files(errno)) refusal = errno;
        else if (!unnamed_files_unsupported(errno)) return Error::io_errno(errno);
    }
    if (refusal == 0) {
        int fd = -1;
        auto temp = with_unused_name(target, [&](const std::string& name) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode);
            if (fd < 0) return false;
            // Between the creation and the lock, a cleanup may find the file free and remove it; it holds the
            // lock while it does. So a lock it holds is refused here, and one taken after it finds the file
            // unlinked: the name is given up to the cleanup and another one tried. A file locked while still
            // linked is this save's until its name is gone.
            struct stat created {};
            if (lock_new_file(fd) && ::fstat(fd, &created) == 0 && created.st_nlink > 0) return true;
            ::close(fd);
            errno = EEXIST;  // as good as a name taken
            return false;
        });
        if (temp.ok()) {
            UniqueFd owned(fd);
            if (!chmod_as_old(owned.get())) {
                const int err = errno;
                ::unlink(temp->c_str());
                return Error::io_errno(err);
            }
            return make(std::move(owned), Mode::Named, std::move(temp).value());
        }
        const int err = temp.error().io().os_errno;
        if (!directory_refuses_files(err)) return std::move(temp).error();
        refusal = err;
    }
    if (!old_mode) return Error::io_errno(refusal);
    QUARN_TRY(UniqueFd fd, open_in_place(target, links, refusal));
    return make(std::move(fd), Mode::InPlace, {});
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("file replacement");
}

FileReplacement::~FileReplacement() {
    // An unnamed file vanishes with its descriptor; a named one is removed.
    if (mode_ == Mode::Named && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Status FileReplacement::write(const std::uint8_t* data, std::size_t size) {
    QUARN_TRY_STATUS(write_all(fd_.get(), data, size));
    // Only a start: errors (a pipe, a file system without it) surface, if they matter, at the sync.
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(written_), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
    written_ += size;
    return {};
}

Status FileReplacement::name_unnamed_file() {
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd_.get());
    QUARN_TRY(temp_path_, with_unused_name(target_, [&](const std::string& name) {
        if (::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) return false;
        return ::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }));
    return {};
}

Status FileReplacement::commit() {
    Status result = sync_file(fd_.get());
    if (result.ok() && mode_ == Mode::Unnamed) {
        // Named only now, whole and on disk; the name lives from here to the rename just below.
        result = name_unnamed_file();
        if (result.ok()) mode_ = Mode::Named;
    }
    // The lock lives as long as a descriptor of the file: a second one keeps it past the close (whose error
    // the save reports) until the hidden name is gone.
    UniqueFd lock_holder;
    if (result.ok() && mode_ == Mode::Named) {
        lock_holder = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!lock_holder.valid()) result = Error::io_errno(errno);
    }
    Status closed = fd_.close();
    if (result.ok()) result = std::move(closed);
    if (mode_ == Mode::Named) {
        if (result.ok() && ::rename(temp_path_.c_str(), target_.c_str()) != 0) result = Error::io_errno(errno);
        if (!result.ok()) ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
    lock_holder = UniqueFd();
    if (result.ok() && mode_ != Mode::InPlace) result = sync_directory(target_);
    return result;
}

void use_named_temporary_files_for_testing(bool named) { named_files_forced = named; }

}  // namespace quarn
