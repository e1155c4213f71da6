// file_locks.hpp - whether the flock locks of a directory's file system are seen by every process that writes there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Whether a flock held on a file of this mount keeps every other writer's flock off it. Not on FUSE, whose file
// systems may have no locks of their own and then keep them per machine (virtiofs and fuseblk too), nor where the
// mount keeps locks on each machine: NFS with `nolock` or local flocks (`local_lock=flock` or `all`), Lustre with
// `localflock`, GFS2 with `localflocks`, SMB with `nobrl`. Everything else locks for every writer: local file
// systems, NFS with its lock service. `fs_type` and `super_options` are the last fields of the mount's line in
// /proc/self/mountinfo.
bool flock_reaches_every_writer(std::string_view fs_type, std::string_view super_options);

// The file system type and super options of the mount whose device is `major:minor`, from the text of
// /proc/self/mountinfo; nothing when no line has that device.
struct MountKind {
    std::string fs_type;
    std::string super_options;
};
std::optional<MountKind> mount_of_device(std::string_view mountinfo, unsigned major, unsigned minor);

// The same for the file system of an open directory. A FUSE mount is known by its file-system type alone; NFS,
// Lustre, GFS2 and SMB are looked up in /proc/self/mountinfo, and where that cannot be read they count as not
// reaching every writer.
bool flock_reaches_every_writer(int dir_fd);

}  // namespace quarn
