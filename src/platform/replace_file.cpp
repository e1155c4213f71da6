// replace_file.cpp - new files written unnamed (or hidden) beside their target and renamed over it once on disk.
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <utility>

#include "error/format.hpp"
#include "platform/file_permissions.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/hidden_names.hpp"
#include "platform/interruption.hpp"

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

// Whether a sticky folder others may write (/tmp), `dir`, lets this process act on what `owner` owns there as on its
// own: only what the caller or the folder's owner owns, so that nobody can plant a link or a file there that turns
// the caller's save into a write over another of the caller's files, or over another user's file. The kernel's rule
// for links (fs.protected_symlinks) and for opening files (fs.protected_regular), applied whatever those settings
// say, and to root too, as the kernel applies them: to the caller the file system sees.
bool shared_folder_lets(const struct stat& dir, uid_t owner) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    return (dir.st_mode & kShared) != kShared || owner == dir.st_uid || owner == file_system_uid();
}

// The file a path leads to through symbolic links in its last component, or the path itself when
// nothing (or a non-link) is there. A dangling link leads to the name it holds, which the save creates.
// A link the kernel would not follow for this process is refused with EACCES, as open() refuses it.
Result<std::string> followed_target(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        // The link is looked at and read through its folder's descriptor: the folder checked is the one it is read in.
        const auto [dir_path, name] = split_directory(path);
        const UniqueFd dir(open_file(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return path;  // what is wrong with the folder, the save reports
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return path;
            return Error::io_errno(errno);  // a link there would be replaced, not followed, were it taken for none
        }
        if (!S_ISLNK(st.st_mode)) return path;
        struct stat dir_st {};
        if (::fstat(dir.get(), &dir_st) != 0) return Error::io_errno(errno);
        if (!shared_folder_lets(dir_st, st.st_uid)) return Error::io_errno(EACCES);
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlinkat(dir.get(), name.c_str(), link.data(), link.size());
        if (n < 0) return Error::io_errno(errno);
        if (static_cast<std::size_t>(n) >= link.size()) return Error::io_errno(ENAMETOOLONG);  // changed meanwhile
        link.resize(static_cast<std::size_t>(n));
        // A relative link is read from the link's own folder, spelled as the path spells it ("" for a bare name).
        const auto slash = path.find_last_of('/');
        const bool from_here = link.empty() || link.front() == '/' || slash == std::string::npos;
        path = from_here ? std::move(link) : path.substr(0, slash + 1) + link;
    }
    return Error::io_errno(ELOOP);
}

std::atomic<bool> named_files_forced{false};

// Unnamed files get their name through /proc (linkat with AT_EMPTY_PATH needs a capability most processes lack);
// without /proc they could never be named, so named temporary files are used instead.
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

// Errors of a hard link that mean the file system makes none (FAT, some FUSE file systems). EROFS too, from a folder
// that has just taken this save's new file: FUSE file systems built on the common Python bindings refuse links so
// while they make files and rename them.
bool hard_links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EROFS; }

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

// The file systems of this machine's own disks and memory, whose names and attributes nobody else changes.
constexpr std::array<std::uint32_t, 7> kLocalFileSystems = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0x794C7630,  // overlayfs
};
constexpr std::uint32_t kNfs = 0x6969;

bool is_local(const std::optional<std::uint32_t>& type) {
    return type && std::find(kLocalFileSystems.begin(), kLocalFileSystems.end(), *type) != kLocalFileSystems.end();
}

// File systems whose link of an open file links the very file the descriptor holds, whatever its name holds
// meanwhile: the local ones and NFS, whose link names the file by its handle. FUSE and SMB servers link by name.
bool links_the_file_itself(const std::optional<std::uint32_t>& type) { return is_local(type) || type == kNfs; }

constexpr std::int64_t kNanosPerSecond = 1000000000;

std::int64_t nanoseconds_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

// What the file system says now of `name` (relative to `dir_fd`; the descriptor itself for an empty name), not what
// the kernel cached: a FUSE mount keeps a name's attributes for a while, and would show a file swapped in on the
// server with the attributes of the one it replaced. `may_be_cached` takes what the kernel keeps instead. Where statx
// is refused (a kernel before 4.11, a sandbox that filters it), what fstatat says has to do. -1 with errno set when
// the name cannot be looked at.
int status_of(int dir_fd, const char* name, struct statx& st, bool may_be_cached = false) {
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    const int sync = may_be_cached ? AT_STATX_SYNC_AS_STAT : AT_STATX_FORCE_SYNC;
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME;
    if (::statx(dir_fd, name, flags | sync, kWanted, &st) == 0) return 0;
    struct stat old {};
    if ((errno != ENOSYS && errno != EPERM) || ::fstatat(dir_fd, name, &old, flags) != 0) return -1;
    st.stx_mode = static_cast<std::uint16_t>(old.st_mode);
    st.stx_uid = old.st_uid;
    st.stx_gid = old.st_gid;
    st.stx_size = static_cast<std::uint64_t>(old.st_size);
    st.stx_mtime.tv_sec = old.st_mtim.tv_sec;
    st.stx_mtime.tv_nsec = static_cast<std::uint32_t>(old.st_mtim.tv_nsec);
    return 0;
}

// Whether a question about a name is answered yes: a look that failed is no yes.
bool surely(const Result<bool>& answer) { return answer.ok() && answer.value(); }

// How many times a save asks about the target's name (its status, then its ACL) before it believes the answer
// "gone": on a FUSE mount, another save's rename can leave the kernel's entry on a node the server moved aside, which
// answers so for a while.
constexpr int kTimesAsked = 8;

// Whether a failed call's error says the name is gone, or may only seem so (ESTALE: a stale entry).
bool answers_gone(int err) { return err == ENOENT || err == ESTALE; }

// The file a save replaces, as the first looks at its name show it.
struct OldFile {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

// The regular file at the target's name, which the caller must be allowed to write (a file the caller may not write
// is not replaced behind its back), or nothing when no file (or a link) is there. On a FUSE mount, a save renaming
// over the target has the server move aside the file the kernel looked up, while the name holds the new one: a look
// at it through the kernel's entry (the permission check, or one past the cache) can then answer ENOENT or ESTALE (or
// EACCES from a server answering access() for a missing file). So the first look may come from the cache, every later
// one asks the file system itself, and once a file was seen at the name, "gone" is looked at again rather than
// believed: the bits of the files seen there are the new file's whatever later looks say (no bit any of them lacked,
// should two saves' files be seen). An empty name is no old file on a local file system, and elsewhere once a look
// past the cache agrees; an NFS client looks a name it holds as absent up again only once the folder's attributes
// show a change, so those are asked for first.
Result<std::optional<OldFile>> writable_old_file(int dir_fd, FileSystemType& file_system, const std::string& name,
                                                 const std::string& target) {
    std::optional<OldFile> seen;
    int refusal = 0;
    for (int look = 0; look < kTimesAsked; ++look) {
        struct statx st {};
        if (status_of(dir_fd, name.c_str(), st, look == 0) != 0) {
            refusal = errno;
            if (refusal == ENOENT && !seen && (look > 0 || is_local(file_system.of(dir_fd)))) return seen;
            if (refusal == ENOENT && !seen) {
                struct statx folder {};
                (void)status_of(dir_fd, "", folder);  // whatever it says, the name is asked for next
            }
            if (answers_gone(refusal)) continue;
            return Error::io_errno(refusal);
        }
        const mode_t mode = st.stx_mode;
        if (S_ISDIR(mode)) return Error::io_errno(EISDIR);
        if (S_ISLNK(mode)) return seen;
        // A pipe would hold the save until a reader came, a device would take the bytes: neither is a file the save
        // can replace, and nothing is opened on it.
        if (!S_ISREG(mode)) return not_a_regular_file(target, mode);
        seen = OldFile{(seen ? seen->mode : 07777) & mode & 07777, seen ? seen->owner : st.stx_uid,
                       seen ? seen->group : st.stx_gid};
        if (::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS) == 0) return seen;
        refusal = errno;
        if (!answers_gone(refusal) && refusal != EACCES) return Error::io_errno(refusal);
    }
    // Seen, then gone at every look since: a name emptied meanwhile, which the new file takes with the bits it had.
    if (refusal == ENOENT) return seen;
    return Error::io_errno(refusal);
}

// Whether the save may put a new file at the name of `old`, in the folder `dir`: in a sticky folder others may write,
// a file owned by neither the caller nor the folder's owner is not replaced (see shared_folder_lets: root's save
// could neither give that user root's bytes nor keep them out of their own file). In any sticky folder, the kernel
// lets a caller rename only over its own files or in its own folder, unless it holds CAP_FOWNER; a folder it may not
// write (whose files are rewritten in place, renaming nothing) aside. Told before anything is written, rather than
// by the rename at the very end. The caller is the one the kernel checks: the file-system uid.
bool may_replace_in(int dir_fd, const struct stat& dir, const OldFile& old) {
    if (!shared_folder_lets(dir, old.owner)) return false;
    if ((dir.st_mode & S_ISVTX) == 0) return true;
    const uid_t caller = file_system_uid();
    if (old.owner == caller || dir.st_uid == caller) return true;
    return may_act_as_any_files_owner() || ::faccessat(dir_fd, ".", W_OK, AT_EACCESS) != 0;
}

// What the new file gets: with `made_from`, that access, less the umask's bits; else the old file's, with no set-id
// bit (the new file holds the caller's bytes, whoever saves) and with the caller as its owner unless it may give the
// old owner back and still set the bits and the ACL after (see may_give_files_away: root; one that may chown but not
// act as any file's owner would be refused those once the file is another's). Nothing for a new file of no source,
// which keeps what open() gives it. An old file whose access cannot be read fails the save; one gone before its ACL
// was read leaves its owner's bits alone to give (its ACL, which could have shut out anybody its bits let in, is
// unknown).
Result<std::optional<FileAccess>> access_of_new_file(int dir_fd, const std::string& name, const std::string& target,
                                                     const std::optional<OldFile>& old,
                                                     const std::optional<FileAccess>& made_from) {
    if (made_from) return std::optional<FileAccess>(narrowed_by_umask(*made_from, process_umask()));
    if (!old) return std::optional<FileAccess>();
    const uid_t caller = file_system_uid();
    const uid_t owner = old->owner == caller || may_give_files_away() ? old->owner : caller;
    const FileAccess bits{owner, old->group, old->mode & ~mode_t{S_ISUID | S_ISGID}, std::nullopt, true};
    // "Gone" is asked again, as at the looks: the name may hold another save's file by now, given the same access.
    Result<FileAccess> read = read_access(bits, dir_fd, name, target);
    const auto os_errno = [&read] { return read.error().kind() == ErrorKind::Io ? read.error().io().os_errno : 0; };
    for (int ask = 1; ask < kTimesAsked && !read.ok() && answers_gone(os_errno()); ++ask)
        read = read_access(bits, dir_fd, name, target);
    if (read.ok()) return std::optional<FileAccess>(std::move(read).value());
    if (os_errno() != ENOENT) return std::move(read).error();
    FileAccess gone = bits;
    gone.mode &= ~mode_t{077};
    return std::optional<FileAccess>(std::move(gone));
}

// Sets the access ACL `acl` on the file `fd`; -1 with errno set where it cannot.
int set_acl(int fd, const std::string& acl) {
    return asked_until_answered([&] { return ::fsetxattr(fd, kAccessAclAttribute, acl.data(), acl.size(), 0); });
}

// Whether a failure to set an ACL says that the file system keeps none: then the file inherited none either.
bool keeps_no_acls(int err) { return err == EOPNOTSUPP || err == ENOSYS; }

// Gives the file `fd` the bits `mode`, and no ACL: as an ACL of just those bits where the file system keeps ACLs
// (which takes any the file inherited from its folder's default ACL, as a change of bits would not), else as bits.
// Where that ACL cannot be set, the bits are `floor`, which holds any inherited entry within its group bits.
Status give_bits(int fd, mode_t mode, mode_t floor, bool acls_kept) {
    if (acls_kept) {
        if (set_acl(fd, acl_of_bits(mode)) == 0) {
            if ((mode & S_ISVTX) == 0) return {};
        } else if (!keeps_no_acls(errno)) {
            mode = floor;
        }
    }
    if (::fchmod(fd, mode) != 0) return Error::io_errno(errno);
    return {};
}

// Gives the new file, open as `fd` and made with its owner's bits alone, the access `to`: first its owner and group
// (one call, only where either differs), so who may read it through the group bits is settled before they are given,
// then its ACL or its bits (one call; a second only for a sticky bit beside an ACL). Where the group cannot be given
// (the caller is no member), or the ACL cannot be set, group and others get no more than everybody but the owner had.
Status give_access(int fd, const FileAccess& to) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return Error::io_errno(errno);
    constexpr auto kKept = static_cast<uid_t>(-1);
    const uid_t owner = to.owner == made.st_uid ? kKept : to.owner;
    const gid_t group = to.group == made.st_gid ? static_cast<gid_t>(kKept) : to.group;
    bool group_given = true;
    if ((owner != kKept || group != kKept) && ::fchown(fd, owner, group) != 0) {
        // An owner that cannot be given (root without the right on a share) leaves the caller the owner.
        group_given = group == kKept || (owner != kKept && ::fchown(fd, kKept, group) == 0);
    }
    const mode_t floor = cut_to_least_given(to).mode;
    if (!group_given) return give_bits(fd, floor, floor, to.acls_kept);
    if (!to.acl) return give_bits(fd, to.mode, floor, to.acls_kept);
    if (set_acl(fd, *to.acl) != 0) return give_bits(fd, floor, floor, /*acls_kept=*/false);
    // The ACL gave the read, write and execute bits; the sticky one is left to give.
    if ((to.mode & S_ISVTX) != 0 && ::fchmod(fd, to.mode) != 0) return Error::io_errno(errno);
    return {};
}

// Why a target is not rewritten in place, told before anything is written to it.
Error not_rewritten_in_place(const std::string& target, const char* why) {
    return Error::io(IoError::about_file(
        EACCES, format("cannot rewrite this file in place (its directory takes no new file): {}", why), target));
}

// The target written in place, for a directory that refused a new file with `refusal`. Opened without waiting
// (a pipe put at the name meanwhile is refused, never waited on). A file a live map of this process reads is not
// emptied (the caches' maps of it are dropped first), and the save is refused. A file made from another one leaves
// a file of another user (the caller's maps of it would be theirs to cut short) or one that gives anybody more than
// `made_from` as it is: narrowing it would close no descriptor opened before. Set-id bits go first, as from a new
// file; a file whose bits the caller may not clear, and the kernel would keep at the write, is left as it is.
Result<UniqueFd> open_in_place(int dir_fd, const std::string& name, const std::string& target, TargetLinks links,
                               int refusal, const std::optional<FileAccess>& made_from) {
    const int follow = links == TargetLinks::Replace ? O_NOFOLLOW : 0;
    UniqueFd fd(open_file_at(dir_fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow));
    if (!fd.valid()) {
        if (errno == ENXIO) return not_a_regular_file(target, S_IFIFO);  // a pipe without a reader
        return Error::io_errno(refusal != 0 && errno == ENOENT ? refusal : errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_a_regular_file(target, st.st_mode);
    const mode_t bits = st.st_mode & 07777;
    if (made_from) {
        if (st.st_uid != file_system_uid() && st.st_uid != 0)
            return not_rewritten_in_place(target, "another user owns it");
        QUARN_TRY(const FileAccess access, read_access(access_bits_of(st), fd.get(), "", target));
        if (!gives_no_more_than(access, *made_from))
            return not_rewritten_in_place(target, "it is more open than its new contents may be");
    }
    // Another user's file may not be changed so. The kernel clears the bits at the write instead, unless the caller
    // holds CAP_FSETID (root may without CAP_FOWNER); a set-group-ID bit without group execute (the old mark of
    // mandatory locks) it keeps at a write by a member of the file's group (on older kernels, by anyone). Bits that
    // would stay on the caller's bytes leave the file as it is.
    if ((bits & (S_ISUID | S_ISGID)) != 0 && ::fchmod(fd.get(), bits & ~mode_t{S_ISUID | S_ISGID}) != 0) {
        if (errno != EPERM) return Error::io_errno(errno);
        if (keeps_set_id_bits_when_writing() || (bits & (S_ISGID | S_IXGRP)) == S_ISGID)
            return not_rewritten_in_place(target, "its set-user-ID or set-group-ID bit cannot be cleared");
    }
    const int flags = file_control(fd.get(), F_GETFL);
    if (flags < 0 || file_control(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::io_errno(errno);
    QUARN_TRY(const bool emptied, MemoryMap::truncate_unless_mapped(fd.get()));
    if (!emptied)
        return Error::io_message(IoErrorKind::Other,
                                 format("cannot rewrite {} in place{}: an image or array loaded from it still maps it",
                                        target, refusal != 0 ? " (its directory takes no new file)" : ""));
    return fd;
}

Status sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (goes_on_after(errno)) continue;
        if (errno == EINVAL || errno == EROFS) return {};  // a file that cannot be synced
        return Error::io_errno(errno);
    }
    return {};
}

// A failure after the rename: the new file is in place by then, and the error says so, with the failed call's error
// number and the target.
Error replaced_but(const std::string& target, const char* failed, const Error& error) {
    const int err = error.kind() == ErrorKind::Io ? error.io().os_errno : 0;
    const std::string why = error.kind() == ErrorKind::Io ? error.io().text_before_file() : error.display();
    return Error::io(IoError::about_file(err, format("{} was replaced, but {}: {}", target, failed, why), target));
}

// The sync that makes a rename durable, in two steps around the new file's close: the folder is synced after it, so
// that a FUSE server has the file's release (and removes a name it kept for the open file) before the save returns.
// A folder this process may not read (a drop folder) cannot be opened to be synced: its file system is synced
// through the new file instead, which reaches the folder's entry too, before the close.
struct FolderSync {
    UniqueFd folder;
    Status synced;  // the failure to open the folder, or the sync through the file
};

FolderSync sync_folder_before_close(int dir_fd, int file_fd) {
    FolderSync sync{UniqueFd(open_file_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (sync.folder.valid()) return sync;
    if (errno != EACCES) {
        sync.synced = Error::io_errno(errno);
        return sync;
    }
    if (asked_until_answered([file_fd] { return ::syncfs(file_fd); }) != 0) sync.synced = Error::io_errno(errno);
    return sync;
}

Status sync_folder_after_close(FolderSync sync, const std::string& target) {
    if (sync.synced.ok() && sync.folder.valid()) sync.synced = sync_file(sync.folder.get());
    if (sync.synced.ok()) return {};
    // An interruption that ended the call (its stop, or a handler that raised, as Ctrl-C's) once the new file was in
    // place ends the sync alone: the save is done, and what the handler raised is what the caller sees as it returns.
    const Error& failed = sync.synced.error();
    if (failed.kind() == ErrorKind::Io && failed.io().os_errno == EINTR) return {};
    return replaced_but(target, "its directory could not be synced", sync.synced.error());
}

}  // namespace

FileReplacement::FileReplacement(UniqueFd dir, DirectoryKey directory, UniqueFd fd, Mode mode, std::string target,
                                 std::string target_name, OwnName hidden, unsigned freed_names,
                                 FileSystemType file_system)
    : dir_(std::move(dir)),
      directory_(directory),
      fd_(std::move(fd)),
      mode_(mode),
      target_(std::move(target)),
      target_name_(std::move(target_name)),
      hidden_(std::move(hidden)),
      freed_names_(freed_names),
      file_system_(file_system) {
    (void)::clock_gettime(CLOCK_REALTIME, &started_);  // before the first write: the lower bound of the mark
}

Result<std::unique_ptr<FileReplacement>> FileReplacement::begin(const std::string& path, TargetLinks links,
                                                                std::optional<FileAccess> made_from) {
    std::string target = path;
    if (links == TargetLinks::Follow) {
        Result<std::string> followed = followed_target(path);
        if (!followed.ok()) return naming_file(std::move(followed).error(), path);
        target = std::move(followed).value();
    }
    Result<std::unique_ptr<FileReplacement>> begun = open_beside(target, links, made_from);
    if (!begun.ok()) return naming_file(std::move(begun).error(), target);
    return begun;
}

Result<std::unique_ptr<FileReplacement>> FileReplacement::open_beside(const std::string& target, TargetLinks links,
                                                                      const std::optional<FileAccess>& made_from) try {
    const auto split = split_directory(target);
    const std::string& dir_path = split.first;
    const std::string& name = split.second;
    if (name.empty() || name == "." || name == "..") return Error::io_errno(EISDIR);
    // Every name below is taken relative to the directory, so only the target's own path has to fit PATH_MAX.
    UniqueFd dir(open_file(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat dir_st {};
    if (!dir.valid() || ::fstat(dir.get(), &dir_st) != 0) return Error::io_errno_at(errno, dir_path);  // the folder
    const DirectoryKey directory{dir_st.st_dev, dir_st.st_ino};
    unsigned freed = 0;
    FileSystemType file_system;
    const auto make = [&](UniqueFd fd, Mode mode, OwnName hidden) -> Result<std::unique_ptr<FileReplacement>> {
        return std::unique_ptr<FileReplacement>(new FileReplacement(
            std::move(dir), directory, std::move(fd), mode, target, name, std::move(hidden), freed, file_system));
    };

    QUARN_TRY(const std::optional<OldFile> old, writable_old_file(dir.get(), file_system, name, target));
    if (old && !may_replace_in(dir.get(), dir_st, *old)) return Error::io_errno(EACCES);
    QUARN_TRY(const std::optional<FileAccess> access, access_of_new_file(dir.get(), name, target, old, made_from));
    // A file given on is made with its owner's bits alone (another user's open of a named file before its group is
    // settled would keep reading all the save writes), then given the rest.
    const mode_t created_mode = access ? access->mode & S_IRWXU & kCreatedFileMode : kCreatedFileMode;
    const auto give = [&](int fd) { return access ? give_access(fd, *access) : Status{}; };
    freed = remove_abandoned_temporaries(dir.get(), directory, name);

    int refusal = 0;
    if (can_name_unnamed_files()) {
        UniqueFd fd(open_file_at(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, created_mode));
        if (fd.valid()) {
            QUARN_TRY_STATUS(give(fd.get()));
            (void)lock_new_file(fd.get());  // nothing else can open a file without a name
            return make(std::move(fd), Mode::Unnamed, OwnName{});
        }
        if (directory_refuses_files(errno)) refusal = errno;
        else if (!unnamed_files_unsupported(errno)) return Error::io_errno(errno);
    }
    if (refusal == 0) {
        int fd = -1;
        struct stat created {};
        auto temp = with_unused_name(directory, name, freed, [&](const std::string& hidden) {
            fd = open_file_at(dir.get(), hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          created_mode);
            if (fd < 0) return false;
            // Between the creation and the lock, a cleanup of another process may find the file free and remove it;
            // it holds the lock while it does. So a lock it holds is refused here, and one taken after it finds the
            // file unlinked: the name is given up to the cleanup and another one tried. A file locked while still
            // linked is this save's until its name is gone; one that cannot be looked at is removed again, and the
            // save fails with what the look said.
            if (!lock_new_file(fd)) {
                ::close(fd);
                errno = EEXIST;  // as good as a name taken
                return false;
            }
            if (::fstat(fd, &created) != 0) {
                const int err = errno;
                (void)::unlinkat(dir.get(), hidden.c_str(), 0);  // made with O_EXCL and locked: this save's
                ::close(fd);
                errno = err;
                return false;
            }
            if (created.st_nlink > 0) return true;
            ::close(fd);
            errno = EEXIST;
            return false;
        });
        if (temp.ok()) {
            UniqueFd owned(fd);
            OwnName hidden{std::move(temp).value(), created.st_dev, created.st_ino};
            if (Status given = give(owned.get()); !given.ok()) {
                // Where the look fails, the file stays under its fixed name for the next save's cleanup.
                if (surely(names_file(dir.get(), hidden.held.name().c_str(), hidden.device, hidden.inode)))
                    (void)::unlinkat(dir.get(), hidden.held.name().c_str(), 0);
                return std::move(given).error();
            }
            return make(std::move(owned), Mode::Named, std::move(hidden));
        }
        const int err = temp.error().io().os_errno;
        if (!directory_refuses_files(err)) return std::move(temp).error();
        refusal = err;
    }
    if (!old) return Error::io_errno(refusal);
    QUARN_TRY(UniqueFd fd, open_in_place(dir.get(), name, target, links, refusal, made_from));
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
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(written_), static_cast<off64_t>(size),
                            SYNC_FILE_RANGE_WRITE);
    written_ += size;
    return {};
}

Status FileReplacement::name_unnamed_file() {
    QUARN_TRY(HeldName name, with_unused_name(directory_, target_name_, freed_names_, [&](const std::string& hidden) {
        return link_descriptor(fd_.get(), dir_.get(), hidden.c_str()) == 0;
    }));
    // What the name holds now, to remove it later only while it still does (where a file system gives each
    // name its own inode number, the descriptor's would never match it).
    struct stat named {};
    if (::fstatat(dir_.get(), name.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && ::fstat(fd_.get(), &named) != 0)
        return Error::io_errno(errno);
    hidden_ = OwnName{std::move(name), named.st_dev, named.st_ino};
    return {};
}

void FileReplacement::mark_own_file(int fd) {
    timespec now {};
    struct statx marked {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    // A moment drawn at random within the save: no other file's time, never earlier than the save (a file written
    // before it must not look newer) and never later than the clock (nor may one written after it).
    const std::int64_t start = nanoseconds_of(started_), end = nanoseconds_of(now);
    const std::int64_t mark =
        end > start ? start + static_cast<std::int64_t>(mixed_number() % static_cast<std::uint64_t>(end - start + 1))
                    : end;
    const timespec times[2] = {{0, UTIME_OMIT}, {mark / kNanosPerSecond, mark % kNanosPerSecond}};
    if (::futimens(fd, times) != 0 || status_of(fd, "", marked) != 0) return;
    mark_ = marked.stx_mtime;
}

Result<bool> FileReplacement::holds_own_file(const char* name) const {
    struct statx st {};
    if (status_of(dir_.get(), name, st) != 0) {
        if (errno == ENOENT) return false;
        return Error::io_errno(errno);  // the look failed: nothing is known of the name
    }
    if (!S_ISREG(st.stx_mode)) return false;
    if (!renaming_) return true;
    return st.stx_size == written_ &&
           (!mark_ || (st.stx_mtime.tv_sec == mark_->tv_sec && st.stx_mtime.tv_nsec == mark_->tv_nsec));
}

void FileReplacement::remove_second_name(const char* name) {
    if (::unlinkat(dir_.get(), name, 0) != 0 && errno != ENOENT) keep_hidden_name_ = true;
}

void FileReplacement::remove_hidden_name() {
    if (mode_ != Mode::Named || !hidden_.held.held()) return;
    if (keep_hidden_name_) {  // left for the next save's cleanup, which takes the second name with it
        hidden_.held.release();
        return;
    }
    // Only while it is still this file: where locks do not reach every writer, another save may have taken the
    // name over (before the rename, its number is all there is to go by: a write cut short leaves the size unknown).
    const char* name = hidden_.held.name().c_str();
    if (surely(names_file(dir_.get(), name, hidden_.device, hidden_.inode)) && surely(holds_own_file(name)))
        (void)::unlinkat(dir_.get(), name, 0);
    hidden_.held.release();
}

Error FileReplacement::lost_file() const {
    return Error::io_message(IoErrorKind::Other,
                             format("{} was left as it was: the new file written beside it was removed or replaced "
                                    "by another process before it could take its place",
                                    target_));
}

Result<int> FileReplacement::link_own_file(int fd, const std::string& staged) const {
    if (link_descriptor(fd, dir_.get(), staged.c_str()) == 0) return 0;
    if (errno != ENOENT || proc_names_descriptors()) return errno;
    // Neither /proc nor the capability: the file is linked from its hidden name and known by its number, all
    // there is to go by then.
    const char* hidden = hidden_.held.name().c_str();
    if (::linkat(dir_.get(), hidden, dir_.get(), staged.c_str(), 0) != 0) return errno;
    const Result<bool> named = names_file(dir_.get(), staged.c_str(), hidden_.device, hidden_.inode);
    if (surely(named)) return 0;
    (void)::unlinkat(dir_.get(), staged.c_str(), 0);  // its own name: no other save makes it
    if (!named.ok()) return named.error();
    return ENOENT;
}

// A hidden name is this save's only while cleanups see its lock; where they do not (other machines' saves under locks
// kept per machine, a save made on a FUSE server itself), another save may have taken the name over. So the save
// renames from a second name that no other save makes, linked from its own descriptor: the kernel links the very file
// the descriptor holds and gives a removed file no new name. A server that links by name can link another file,
// which the check before the rename tells by its size and the mark. No save rests on inode numbers matching across
// names (FUSE without `use_ino` and SMB without server inode numbers give each name its own).
Status FileReplacement::rename_over_target(int fd) {
    renaming_ = true;
    if (!links_the_file_itself(file_system_.of(dir_.get()))) mark_own_file(fd);
    HeldName staged;
    for (int attempt = 0;; ++attempt) {
        staged = HeldName::take(directory_, staged_name(target_name_));
        if (!staged.held()) {  // drawn by another save of this process: as unlikely as any repeat
            if (attempt < 8) continue;
            return Error::io_errno(EEXIST);
        }
        QUARN_TRY(const int err, link_own_file(fd, staged.name()));
        if (err == 0) break;
        if (err == EEXIST) {
            // Linked there already: a retried link whose first reply was lost (NFS, where a name's number is its
            // file's). Anything else at the name was taken by chance or is a stray: another name is drawn.
            QUARN_TRY(const bool linked, names_file(dir_.get(), staged.name().c_str(), hidden_.device, hidden_.inode));
            if (linked) break;
            if (attempt < 8) continue;
        }
        if (err == ENOENT) return lost_file();
        if (!hard_links_refused(err)) return Error::io_errno(err);
        // No hard links here: a look just before the rename is all there is.
        const char* hidden = hidden_.held.name().c_str();
        QUARN_TRY(const bool named, names_file(dir_.get(), hidden, hidden_.device, hidden_.inode));
        if (!named) return lost_file();
        QUARN_TRY(const bool own, holds_own_file(hidden));
        if (!own) return lost_file();
        if (!call_goes_on()) return Error::io_errno(EINTR);  // the hidden name goes with the save
        if (::renameat(dir_.get(), hidden, dir_.get(), target_name_.c_str()) != 0) return Error::io_errno(errno);
        hidden_.held.release();  // renamed: no name left to remove
        return {};
    }
    const char* name = staged.name().c_str();
    const Result<bool> own = holds_own_file(name);
    if (!surely(own)) {
        remove_second_name(name);  // its own name: no other save makes it
        return own.ok() ? lost_file() : own.error();
    }
    // The last moment a stop or a handler that raised (Ctrl-C) may end the save: the old file stays.
    if (!call_goes_on()) {
        remove_second_name(name);
        return Error::io_errno(EINTR);
    }
    if (::renameat(dir_.get(), name, dir_.get(), target_name_.c_str()) != 0) {
        const int err = errno;
        remove_second_name(name);
        return err == ENOENT ? lost_file() : Error::io_errno(err);
    }
    return {};
}

Status FileReplacement::commit() try {
    Status committed = commit_unnamed_errors();
    if (!committed.ok()) return naming_file(std::move(committed).error(), target_);
    return committed;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("file replacement");
}

Status FileReplacement::commit_unnamed_errors() {
    Status result = sync_file(fd_.get());
    if (result.ok() && mode_ == Mode::Unnamed) {
        // Named only now, whole and on disk; the name lives from here to the rename just below.
        result = name_unnamed_file();
        if (result.ok()) mode_ = Mode::Named;
    }
    // No descriptor of the file is closed before its names are gone: where flock is a POSIX lock the process owns
    // (NFS), closing any descriptor drops it, and another process's cleanup could remove the named file before the
    // rename. A close that fails after the rename (a FUSE server's flush) is reported with the new file in place.
    if (result.ok() && mode_ == Mode::Named) result = rename_over_target(fd_.get());
    remove_hidden_name();  // while the descriptor still holds the lock
    const bool renamed = result.ok() && mode_ != Mode::InPlace;
    FolderSync sync;
    if (renamed) sync = sync_folder_before_close(dir_.get(), fd_.get());
    Status closed = fd_.close();
    if (!result.ok()) return result;
    if (mode_ == Mode::InPlace) return closed;
    Status synced = sync_folder_after_close(std::move(sync), target_);
    if (!closed.ok()) return replaced_but(target_, "closing the new file failed", closed.error());
    return synced;
}

std::optional<std::uint32_t> FileSystemType::of(int fd) {
    if (!asked_) {
        struct statfs fs {};
        if (::fstatfs(fd, &fs) == 0) type_ = static_cast<std::uint32_t>(fs.f_type);
        asked_ = true;
    }
    return type_;
}

void use_named_temporary_files_for_testing(bool named) { named_files_forced = named; }

}  // namespace quarn
