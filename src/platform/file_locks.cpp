// file_locks.cpp - whether the flock locks of a directory's file system are seen by every process that writes there.
#include "platform/file_locks.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>

namespace quarn {

namespace {

// statfs's f_type of the file systems whose flock may stay on one machine: every FUSE mount (virtiofs and
// fuseblk included, whatever its type string says), and those whose mount options can keep locks local.
constexpr std::uint32_t kFuseMagic = 0x65735546;
constexpr std::uint32_t kNfsMagic = 0x6969;
constexpr std::uint32_t kLustreMagic = 0x0BD00BD0;
constexpr std::uint32_t kGfs2Magic = 0x01161970;
constexpr std::uint32_t kCifsMagic = 0xFF534D42;
constexpr std::uint32_t kSmb2Magic = 0xFE534D42;

// Exact names plus any subtype after a dot: "fuse.x" and "fuseblk.y" match, while "fusectl" does
// not, because the prefix must include the dot.
bool is_fuse_type(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type == "virtiofs" || type.starts_with("fuse.") ||
           type.starts_with("fuseblk.");
}

// Matches whole comma-separated items only. In "rw,local_lock=flock", "local_lock=flock" is found,
// but "local_lock" and "lock" are not. Empty options never match.
bool has_option(std::string_view options, std::string_view wanted) {
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == wanted) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

// The next space-separated field of a mountinfo line, taken off its front.
std::string_view next_field(std::string_view& line) {
    // Leading spaces are skipped. When nothing but spaces remains, the line is emptied and an
    // empty field comes back, which ends the scan at the "-" loop below.
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// Both numbers must use their whole side of the colon: "8:1" gives 8 and 1, while "8:", ":1" and
// "8:1x" fail.
bool parse_device(std::string_view field, unsigned& major, unsigned& minor) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const char* begin = field.data();
    const auto m = std::from_chars(begin, begin + colon, major);
    const auto n = std::from_chars(begin + colon + 1, begin + field.size(), minor);
    return m.ec == std::errc{} && m.ptr == begin + colon && n.ec == std::errc{} && n.ptr == begin + field.size();
}

}  // namespace

// Only FUSE and the four networked or clustered families are checked for options; every other type
// counts as locking for every writer.
bool flock_reaches_every_writer(std::string_view fs_type, std::string_view super_options) {
    if (is_fuse_type(fs_type)) return false;
    if (fs_type == "nfs" || fs_type == "nfs4")
        return !has_option(super_options, "nolock") && !has_option(super_options, "local_lock=flock") &&
               !has_option(super_options, "local_lock=all");
    if (fs_type == "lustre") return !has_option(super_options, "localflock");
    if (fs_type == "gfs2") return !has_option(super_options, "localflocks");
    if (fs_type == "cifs" || fs_type == "smb3") return !has_option(super_options, "nobrl");
    return true;
}

std::optional<MountKind> mount_of_device(std::string_view mountinfo, unsigned major, unsigned minor) {
    // A line: id, parent id, major:minor, root, mount point, options, optional fields, "-", type, source,
    // super options.
    while (!mountinfo.empty()) {
        // A final line without a newline is taken whole and empties the rest.
        const auto newline = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, newline);
        mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
        // Drops the mount id and the parent id, which come before the device field.
        next_field(line);
        next_field(line);
        unsigned line_major = 0, line_minor = 0;
        if (!parse_device(next_field(line), line_major, line_minor) || line_major != major || line_minor != minor)
            continue;
        // Skips root, mount point, options and the variable number of optional fields up to the
        // "-" separator.
        for (std::string_view field = next_field(line); !field.empty() && field != "-"; field = next_field(line)) {
        }
        const std::string_view type = next_field(line);
        next_field(line);  // the source
        // The first line whose device matches decides, even if later lines share the device.
        return MountKind{std::string(type), std::string(next_field(line))};
    }
    return std::nullopt;
}

// The try block turns a failed allocation while reading mountinfo into "not every writer".
bool flock_reaches_every_writer(int dir_fd) try {
    struct statfs fs {};
    if (::fstatfs(dir_fd, &fs) != 0) return false;
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    // FUSE is rejected by its magic alone, since no mount option makes it safe.
    if (type == kFuseMagic) return false;
    if (type != kNfsMagic && type != kLustreMagic && type != kGfs2Magic && type != kCifsMagic && type != kSmb2Magic)
        return true;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return false;
    // If mountinfo cannot be opened, the string stays empty, no mount is found, and the answer is
    // false.
    std::ifstream in("/proc/self/mountinfo");
    const std::string mountinfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto mount = mount_of_device(mountinfo, ::major(st.st_dev), ::minor(st.st_dev));
    return mount && flock_reaches_every_writer(mount->fs_type, mount->super_options);
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace quarn
