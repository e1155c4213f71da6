// access_acl.hpp - a file's POSIX access ACL, as the kernel's extended attribute carries it, read and carried over.
#pragma once

#include <optional>
#include <string>

#include "error/error.hpp"

namespace quarn {

// The attribute that holds a file's access ACL.
inline constexpr char kAccessAclAttribute[] = "system.posix_acl_access";

// The access ACL of the file at `path` (or of the link there, unless `follow_link`), or nothing where it has none or
// its file system keeps none (or shows none to this process).
Result<std::optional<std::string>> access_acl_at(const std::string& path, bool follow_link = false);

// The permissions (rwx, 0 to 7) the ACL's owning-group entry really gives its group: the entry, within the mask. The
// group bits of a file's mode show the mask instead, which may give more.
unsigned owning_group_permissions(const std::string& acl);

// The ACL with its owning-group entry giving `permissions` (0 to 7).
std::string with_owning_group_permissions(std::string acl, unsigned permissions);

}  // namespace quarn
