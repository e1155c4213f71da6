// file_permissions.cpp - a file's access read and compared; ACLs in the kernel's form, entries in its order (owner,
// named users, owning group, named groups, mask, others), which changing permissions in place keeps.
#include "platform/file_permissions.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "error/format.hpp"
#include "platform/byte_order.hpp"
#include "platform/file_descriptor.hpp"

namespace quarn {

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;  // the id of an entry of no one user or group

enum Tag : std::uint16_t {
    kOwner = 0x01,
    kNamedUser = 0x02,
    kOwningGroup = 0x04,
    kNamedGroup = 0x08,
    kMask = 0x10,
    kOthers = 0x20,
};

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = kNoId;
};

std::vector<AclEntry> entries_of(const std::string& acl) {
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeaderSize; at + kEntrySize <= acl.size(); at += kEntrySize) {
        const auto* entry = reinterpret_cast<const std::uint8_t*>(acl.data() + at);
        entries.push_back(AclEntry{load<std::uint16_t>(entry, ByteOrder::Little),
                                   static_cast<std::uint16_t>(load<std::uint16_t>(entry + 2, ByteOrder::Little) & 07u),
                                   load<std::uint32_t>(entry + 4, ByteOrder::Little)});
    }
    return entries;
}

std::string acl_of(const std::vector<AclEntry>& entries) {
    std::string acl(kHeaderSize + entries.size() * kEntrySize, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(acl.data());
    store<std::uint32_t>(out, kAclVersion, ByteOrder::Little);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* entry = out + kHeaderSize + i * kEntrySize;
        store<std::uint16_t>(entry, entries[i].tag, ByteOrder::Little);
        store<std::uint16_t>(entry + 2, entries[i].permissions, ByteOrder::Little);
        store<std::uint32_t>(entry + 4, entries[i].id, ByteOrder::Little);
    }
    return acl;
}

// What each party but the owner gets: the owning group (by its id), named users and groups, within the mask, and
// others; under no ACL, the group's and the others' bits.
std::vector<AclEntry> parties_but_the_owner(const FileAccess& access) {
    if (!access.acl) {
        return {AclEntry{kOwningGroup, static_cast<std::uint16_t>((access.mode >> 3) & 07u), access.group},
                AclEntry{kOthers, static_cast<std::uint16_t>(access.mode & 07u), kNoId}};
    }
    const std::vector<AclEntry> entries = entries_of(*access.acl);
    unsigned mask = 07;
    for (const AclEntry& e : entries)
        if (e.tag == kMask) mask = e.permissions;
    std::vector<AclEntry> parties;
    for (AclEntry e : entries) {
        if (e.tag == kOwner || e.tag == kMask) continue;
        if (e.tag != kOthers) e.permissions = static_cast<std::uint16_t>(e.permissions & mask);
        if (e.tag == kOwningGroup) e.id = access.group;
        parties.push_back(e);
    }
    return parties;
}

// Changes each entry's permissions by `change`, and the bits to match.
FileAccess with_each_entry(FileAccess access, const std::function<unsigned(std::uint16_t tag, unsigned)>& change) {
    const auto bits = [&](std::uint16_t tag, int shift) {
        return static_cast<mode_t>(change(tag, (access.mode >> shift) & 07u) << shift);
    };
    bool masked = false;
    if (access.acl) {
        std::vector<AclEntry> entries = entries_of(*access.acl);
        for (AclEntry& e : entries) {
            e.permissions = static_cast<std::uint16_t>(change(e.tag, e.permissions) & 07u);
            masked = masked || e.tag == kMask;
        }
        access.acl = acl_of(entries);
    }
    // The mode's group bits show the mask, or the owning group's entry where there is none.
    access.mode = (access.mode & ~mode_t{0777}) | bits(kOwner, 6) | bits(masked ? kMask : kOwningGroup, 3) |
                  bits(kOthers, 0);
    return access;
}

// What a file's access ACL attribute holds, `read(buffer, size)` reading it, asked again for a larger buffer while it
// grows and where a signal interrupts it; `acls_kept` is cleared where the file system keeps none. A read that never
// gets through fails with the last read's own error.
Result<std::optional<std::string>> read_acl(const std::function<ssize_t(void*, std::size_t)>& read, bool& acls_kept) {
    std::string acl(kHeaderSize + 16 * kEntrySize, '\0');  // room for most
    int last_error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = read(acl.data(), acl.size());
        if (n >= 0) {
            if (static_cast<std::size_t>(n) < kHeaderSize) return std::optional<std::string>();
            acl.resize(static_cast<std::size_t>(n));
            return std::optional<std::string>(std::move(acl));
        }
        last_error = errno;
        if (goes_on_after(errno)) continue;
        if (errno == ERANGE) {  // grown since it was sized
            const ssize_t size = read(nullptr, 0);
            if (size >= 0) acl.assign(static_cast<std::size_t>(size), '\0');
            continue;
        }
        if (errno == ENODATA) return std::optional<std::string>();
        // No ACLs here (a FUSE server without extended attributes answers ENOSYS).
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            acls_kept = false;
            return std::optional<std::string>();
        }
        return Error::io_errno(errno);
    }
    return Error::io_errno(last_error);
}

}  // namespace

FileAccess access_bits_of(const struct stat& st) {
    return FileAccess{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), std::nullopt, true};
}

Result<FileAccess> read_access(FileAccess bits, int fd, const std::string& name, const std::string& path) {
    std::function<ssize_t(void*, std::size_t)> read;
    std::string at;  // the name the attribute is read by, where it is not read from the descriptor
    if (name.empty()) {
        const int flags = file_control(fd, F_GETFL);
        if (flags < 0) return Error::io_errno_at(errno, path);
        // An O_PATH descriptor reads no attribute: it is asked through the file /proc names for it.
        if ((flags & O_PATH) == 0) {
            read = [fd](void* buffer, std::size_t size) { return ::fgetxattr(fd, kAccessAclAttribute, buffer, size); };
        } else {
            at = proc_names_descriptors() ? format("/proc/self/fd/{}", fd) : path;
            read = [&at](void* buffer, std::size_t size) {
                return ::getxattr(at.c_str(), kAccessAclAttribute, buffer, size);
            };
        }
    } else {
        at = proc_names_descriptors() ? format("/proc/self/fd/{}/{}", fd, name) : path;
        read = [&at](void* buffer, std::size_t size) {
            return ::lgetxattr(at.c_str(), kAccessAclAttribute, buffer, size);
        };
    }
    bits.acls_kept = true;
    Result<std::optional<std::string>> acl = read_acl(read, bits.acls_kept);
    if (!acl.ok()) return naming_file(std::move(acl).error(), path);
    bits.acl = std::move(acl).value();
    return bits;
}

unsigned least_given(const FileAccess& access) {
    unsigned least = 07;
    for (const AclEntry& party : parties_but_the_owner(access)) least &= party.permissions;
    return least;
}

FileAccess cut_to_least_given(FileAccess access) {
    const auto least = static_cast<mode_t>(least_given(access));
    access.mode = (access.mode & ~mode_t{077}) | (least << 3) | least;
    access.acl.reset();
    return access;
}

bool gives_no_more_than(const FileAccess& file, const FileAccess& allowed) {
    const std::vector<AclEntry> given = parties_but_the_owner(file);
    const unsigned least = least_given(allowed);
    if (std::all_of(given.begin(), given.end(), [&](const AclEntry& e) { return (e.permissions & ~least) == 0; }))
        return true;
    // Otherwise only where everybody falls in the same party in both, each getting no more in `file`.
    const std::vector<AclEntry> parties = parties_but_the_owner(allowed);
    const auto same_party = [](const AclEntry& a, const AclEntry& b) { return a.tag == b.tag && a.id == b.id; };
    return given.size() == parties.size() &&
           std::all_of(given.begin(), given.end(), [&](const AclEntry& e) {
               const auto match = std::find_if(parties.begin(), parties.end(),
                                               [&](const AclEntry& p) { return same_party(e, p); });
               return match != parties.end() && (e.permissions & ~match->permissions) == 0;
           });
}

FileAccess narrowed_by_umask(FileAccess access, mode_t umask) {
    return with_each_entry(std::move(access), [umask](std::uint16_t tag, unsigned permissions) {
        switch (tag) {
            case kOwner: return permissions & ~(umask >> 6);
            case kOthers: return permissions & ~umask;
            case kNamedUser:
            case kNamedGroup: return permissions;  // the mask, which the umask narrows, bounds them
            default: return permissions & ~(umask >> 3);  // the mask, or the owning group where there is none
        }
    });
}

FileAccess readable_and_writable_by_its_owner(FileAccess access) {
    access = with_each_entry(std::move(access), [](std::uint16_t tag, unsigned permissions) {
        return tag == kOwner ? 06u : permissions & 06u;
    });
    access.mode &= 0777;  // no set-id or sticky bit
    return access;
}

std::string acl_of_bits(mode_t mode) {
    return acl_of({AclEntry{kOwner, static_cast<std::uint16_t>((mode >> 6) & 07u), kNoId},
                   AclEntry{kOwningGroup, static_cast<std::uint16_t>((mode >> 3) & 07u), kNoId},
                   AclEntry{kOthers, static_cast<std::uint16_t>(mode & 07u), kNoId}});
}

mode_t process_umask() {
    constexpr mode_t kUnknown = 077;
    std::array<char, 8192> text{};
    if (!read_kernel_text("/proc/self/status", text.data(), text.size())) return kUnknown;
    const char* line = std::strstr(text.data(), "\nUmask:");
    if (line == nullptr) return kUnknown;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    return end == line + 7 ? kUnknown : static_cast<mode_t>(mask & 0777);
}

namespace {

// Whether the calling thread's effective set holds every capability of `wanted`, as the kernel checks it (glibc has
// no wrapper; libcap is not worth a dependency for one word). Where the set cannot be read, whether the caller is
// root to the file system.
bool holds_effective(std::initializer_list<int> wanted) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
    if (::syscall(SYS_capget, &header, sets.data()) != 0) return file_system_uid() == 0;
    return std::all_of(wanted.begin(), wanted.end(), [&](int capability) {
        return (sets[static_cast<std::size_t>(capability / 32)].effective >> (capability % 32) & 1u) != 0;
    });
}

}  // namespace

uid_t file_system_uid() {
    // setfsuid is per thread, so the thread that saves asks. An invalid id (-1) changes nothing, and the call returns
    // the id it had: one system call that allocates nothing, where /proc/thread-self/status would cost an open, a read
    // and a close, and /proc may not be mounted. -1 comes back only where the call itself was refused (a sandbox's
    // filter), and the effective uid is the best answer left.
    const int fsuid = ::setfsuid(static_cast<uid_t>(-1));
    return fsuid == -1 ? ::geteuid() : static_cast<uid_t>(fsuid);
}

bool may_act_as_any_files_owner() { return holds_effective({CAP_FOWNER}); }

bool may_read_any_file() { return holds_effective({CAP_DAC_READ_SEARCH}) || holds_effective({CAP_DAC_OVERRIDE}); }

bool may_give_files_away() { return holds_effective({CAP_CHOWN, CAP_FOWNER}); }

bool keeps_set_id_bits_when_writing() { return holds_effective({CAP_FSETID}); }

}  // namespace quarn
