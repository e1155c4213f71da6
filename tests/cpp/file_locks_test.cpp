// file_locks_test.cpp - which mounts' flock locks every writer sees, read from lines of /proc/self/mountinfo.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/file_locks.hpp"

namespace quarn {
namespace {

// Lines as the kernel writes them; the device of each is 0:50.
struct MountCase {
    const char* line;
    bool reaches_every_writer;
};

const MountCase kMounts[] = {
    {"28 1 0:50 / / rw,relatime - ext4 /dev/vda rw,discard", true},
    {"31 26 0:50 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24729976k", true},
    // NFS with its lock service, and with local fcntl locks only: flock goes to the server.
    {"60 28 0:50 / /data rw,relatime shared:40 - nfs4 srv:/export "
     "rw,vers=4.2,rsize=1048576,hard,proto=tcp,timeo=600,retrans=2,sec=sys,local_lock=none,addr=10.0.0.2",
     true},
    {"60 28 0:50 / /data rw,relatime - nfs srv:/export rw,vers=3,local_lock=posix,addr=10.0.0.2", true},
    // nolock and local_lock=flock: each machine sees its own locks only.
    {"60 28 0:50 / /data rw,relatime - nfs srv:/export rw,vers=3,nolock,local_lock=all,addr=10.0.0.2", false},
    {"60 28 0:50 / /data rw,relatime - nfs srv:/export rw,vers=3,nolock,addr=10.0.0.2", false},
    {"60 28 0:50 / /data rw,relatime - nfs4 srv:/export rw,vers=4.1,local_lock=flock,addr=10.0.0.2", false},
    // FUSE file systems may keep locks on the machine, which tells nothing of the others, whatever the type says.
    {"70 28 0:50 / /mnt/remote rw,nosuid,nodev - fuse.sshfs me@host:/data rw,user_id=0,group_id=0", false},
    {"71 28 0:50 / /mnt/win rw,relatime - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,allow_other", false},
    {"71 28 0:50 / /mnt/win rw,relatime - fuseblk.ntfs3g /dev/sdb1 rw,user_id=0,group_id=0", false},
    {"72 28 0:50 / /mnt/host rw,relatime - virtiofs share rw", false},
    {"73 28 0:50 / /mnt/f rw,relatime - fuse /dev/fuse rw,user_id=0,group_id=0", false},
    // Cluster and network file systems with their lock services, and mounted to keep locks on each machine.
    {"80 28 0:50 / /lustre rw - lustre 10.0.0.3@tcp:/fs rw,flock,lazystatfs", true},
    {"80 28 0:50 / /lustre rw - lustre 10.0.0.3@tcp:/fs rw,localflock,lazystatfs", false},
    {"81 28 0:50 / /gfs rw,relatime - gfs2 /dev/sdc rw,relatime,rgrplvb", true},
    {"81 28 0:50 / /gfs rw,relatime - gfs2 /dev/sdc rw,relatime,localflocks", false},
    {"82 28 0:50 / /share rw,relatime - cifs //srv/share rw,vers=3.1.1,cache=strict,uid=0,noserverino,actimeo=1",
     true},
    {"82 28 0:50 / /share rw,relatime - cifs //srv/share rw,vers=3.1.1,nobrl,uid=0,actimeo=1", false},
    {"82 28 0:50 / /share rw,relatime - smb3 //srv/share rw,vers=3.1.1,nobrl,uid=0", false},
};

TEST(FileLocks, MountsWhoseFlockEveryWriterSees) {
    for (const MountCase& mount : kMounts) {
        SCOPED_TRACE(mount.line);
        const std::string mountinfo = std::string("22 28 0:21 / /proc rw - proc proc rw\n") + mount.line + "\n";
        const auto kind = mount_of_device(mountinfo, 0, 50);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(flock_reaches_every_writer(kind->fs_type, kind->super_options), mount.reaches_every_writer);
    }
}

TEST(FileLocks, MountOfADeviceIsFoundByItsWholeNumbers) {
    const std::string mountinfo =
        "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "60 28 0:5 / /a rw - nfs s:/a rw,local_lock=all\n"
        "61 28 0:50 / /b rw master:1 - fuse.x s rw\n"
        "62 28 10:500 / /c rw - tmpfs t rw";  // no final newline
    const auto kind = [&](unsigned major, unsigned minor) {
        const auto found = mount_of_device(mountinfo, major, minor);
        return found ? found->fs_type + " " + found->super_options : std::string("none");
    };
    EXPECT_EQ(kind(0, 5), "nfs rw,local_lock=all");
    EXPECT_EQ(kind(0, 50), "fuse.x rw");  // past an optional field
    EXPECT_EQ(kind(10, 500), "tmpfs rw");
    EXPECT_EQ(kind(254, 0), "ext4 rw");
    EXPECT_EQ(kind(0, 0), "none");
    EXPECT_EQ(kind(25, 0), "none");
    EXPECT_EQ(kind(0, 55), "none");
}

TEST(FileLocks, LocalDirectoriesLockForEveryWriter) {
    const int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_TRUE(flock_reaches_every_writer(dir));
    ::close(dir);
}

}  // namespace
}  // namespace quarn
