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
#include "platform/file_locks.hpp"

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
// that the whole name, with a suffix of `suffix_length` letters, stays within NAME_MAX.
std::string temporary_prefix(std::string name, std::size_t suffix_length = kSuffixLength) {
    constexpr std::string_view kPrefix = ".", kTag = ".quarn-";
    const std::size_t max_name = NAME_MAX - kPrefix.size() - kTag.size() - suffix_length;
    if (name.size() > max_name) name.resize(max_name);
    return std::string(kPrefix) + name + std::string(kTag);
}

// The name a save's file is renamed over its target from: the hidden prefix and the file's inode number in 16
// hex digits. While the file lives no other file in its directory has that number, so no other save ever makes
// this name, and a cleanup that removes an abandoned hidden file finds the one it may have left.
std::string staged_name(const std::string& target_name, ino_t inode) {
    constexpr std::size_t kDigits = 16;
    std::string digits(kDigits, '0');
    for (std::size_t i = kDigits; i-- > 0; inode >>= 4) digits[i] = "0123456789abcdef"[inode & 0xf];
    return temporary_prefix(target_name, kDigits) + digits;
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

std::atomic<FileLockCall> lock_call{&::flock};

int lock_file(int fd, int operation) { return lock_call.load(std::memory_order_relaxed)(fd, operation); }

// A new file holds an exclusive lock from before it has a name until its name is gone (renamed over the
// target or removed), so a hidden file whose lock can be had has no save left writing it, where every writer sees
// the lock (see file_locks.hpp; elsewhere cleanups keep what they find). Returns false only when another holds the
// lock: a cleanup that found the file free before it was locked (see begin). A file system whose locks fail leaves
// the file unlocked; cleanups fail to lock files there too and leave them. Should a cleanup still take a live
// save's file, that save finds it gone or another file under its name at the commit and fails: it renames only its
// own file (see rename_over_target).
bool lock_new_file(int fd) {
    while (lock_file(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
    return true;
}

// Whether `path` (relative to `dir_fd`) names the file (device, inode), not following a link.
bool names_file(int dir_fd, const char* path, dev_t device, ino_t inode) {
    struct stat named {};
    return ::fstatat(dir_fd, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
           named.st_ino == inode;
}
bool names_file(int dir_fd, const char* path, const struct stat& file) {
    return names_file(dir_fd, path, file.st_dev, file.st_ino);
}

// Removes the hidden file `name` of the directory `dir_fd` when its lock can be had: its save was killed
// between naming it and renaming it (and with it the name it was being renamed from, if any). The file must
// still be under that name once locked: a save that renamed it over its target meanwhile released the lock with
// the name already gone. Returns whether it was removed.
bool remove_if_abandoned(int dir_fd, const std::string& name, const std::string& target_name) {
    struct stat held {}, named {};
    // Only a regular file is opened (opening a device can act on it); the lock decides the rest.
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
    // For reading and writing where the file allows it: where flock is a POSIX write lock (NFS with its lock
    // service), only a descriptor open for writing gets it.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd;
    for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
        fd = UniqueFd(::openat(dir_fd, name.c_str(), access | kFlags));
        if (fd.valid() || errno != EACCES) break;
    }
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (lock_file(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // still being written
    if (!names_file(dir_fd, name.c_str(), held) || ::unlinkat(dir_fd, name.c_str(), 0) != 0) return false;
    // The lock is held until the descriptor closes, after the removals.
    const std::string staged = staged_name(target_name, held.st_ino);
    if (names_file(dir_fd, staged.c_str(), held)) (void)::unlinkat(dir_fd, staged.c_str(), 0);
    return true;
}

// Removes what saves of `target` killed between naming their new file and renaming it left beside it under
// the target's fixed hidden names (a name shortened to fit NAME_MAX is shared by targets whose names start
// alike, and their abandoned files go too). Best effort: what cannot be opened, locked or removed stays, and
// the save goes on. On a file system whose locks other writers may not see, a lock taken proves nothing and
// everything stays. Returns the fixed names it freed, one bit per name: the save takes none of them, so that
// should a live save's file have been taken for abandoned after all, no other file appears under its name.
unsigned remove_abandoned_temporaries(const std::string& target) {
    const auto [dir, name] = split_directory(target);
    const UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return 0;
    const std::string prefix = temporary_prefix(name);
    std::optional<bool> locks_tell;  // asked at the first hidden file found: most saves find none
    unsigned freed = 0;
    for (std::size_t attempt = 0; attempt < kFixedNames; ++attempt) {
        const std::string hidden = prefix + suffix_of_attempt(attempt);
        struct stat st {};
        if (::fstatat(dir_fd.get(), hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!locks_tell) locks_tell = flock_reaches_every_writer(dir_fd.get());
        if (!*locks_tell) return freed;
        if (remove_if_abandoned(dir_fd.get(), hidden, name)) freed |= 1u << attempt;
    }
    return freed;
}

// Tries names beside `target`, past the fixed names in `skipped`, until `make(name)` succeeds or fails for a
// reason other than a taken name.
template <class Make>
Result<std::string> with_unused_name(const std::string& target, unsigned skipped, Make make) {
    for (std::size_t attempt = 0; attempt < 100; ++attempt) {
        if (attempt < kFixedNames && (skipped >> attempt & 1u) != 0) continue;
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

FileReplacement::FileReplacement(UniqueFd fd, Mode mode, std::string target, std::string temp_path,
                                 const struct stat& file, unsigned freed_names)
    : fd_(std::move(fd)),
      mode_(mode),
      target_(std::move(target)),
      temp_path_(std::move(temp_path)),
      device_(file.st_dev),
      inode_(file.st_ino),
      freed_names_(freed_names) {}

Result<std::unique_ptr<FileReplacement>> FileReplacement::begin(const std::string& path, TargetLinks links) try {
    std::string target = path;
    if (links == TargetLinks::Follow) {
        QUARN_TRY(target, followed_target(path));
    }
    unsigned freed = 0;
    const auto make = [&](UniqueFd fd, Mode mode, std::string temp) -> Result<std::unique_ptr<FileReplacement>> {
        struct stat file {};
        if (::fstat(fd.get(), &file) != 0) return Error::io_errno(errno);
        return std::unique_ptr<FileReplacement>(
            new FileReplacement(std::move(fd), mode, target, std::move(temp), file, freed));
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
    freed = remove_abandoned_temporaries(target);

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
        struct stat created {};
        auto temp = with_unused_name(target, freed, [&](const std::string& name) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreatedFileMode);
            if (fd < 0) return false;
            // Between the creation and the lock, a cleanup may find the file free and remove it; it holds the
            // lock while it does. So a lock it holds is refused here, and one taken after it finds the file
            // unlinked: the name is given up to the cleanup and another one tried. A file locked while still
            // linked is this save's until its name is gone.
            if (lock_new_file(fd) && ::fstat(fd, &created) == 0 && created.st_nlink > 0) return true;
            ::close(fd);
            errno = EEXIST;  // as good as a name taken
            return false;
        });
        if (temp.ok()) {
            UniqueFd owned(fd);
            if (!chmod_as_old(owned.get())) {
                const int err = errno;
                if (names_file(AT_FDCWD, temp->c_str(), created)) ::unlink(temp->c_str());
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
    // An unnamed file vanishes with its descriptor; a named one is removed here, while the descriptor (closed
    // after this body) still holds its lock.
    remove_hidden_name();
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
    QUARN_TRY(temp_path_, with_unused_name(target_, freed_names_, [&](const std::string& name) {
        if (::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) return false;
        return ::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }));
    return {};
}

void FileReplacement::remove_hidden_name() {
    if (mode_ != Mode::Named || temp_path_.empty()) return;
    // Only while it is still this file: where locks do not reach every writer, another save may have taken the
    // name over.
    if (names_this_file(temp_path_)) ::unlink(temp_path_.c_str());
    temp_path_.clear();
}

Error FileReplacement::lost_file() const {
    return Error::io_message(IoErrorKind::Other,
                             format("{} was left as it was: the new file written beside it was removed or replaced "
                                    "by another process before it could take its place",
                                    target_));
}

// A hidden name is this save's only while cleanups see its lock. Where they do not (another machine's save on NFS
// with local locks), one can remove the file as abandoned and another save create its own under the freed name,
// and a rename of that name would put a half-written file in the target's place. So the file is linked to a name
// that only it can have (staged_name), checked to be there, and renamed from there; a file removed or replaced
// under its hidden name fails the save, which leaves the target as it was.
bool FileReplacement::names_this_file(const std::string& path) const {
    return names_file(AT_FDCWD, path.c_str(), device_, inode_);
}

Status FileReplacement::rename_over_target() {
    const auto [dir, name] = split_directory(target_);
    const std::string staged = dir + "/" + staged_name(name, inode_);
    if (::linkat(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, staged.c_str(), 0) != 0) {
        const int err = errno;
        if (err == ENOENT) return lost_file();
        if (err == EEXIST && names_this_file(staged)) {
            // Linked there already (a retried link whose first reply was lost, on NFS).
        } else if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
            // No hard links here (FAT, some FUSE file systems): a check just before the rename is all there is.
            if (!names_this_file(temp_path_)) return lost_file();
            if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return Error::io_errno(errno);
            return {};
        } else {
            return Error::io_errno(err);
        }
    }
    if (!names_this_file(staged)) {
        ::unlink(staged.c_str());  // its own link to the file that took its hidden name
        return lost_file();
    }
    if (::rename(staged.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        if (names_this_file(staged)) ::unlink(staged.c_str());
        return err == ENOENT ? lost_file() : Error::io_errno(err);
    }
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
    if (!result.ok()) {
        remove_hidden_name();  // the descriptor still holds the lock
        (void)fd_.close();
        return result;
    }
    result = fd_.close();
    if (mode_ == Mode::Named) {
        if (result.ok()) result = rename_over_target();
        remove_hidden_name();
    }
    lock_holder = UniqueFd();
    if (result.ok() && mode_ != Mode::InPlace) result = sync_directory(target_);
    return result;
}

void use_named_temporary_files_for_testing(bool named) { named_files_forced = named; }

void use_file_lock_call_for_testing(FileLockCall call) { lock_call = call != nullptr ? call : &::flock; }

}  // namespace quarn
