// file_permissions.hpp - who may reach a file: its owner, group, permission bits and POSIX access ACL, as one value
// read from a file, compared with another, and cut to what anyone but the owner had.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "error/error.hpp"

namespace quarn {

// The attribute that holds a file's access ACL, in the kernel's form: a version, then entries of a tag, permissions
// and an id, little-endian.
inline constexpr char kAccessAclAttribute[] = "system.posix_acl_access";

struct FileAccess {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;                 // permission bits, 07777 (under an ACL, the group's show its mask)
    std::optional<std::string> acl;  // the access ACL, where the file has one
    bool acls_kept = true;           // false where its file system answered that it keeps none
};

// The owner, group and permission bits that a status of a file shows, before its ACL is read.
FileAccess access_bits_of(const struct stat& st);

// Who may reach a file: `bits` (its owner, group and permission bits, as a look at it showed them) with its access ACL,
// read from `fd` itself (an O_PATH descriptor too) or, for a non-empty `name`, from what `name` holds in the folder
// `fd`, never through a link. Only ENODATA means "no ACL", and EOPNOTSUPP or ENOSYS "none kept here"; any other
// failure (EACCES from a security module, ESTALE from a server, EIO) is returned, about `path`, so that nobody is
// given a file whose access could not be read. `path` is also what is read where /proc shows no descriptors.
Result<FileAccess> read_access(FileAccess bits, int fd, const std::string& name, const std::string& path);

// The permissions (0 to 7) that everybody but the owner had at least: the owning group's, each named user's and named
// group's (each within the mask) and the others'.
unsigned least_given(const FileAccess& access);

// The same access with its group and others given `least_given` of it and no ACL: what a new file gives where the
// group or the ACL cannot be given, so that nobody reads it who could not read `access`'s file.
FileAccess cut_to_least_given(FileAccess access);

// Whether a file of access `file` lets nobody but its owner do more than `allowed` lets them (its owner and root
// aside): its group, named users and groups and others each get no more than in `allowed`, or none of them more
// than `least_given(allowed)`.
bool gives_no_more_than(const FileAccess& file, const FileAccess& allowed);

// `access` as a file made with the umask `umask` would have it: the umask takes its bits from the group's (the mask
// under an ACL) and the others'.
FileAccess narrowed_by_umask(FileAccess access, mode_t umask);

// `access` without execute permission for anyone, and with read and write for its owner.
FileAccess readable_and_writable_by_its_owner(FileAccess access);

// The ACL that says what the bits `mode` say: setting it leaves the file no ACL (any it inherited goes) and these bits.
std::string acl_of_bits(mode_t mode);

// The caller as the file system sees it: the calling thread's file-system uid, which the kernel compares with owners
// in every check of a file (the sticky rule, who may chown, chmod or set an ACL, who owns a new file). It is the
// effective uid unless the thread changed it alone, as a file server acting for each user does with setfsuid.
uid_t file_system_uid();

// Whether the caller may act on any file as its owner would (the effective CAP_FOWNER, which root holds unless it
// was taken away): the kernel's test for renaming over another user's file in a sticky folder.
bool may_act_as_any_files_owner();

// Whether the caller may read any file whatever its bits say: the effective CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH.
bool may_read_any_file();

// Whether the caller may give a file it made to another owner and still finish it: CAP_CHOWN for the chown, and
// CAP_FOWNER to set the bits and the ACL of a file it no longer owns, both effective (root holds them unless they
// were taken away; a thread whose file-system uid left 0 lost them).
bool may_give_files_away();

// Whether a file keeps its set-user-ID and set-group-ID bits at the caller's writes: the effective CAP_FSETID.
bool keeps_set_id_bits_when_writing();

// The process's umask, read where the kernel shows it (umask() would set it for every thread meanwhile); where it
// cannot be read, 077, which gives nobody else a bit.
mode_t process_umask();

}  // namespace quarn
