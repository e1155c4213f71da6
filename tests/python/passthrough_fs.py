"""A pass-through FUSE file system over a backing directory, on libfuse's high-level API (mfusepy), for the tests'
mounts: `python passthrough_fs.py BACKING MOUNTPOINT use_ino|no_ino
[no_link|flush_fails|hung_opens|hung_writes|deaf_opens|cached|one_thread]`
serves until it is unmounted, on several threads (libfuse's multi-threaded loop, as sshfs serves), or with one_thread
on one. Like libfuse's high-level file systems, it acts on the backing files by name, but for the reads, writes and
syncs of an open file (and the attributes the kernel asks of one through its descriptor), which go to that file's own
descriptor.

With no_link it has no link operation and refuses links with EROFS while it makes files and renames them, as file
systems built on the common Python bindings do. With flush_fails the flush of a file whose name starts with a dot (a
save's new file, or libfuse's hidden name for it once its name is removed) fails with EIO, as a server's flush that
reports an error its fsync did not. With hung_opens every open and create waits, as on a server that has stopped
answering, until the kernel passes the caller's interruption on (a signal, such as Ctrl-C), and then fails with EINTR,
as a server that honours interruptions does; each wait is announced on the server's output first, "waiting: PATH". With
hung_writes every write of a file's data waits and fails the same way, announced the same way, while opens, flushes,
releases, renames and unlinks are served, so that a save that fails can clean up after itself. With deaf_opens every
open and create waits, announced the same way, as on a server that has stopped answering and does not honour
interruptions (a hard NFS mount): no signal ends the wait, which ends once a file named `answer` appears beside the
backing directory (in the folder that holds it), and then each waiting open is served. With cached the kernel keeps
names and attributes for a minute (libfuse's default is a second), so that what it shows can disagree with the backing
directory for as long as a test needs.

Without use_ino (how sshfs and most FUSE file systems run) libfuse numbers each name it is asked about on its own, so
two hard links of one file show two inode numbers; with it they show the backing file's. flock is left out, so the
kernel keeps flocks to itself, as on most FUSE file systems."""
import ctypes
import ctypes.util
import errno
import os
import sys
import threading
import time

import mfusepy

libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, AT_SYMLINK_NOFOLLOW = -100, 0x100
UTIME_NOW, UTIME_OMIT = (1 << 30) - 1, (1 << 30) - 2


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def check(result):
    if result != 0:
        code = ctypes.get_errno()
        raise mfusepy.FuseOSError(code)
    return 0


class Passthrough(mfusepy.Operations):
    use_ns = True  # times in nanoseconds

    def __init__(self, backing):
        self.backing = os.path.realpath(backing)

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    # ---- Attributes ----

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self._path(path))
        attrs = {key: getattr(st, key) for key in ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size",
                                                    "st_blocks", "st_blksize", "st_rdev")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        # libfuse hands the kernel's UTIME_NOW and UTIME_OMIT on in tv_nsec with tv_sec 0.
        spec = None
        if times is not None:
            spec = (Timespec * 2)(*[Timespec(0, t) if t in (UTIME_NOW, UTIME_OMIT) else Timespec(*divmod(t, 10 ** 9))
                                    for t in times])
        return check(libc.utimensat(AT_FDCWD, os.fsencode(self._path(path)), spec, AT_SYMLINK_NOFOLLOW))

    def access(self, path, amode):
        if not os.access(self._path(path), amode, follow_symlinks=False):
            raise mfusepy.FuseOSError(errno.EACCES)

    def statfs(self, path):
        sv = os.statvfs(self._path(path))
        return {key: getattr(sv, key) for key in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                   "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    # ---- Names ----

    def readdir(self, path, fh):
        # Each entry with its type and, for use_ino, its inode number (readdir skips entries of inode 0).
        directory = self._path(path)
        entries = []
        for name in [".", ".."] + os.listdir(directory):
            try:
                st = os.lstat(os.path.join(directory, name))
            except FileNotFoundError:
                continue
            entries.append((name, {"st_mode": st.st_mode, "st_ino": st.st_ino}, 0))
        return entries

    def mknod(self, path, mode, dev):
        os.mknod(self._path(path), mode, dev)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))  # a link at `target` holding `source`

    def readlink(self, path):
        return os.readlink(self._path(path))

    def link(self, target, source):
        os.link(self._path(source), self._path(target), follow_symlinks=False)  # a new name `target`

    def rename(self, old, new, flags=0):
        # renameat2, so that RENAME_NOREPLACE and RENAME_EXCHANGE keep their meaning through the mount.
        return check(libc.renameat2(AT_FDCWD, os.fsencode(self._path(old)), AT_FDCWD,
                                    os.fsencode(self._path(new)), ctypes.c_uint(flags)))

    # ---- Open files ----

    def create(self, path, mode, flags):
        return os.open(self._path(path), flags | os.O_CREAT, mode)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._path(path), length)

    def flush(self, path, fh):
        os.close(os.dup(fh))  # what a close of the backing file does, as every close of a descriptor asks

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        (os.fdatasync if datasync else os.fsync)(fh)


class WithoutLinks(Passthrough):
    def link(self, target, source):
        raise mfusepy.FuseOSError(errno.EROFS)  # what the bindings' Operations answers for a missing link


class FlushFails(Passthrough):
    def flush(self, path, fh):
        if os.path.basename(path).startswith("."):
            raise mfusepy.FuseOSError(errno.EIO)
        super().flush(path, fh)


announcing = threading.Lock()


def announce_wait(path):
    # print writes the line's end apart: without the lock, the waits of two threads could share a line.
    with announcing:
        print(f"waiting: {path}", flush=True)


class Hanging(Passthrough):
    # mfusepy has no call for it: libfuse's own answer whether the kernel interrupted the request this thread serves
    # (the library mfusepy loaded: the same one, loaded once).
    interrupted = ctypes.CDLL(ctypes.util.find_library("fuse3")).fuse_interrupted

    def hang(self, path):
        announce_wait(path)
        deadline = time.monotonic() + 120  # a caller that never gives up still lets the mount go in the end
        while not self.interrupted():
            if time.monotonic() > deadline:
                raise mfusepy.FuseOSError(errno.EIO)
            time.sleep(0.01)
        raise mfusepy.FuseOSError(errno.EINTR)


class HungOpens(Hanging):
    def create(self, path, mode, flags):
        self.hang(path)

    def open(self, path, flags):
        self.hang(path)


class HungWrites(Hanging):
    def write(self, path, data, offset, fh):
        self.hang(path)


class DeafOpens(Passthrough):
    def __init__(self, backing):
        super().__init__(backing)
        self.answer = os.path.join(os.path.dirname(self.backing), "answer")

    def wait_for_answer(self, path):
        announce_wait(path)
        deadline = time.monotonic() + 120  # as for hang: a test that never lets it answer still gets its mount back
        while not os.path.exists(self.answer):
            if time.monotonic() > deadline:
                raise mfusepy.FuseOSError(errno.EIO)
            time.sleep(0.01)

    def create(self, path, mode, flags):
        self.wait_for_answer(path)
        return super().create(path, mode, flags)

    def open(self, path, flags):
        self.wait_for_answer(path)
        return super().open(path, flags)


class Server(mfusepy.FUSE):
    def rename_fuse_3(self, old, new, flags):
        # mfusepy drops the rename's flags (a RENAME_NOREPLACE would replace): they are handed on here.
        return self.operations.rename(old.decode(self.encoding, self.errors), new.decode(self.encoding, self.errors),
                                      flags)


def main():
    backing, mountpoint, inodes = sys.argv[1:4]
    if mfusepy.fuse_version_major != 3:
        raise SystemExit(f"libfuse 3 was expected, mfusepy found {mfusepy.fuse_version_major}")
    options = sys.argv[4:]
    modes = {"no_link": WithoutLinks, "flush_fails": FlushFails, "hung_opens": HungOpens, "hung_writes": HungWrites,
             "deaf_opens": DeafOpens}
    operations = next((modes[option] for option in options if option in modes), Passthrough)(backing)
    timeouts = {"entry_timeout": 60, "attr_timeout": 60} if "cached" in options else {}
    Server(operations, mountpoint, foreground=True, nothreads="one_thread" in options, use_ino=inodes == "use_ino", fsname="quarn-test",
           **timeouts)


if __name__ == "__main__":
    main()
