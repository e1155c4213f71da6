// access_acl.cpp - the kernel's ACL attribute: a version, then entries of a tag, permissions and an id, little-endian.
#include "platform/access_acl.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/byte_order.hpp"

namespace quarn {

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
constexpr std::uint16_t kOwningGroup = 0x04;
constexpr std::uint16_t kMask = 0x10;

// Where the entry of `tag` keeps its permissions, or nothing.
std::optional<std::size_t> entry_permissions_at(const std::string& acl, std::uint16_t tag) {
    for (std::size_t at = kHeaderSize; at + kEntrySize <= acl.size(); at += kEntrySize) {
        const auto* entry = reinterpret_cast<const std::uint8_t*>(acl.data() + at);
        if (load<std::uint16_t>(entry, ByteOrder::Little) == tag) return at + 2;
    }
    return std::nullopt;
}

unsigned permissions_of(const std::string& acl, std::uint16_t tag, unsigned absent) {
    const auto at = entry_permissions_at(acl, tag);
    if (!at) return absent;
    return load<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(acl.data() + *at), ByteOrder::Little) & 07u;
}

}  // namespace

Result<std::optional<std::string>> access_acl_at(const std::string& path, bool follow_link) {
    const auto get = follow_link ? ::getxattr : ::lgetxattr;
    std::string acl(kHeaderSize + 16 * kEntrySize, '\0');  // room for most; asked again for a larger one
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = get(path.c_str(), kAccessAclAttribute, acl.data(), acl.size());
        if (n >= 0) {
            if (static_cast<std::size_t>(n) < kHeaderSize) return std::optional<std::string>();
            acl.resize(static_cast<std::size_t>(n));
            return std::optional<std::string>(std::move(acl));
        }
        if (errno == ERANGE) {  // grown since it was sized
            const ssize_t size = get(path.c_str(), kAccessAclAttribute, nullptr, 0);
            if (size < 0) continue;
            acl.assign(static_cast<std::size_t>(size), '\0');
            continue;
        }
        if (errno == EIO || errno == ENOMEM) return Error::io_errno(errno);
        return std::optional<std::string>();  // none (ENODATA), none kept here (ENOTSUP), or gone meanwhile
    }
    return Error::io_errno(ERANGE);
}

unsigned owning_group_permissions(const std::string& acl) {
    return permissions_of(acl, kOwningGroup, 0) & permissions_of(acl, kMask, 07);
}

std::string with_owning_group_permissions(std::string acl, unsigned permissions) {
    if (const auto at = entry_permissions_at(acl, kOwningGroup)) {
        store<std::uint16_t>(reinterpret_cast<std::uint8_t*>(acl.data() + *at),
                             static_cast<std::uint16_t>(permissions & 07u), ByteOrder::Little);
    }
    return acl;
}

}  // namespace quarn
