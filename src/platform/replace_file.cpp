// replace_file.cpp - new files written unnamed (or hidden) beside their target and renamed over it once on disk.
#include "platform/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error/format.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/entropy.hpp"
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

// A number unlikely to repeat in this process or another, for when the kernel gives no random bytes.
std::uint64_t mixed_number() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return x * 0x9E3779B97F4A7C15ull;  // spread the bits
}

// Six letters that make a temporary name unlikely to be taken; creation with O_EXCL settles clashes.
std::string unique_suffix() {
    std::uint64_t x = mixed_number();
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

// The name a save's file is renamed over its target from: the hidden prefix and 16 hex digits of a random
// number. 64 random bits make a name no other save, here or on another machine, ever draws while this one lives,
// so nothing but this save's own link from its descriptor ever stands there (see rename_over_target).
constexpr std::size_t kStagedDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string staged_name(const std::string& target_name) {
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t number = 0;
    if (read_os_entropy(bytes).ok()) {
        for (const std::uint8_t b : bytes) number = number << 8 | b;
    } else {
        number = mixed_number();
    }
    std::string digits(kStagedDigits, '0');
    for (std::size_t i = kStagedDigits; i-- > 0; number >>= 4) digits[i] = kHexDigits[number & 0xf];
    return temporary_prefix(target_name, kStagedDigits) + digits;
}

// A target's new files take the first free one of a few fixed hidden names, so that a save can find what killed
// saves of its target left by looking at those names alone: listing the directory instead would cost every save
// tens of milliseconds in a directory of 100,000 files. Only more saves of one target at once than there are
// fixed names go on to random names; the directory is listed for those, and for second names, only once an
// abandoned file under a fixed name shows that something was left (see remove_abandoned_temporaries).
constexpr std::size_t kFixedNames = 8;

// The suffix of a target's hidden name at this attempt: "000000" to "000007", then random.
std::string suffix_of_attempt(std::size_t attempt) {
    if (attempt >= kFixedNames) return unique_suffix();
    std::string out(kSuffixLength, '0');
    out.back() = static_cast<char>('0' + attempt);
    return out;
}

// Whether `text` is `length` characters, all of `letters`.
bool spelled_from(std::string_view text, std::size_t length, std::string_view letters) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [&](char c) { return letters.find(c) != std::string_view::npos; });
}

// Which of a target's hidden names a directory entry is, besides the fixed ones: a second name (16 hex
// digits, whatever number they spell) or a random hidden name.
enum class OtherHiddenName : std::uint8_t { None, Staged, Random };

OtherHiddenName other_hidden_name(std::string_view entry, std::string_view prefix, std::string_view staged_prefix) {
    if (entry.starts_with(staged_prefix) &&
        spelled_from(entry.substr(staged_prefix.size()), kStagedDigits, kHexDigits))
        return OtherHiddenName::Staged;
    if (!entry.starts_with(prefix)) return OtherHiddenName::None;
    const std::string_view suffix = entry.substr(prefix.size());
    if (!spelled_from(suffix, kSuffixLength, kSuffixLetters)) return OtherHiddenName::None;
    for (std::size_t attempt = 0; attempt < kFixedNames; ++attempt) {
        if (suffix == suffix_of_attempt(attempt)) return OtherHiddenName::None;
    }
    return OtherHiddenName::Random;
}

std::atomic<FileLockCall> lock_call{&::flock};

int lock_file(int fd, int operation) { return lock_call.load(std::memory_order_relaxed)(fd, operation); }

// A new file holds an exclusive lock from before it has a name until its names are gone (renamed over the
// target or removed), so a hidden file whose lock can be had has no save left writing it, where every writer sees
// the lock (see file_locks.hpp; elsewhere cleanups keep what they find). Returns false only when another holds the
// lock: a cleanup that found the file free before it was locked (see begin). A file system whose locks fail leaves
// the file unlocked; cleanups fail to lock files there too and leave them. Should a cleanup still take a live
// save's file, that save finds it gone at the commit and fails: it renames only its own file (see
// rename_over_target).
bool lock_new_file(int fd) {
    while (lock_file(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno != EWOULDBLOCK;
    }
    return true;
}

// Whether `name` (relative to `dir_fd`) names the file (device, inode), not following a link. Only ever asked of
// one name, never of two names of one file: some file systems (FUSE without `use_ino`, SMB without server inode
// numbers) give each name of a file its own number.
bool names_file(int dir_fd, const char* name, dev_t device, ino_t inode) {
    struct stat named {};
    return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
           named.st_ino == inode;
}

bool is_regular_file_at(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The hidden file `name` of the directory, opened and locked, when it is a regular file no save holds; else an
// invalid descriptor. `held` gets its status.
UniqueFd lock_if_unheld(int dir_fd, const std::string& name, struct stat& held) {
    // Only a regular file is opened (opening a device can act on it); the lock decides the rest.
    if (!is_regular_file_at(dir_fd, name.c_str())) return UniqueFd();
    // For reading and writing where the file allows it: where flock is a POSIX write lock (NFS with its lock
    // service), only a descriptor open for writing gets it.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd;
    for (const int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
        fd = UniqueFd(::openat(dir_fd, name.c_str(), access | kFlags));
        if (fd.valid() || errno != EACCES) break;
    }
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return UniqueFd();
    if (lock_file(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();  // still being written
    return fd;
}

// Removes the hidden name `name` of the directory when no save holds its file. The file must still be under
// that name once locked: a save that renamed it over its target meanwhile released the lock with the name
// already gone. The lock is held until after the removal. Returns whether it was removed.
bool remove_if_unheld(int dir_fd, const std::string& name) {
    struct stat held {};
    const UniqueFd fd = lock_if_unheld(dir_fd, name, held);
    return fd.valid() && names_file(dir_fd, name.c_str(), held.st_dev, held.st_ino) &&
           ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

// Removes, by a listing of the directory, the target's other hidden names that no save holds: second names
// first, whatever number they carry (a folder copied without its hard links, or an earlier release's cleanup
// killed midway, leaves them apart from their file), then random hidden names. Only called once an abandoned
// file under a fixed name showed that something was left; that one is removed last, so a cleanup killed here
// leaves it for the next save to find again.
void remove_other_unheld_names(int dir_fd, const std::string& target_name) {
    UniqueFd listing_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing_fd.valid()) return;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (listing == nullptr) return;
    (void)listing_fd.release();  // the listing owns it now
    const std::string prefix = temporary_prefix(target_name), staged_prefix = temporary_prefix(target_name, kStagedDigits);
    std::vector<std::string> staged, random;
    while (const dirent* entry = ::readdir(listing)) {
        switch (other_hidden_name(entry->d_name, prefix, staged_prefix)) {
            case OtherHiddenName::Staged: staged.emplace_back(entry->d_name); break;
            case OtherHiddenName::Random: random.emplace_back(entry->d_name); break;
            case OtherHiddenName::None: break;
        }
    }
    ::closedir(listing);
    for (const auto& name : staged) (void)remove_if_unheld(dir_fd, name);
    for (const auto& name : random) (void)remove_if_unheld(dir_fd, name);
}

// Removes what killed saves of the target left beside it (a name shortened to fit NAME_MAX is shared by targets
// whose names start alike, and their abandoned files go too). The fixed hidden names are looked at first; when one
// holds a file no save holds, the directory is listed for the other names, and the fixed ones are removed last.
// A save's names are made in the order hidden name, second name, and removed in the opposite order, so a second
// name never outlives its hidden name but through a copy or an earlier release. Best effort: what cannot be
// opened, locked or removed stays, and the save goes on. On a file system whose locks other writers may not see, a
// lock taken proves nothing and everything stays. Returns the fixed names it freed, one bit per name: the save
// takes none of them, so that should a live save's file have been taken for abandoned after all, no other file
// appears under its name.
unsigned remove_abandoned_temporaries(int dir_fd, const std::string& target_name) {
    const std::string prefix = temporary_prefix(target_name);
    std::optional<bool> locks_tell;  // asked at the first hidden file found: most saves find none
    bool found_abandoned = false;
    for (std::size_t attempt = 0; attempt < kFixedNames && !found_abandoned; ++attempt) {
        const std::string hidden = prefix + suffix_of_attempt(attempt);
        if (!is_regular_file_at(dir_fd, hidden.c_str())) continue;
        if (!locks_tell) locks_tell = flock_reaches_every_writer(dir_fd);
        if (!*locks_tell) return 0;
        struct stat held {};
        // Its lock is dropped again before the listing, which locks the file's other names.
        found_abandoned = lock_if_unheld(dir_fd, hidden, held).valid();
    }
    if (!found_abandoned) return 0;
    remove_other_unheld_names(dir_fd, target_name);
    unsigned freed = 0;
    for (std::size_t attempt = 0; attempt < kFixedNames; ++attempt) {
        if (remove_if_unheld(dir_fd, prefix + suffix_of_attempt(attempt))) freed |= 1u << attempt;
    }
    return freed;
}

// Tries the target's hidden names, past the fixed names in `skipped`, until `make(name)` succeeds or fails for a
// reason other than a taken name.
template <class Make>
Result<std::string> with_unused_name(const std::string& target_name, unsigned skipped, Make make) {
    const std::string prefix = temporary_prefix(target_name);
    for (std::size_t attempt = 0; attempt < 100; ++attempt) {
        if (attempt < kFixedNames && (skipped >> attempt & 1u) != 0) continue;
        std::string name = prefix + suffix_of_attempt(attempt);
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

// Links `name` (in `dir_fd`) to the open file `fd`: to the very file the descriptor holds, whatever any of its
// names holds meanwhile. Fails with ENOENT when the file has no name left (a named file removed by another
// process: the kernel gives a removed file no new name, unless it was made unnamed and never named).
int link_descriptor(int fd, int dir_fd, const char* name) {
    if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT || !proc_names_descriptors()) return -1;  // ENOENT also without the capability
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, fd_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// Errors of a hard link that mean the file system makes none (FAT, some FUSE file systems).
bool hard_links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Errors of an unnamed file that mean the file system or kernel has none (EISDIR: kernels before 3.11
// read the flag as O_DIRECTORY).
bool unnamed_files_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Errors of a new file that mean the directory takes none, while its files may still take writes.
bool directory_refuses_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A target that a save must not open: what is at a name other than a regular file, a link or a directory.
Error not_a_regular_file(const std::string& target, mode_t mode) {
    const char* what = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "not a regular file";
    return Error::io_message(IoErrorKind::InvalidInput,
                             format("{} is {}: saves write regular files only, and it is left as it is", target, what));
}

// The target written in place, for a directory that refused a new file with `refusal`. Opened without waiting
// (a pipe put at the name meanwhile is refused, never waited on). A file a live map of this process reads is not
// emptied (the caches' maps of it are dropped first), and the save is refused.
Result<UniqueFd> open_in_place(int dir_fd, const std::string& name, const std::string& target, TargetLinks links,
                               int refusal) {
    const int follow = links == TargetLinks::Replace ? O_NOFOLLOW : 0;
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow));
    if (!fd.valid()) {
        if (errno == ENXIO) return not_a_regular_file(target, S_IFIFO);  // a pipe without a reader
        return Error::io_errno(refusal != 0 && errno == ENOENT ? refusal : errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_a_regular_file(target, st.st_mode);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::io_errno(errno);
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
        if (errno == EINVAL || errno == EROFS) return {};  // a file that cannot be synced
        return Error::io_errno(errno);
    }
    return {};
}

// Makes the rename over `target` durable. The new file is in place by then, and the error says so. A
// directory this process may not read cannot be opened to be synced, which the save has to accept.
Status sync_directory(int dir_fd, const std::string& target) {
    const UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

FileReplacement::FileReplacement(UniqueFd dir, UniqueFd fd, Mode mode, std::string target, std::string target_name,
                                 OwnName hidden, unsigned freed_names)
    : dir_(std::move(dir)),
      fd_(std::move(fd)),
      mode_(mode),
      target_(std::move(target)),
      target_name_(std::move(target_name)),
      hidden_(std::move(hidden)),
      freed_names_(freed_names) {}

Result<std::unique_ptr<FileReplacement>> FileReplacement::begin(const std::string& path, TargetLinks links) {
    std::string target = path;
    if (links == TargetLinks::Follow) {
        Result<std::string> followed = followed_target(path);
        if (!followed.ok()) return naming_file(std::move(followed).error(), path);
        target = std::move(followed).value();
    }
    Result<std::unique_ptr<FileReplacement>> begun = open_beside(target, links);
    if (!begun.ok()) return naming_file(std::move(begun).error(), target);
    return begun;
}

Result<std::unique_ptr<FileReplacement>> FileReplacement::open_beside(const std::string& target,
                                                                      TargetLinks links) try {
    const auto split = split_directory(target);
    const std::string& dir_path = split.first;
    const std::string& name = split.second;
    if (name.empty() || name == "." || name == "..") return Error::io_errno(EISDIR);
    // Every name below is taken relative to the directory, so only the target's own path has to fit PATH_MAX.
    UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Error::io_errno_at(errno, dir_path);  // the folder is what failed
    unsigned freed = 0;
    const auto make = [&](UniqueFd fd, Mode mode, OwnName hidden) -> Result<std::unique_ptr<FileReplacement>> {
        return std::unique_ptr<FileReplacement>(new FileReplacement(std::move(dir), std::move(fd), mode, target,
                                                                    name, std::move(hidden), freed));
    };

    struct stat st {};
    std::optional<mode_t> old_mode;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) {
            // A file the caller may not write is not replaced behind its back.
            if (::faccessat(dir.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return Error::io_errno(errno);
            old_mode = st.st_mode & 07777;
        } else if (S_ISDIR(st.st_mode)) {
            return Error::io_errno(EISDIR);
        } else if (!S_ISLNK(st.st_mode)) {
            // A pipe would hold the save until a reader came, a device would take the bytes: neither is a file
            // the save can replace, and nothing is opened on it.
            return not_a_regular_file(target, st.st_mode);
        }
    } else if (errno != ENOENT) {
        return Error::io_errno(errno);
    }
    const auto chmod_as_old = [&](int fd) { return !old_mode || ::fchmod(fd, *old_mode) == 0; };
    freed = remove_abandoned_temporaries(dir.get(), name);

    int refusal = 0;
    if (can_name_unnamed_files()) {
        UniqueFd fd(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kCreatedFileMode));
        if (fd.valid()) {
            if (!chmod_as_old(fd.get())) return Error::io_errno(errno);
            (void)lock_new_file(fd.get());  // nothing else can open a file without a name
            return make(std::move(fd), Mode::Unnamed, OwnName{});
        }
        if (directory_refuses_files(errno)) refusal = errno;
        else if (!unnamed_files_unsupported(errno)) return Error::io_errno(errno);
    }
    if (refusal == 0) {
        int fd = -1;
        struct stat created {};
        auto temp = with_unused_name(name, freed, [&](const std::string& hidden) {
            fd = ::openat(dir.get(), hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kCreatedFileMode);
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
            OwnName hidden{std::move(temp).value(), created.st_dev, created.st_ino};
            if (!chmod_as_old(owned.get())) {
                const int err = errno;
                if (names_file(dir.get(), hidden.name.c_str(), hidden.device, hidden.inode))
                    (void)::unlinkat(dir.get(), hidden.name.c_str(), 0);
                return Error::io_errno(err);
            }
            return make(std::move(owned), Mode::Named, std::move(hidden));
        }
        const int err = temp.error().io().os_errno;
        if (!directory_refuses_files(err)) return std::move(temp).error();
        refusal = err;
    }
    if (!old_mode) return Error::io_errno(refusal);
    QUARN_TRY(UniqueFd fd, open_in_place(dir.get(), name, target, links, refusal));
    return make(std::move(fd), Mode::InPlace, OwnName{});
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("file replacement");
}

FileReplacement::~FileReplacement() {
    // An unnamed file vanishes with its descriptor; a named one is removed here, while the descriptor (closed
    // after this body) still holds its lock.
    remove_hidden_name();
}

Status FileReplacement::write(const std::uint8_t* data, std::size_t size) {
    Status wrote = write_all(fd_.get(), data, size);
    if (!wrote.ok()) return naming_file(std::move(wrote).error(), target_);  // ENOSPC, EDQUOT, EIO
    // Only a start: errors (a file system without it) surface, if they matter, at the sync.
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(written_), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
    written_ += size;
    return {};
}

Status FileReplacement::name_unnamed_file() {
    QUARN_TRY(std::string name, with_unused_name(target_name_, freed_names_, [&](const std::string& hidden) {
        return link_descriptor(fd_.get(), dir_.get(), hidden.c_str()) == 0;
    }));
    // What the name holds now, to remove it later only while it still does (where a file system gives each
    // name its own inode number, the descriptor's would never match it).
    struct stat named {};
    if (::fstatat(dir_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && ::fstat(fd_.get(), &named) != 0)
        return Error::io_errno(errno);
    hidden_ = OwnName{std::move(name), named.st_dev, named.st_ino};
    return {};
}

void FileReplacement::remove_hidden_name() {
    if (mode_ != Mode::Named || hidden_.name.empty()) return;
    // Only while it is still this file: where locks do not reach every writer, another save may have taken the
    // name over.
    if (names_file(dir_.get(), hidden_.name.c_str(), hidden_.device, hidden_.inode))
        (void)::unlinkat(dir_.get(), hidden_.name.c_str(), 0);
    hidden_.name.clear();
}

Error FileReplacement::lost_file() const {
    return Error::io_message(IoErrorKind::Other,
                             format("{} was left as it was: the new file written beside it was removed or replaced "
                                    "by another process before it could take its place",
                                    target_));
}

// A hidden name is this save's only while cleanups see its lock. Where they do not (another machine's save on NFS
// with local locks), one can remove the file as abandoned and another save create its own under the freed name,
// and a rename of that name would put a half-written file in the target's place. So the file is linked from its
// own descriptor, which holds this very file whatever any name holds, to a second name that no other save ever
// makes, and renamed from there: the rename moves this file or, should a cleanup have removed that name, fails.
// A file whose hidden name was removed has no name left to link from (see link_descriptor): the save fails and
// leaves the target as it was. No inode number is compared: file systems that give each name of a file its own
// number (FUSE without `use_ino`, SMB without server inode numbers) save like any other.
int FileReplacement::link_own_file(int fd, const std::string& staged) const {
    if (link_descriptor(fd, dir_.get(), staged.c_str()) == 0) return 0;
    if (errno != ENOENT || proc_names_descriptors()) return -1;
    // Neither /proc nor the capability: the file is linked from its hidden name and known by its number, all
    // there is to go by then.
    if (::linkat(dir_.get(), hidden_.name.c_str(), dir_.get(), staged.c_str(), 0) != 0) return -1;
    if (names_file(dir_.get(), staged.c_str(), hidden_.device, hidden_.inode)) return 0;
    (void)::unlinkat(dir_.get(), staged.c_str(), 0);
    errno = ENOENT;
    return -1;
}

Status FileReplacement::rename_over_target(int fd) {
    std::string staged;
    for (int attempt = 0;; ++attempt) {
        staged = staged_name(target_name_);
        if (link_own_file(fd, staged) == 0) break;
        const int err = errno;
        if (err == EEXIST) {
            // Linked there already: a retried link whose first reply was lost (NFS, where a name's number is its
            // file's). Anything else at the name was taken by chance or is a stray: another name is drawn.
            if (names_file(dir_.get(), staged.c_str(), hidden_.device, hidden_.inode)) break;
            if (attempt < 8) continue;
        }
        if (err == ENOENT) return lost_file();
        if (!hard_links_unsupported(err)) return Error::io_errno(err);
        // No hard links here: a check just before the rename is all there is.
        if (!names_file(dir_.get(), hidden_.name.c_str(), hidden_.device, hidden_.inode)) return lost_file();
        if (::renameat(dir_.get(), hidden_.name.c_str(), dir_.get(), target_name_.c_str()) != 0)
            return Error::io_errno(errno);
        hidden_.name.clear();  // renamed: no name left to remove
        return {};
    }
    if (::renameat(dir_.get(), staged.c_str(), dir_.get(), target_name_.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(dir_.get(), staged.c_str(), 0);  // its own name: no other save makes it
        return err == ENOENT ? lost_file() : Error::io_errno(err);
    }
    return {};
}

Status FileReplacement::commit() {
    Status committed = commit_unnamed_errors();
    if (!committed.ok()) return naming_file(std::move(committed).error(), target_);
    return committed;
}

Status FileReplacement::commit_unnamed_errors() {
    Status result = sync_file(fd_.get());
    if (result.ok() && mode_ == Mode::Unnamed) {
        // Named only now, whole and on disk; the name lives from here to the rename just below.
        result = name_unnamed_file();
        if (result.ok()) mode_ = Mode::Named;
    }
    // The lock lives as long as a descriptor of the file: a second one keeps it past the close (whose error
    // the save reports) until the hidden name is gone, and is the descriptor the file is linked from.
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
        if (result.ok()) result = rename_over_target(lock_holder.get());
        remove_hidden_name();
    }
    lock_holder = UniqueFd();
    if (result.ok() && mode_ != Mode::InPlace) result = sync_directory(dir_.get(), target_);
    return result;
}

void use_named_temporary_files_for_testing(bool named) { named_files_forced = named; }

void use_file_lock_call_for_testing(FileLockCall call) { lock_call = call != nullptr ? call : &::flock; }

}  // namespace quarn
