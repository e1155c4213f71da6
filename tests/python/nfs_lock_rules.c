// nfs_lock_rules.c - preloaded by the save tests to give a process NFS's lock rules on a local disk: flock becomes a
// POSIX lock of the whole file that the process owns (two descriptors of the process never exclude each other, and
// closing any descriptor of the file drops it), and unnamed files (O_TMPFILE) are refused, as NFS has none.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    struct flock range = {0};
    range.l_type = (operation & LOCK_UN) ? F_UNLCK : (operation & LOCK_EX) ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    if (fcntl(fd, (operation & LOCK_NB) ? F_SETLK : F_SETLKW, &range) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
    return -1;
}

// openat with O_TMPFILE refused; everything else passed on.
int openat(int dir, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

// The same call under its large-file name, which 64-bit glibc makes an alias of it.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
