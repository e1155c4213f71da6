// fault_hooks.c - preloaded into a child by the fault tests: makes the k-th call of a libc function since arming (or
// the k-th and every later one) fail with an errno, or move fewer bytes than asked, and counts every call.
// Armed through quarn_fault_arm("call:k:ERR,call:k+:ERR,..."), or at load time by QUARN_TEST_FAIL (same form); ERR is
// an errno name or "short" (read, pread64, write, pwrite64: half the bytes asked, at least one). A failed call does not
// reach the system, but close, which Linux completes before it reports an error. "tmpfile" is the open or openat of
// an unnamed file (O_TMPFILE), counted apart, so that such files alone can be refused. Every wrapper calls the next
// definition, so the library can be preloaded together with save_hooks.c.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#define CALLS(X)                                                                                                      \
    X(FSTAT, "fstat") X(FSTATAT, "fstatat") X(STAT, "stat") X(LSTAT, "lstat") X(STATX, "statx") X(OPEN, "open")       \
    X(OPENAT, "openat") X(TMPFILE, "tmpfile") X(READ, "read") X(PREAD, "pread64") X(WRITE, "write")                   \
    X(PWRITE, "pwrite64") X(FSYNC, "fsync") X(FDATASYNC, "fdatasync") X(SYNCFS, "syncfs")                            \
    X(SYNC_FILE_RANGE, "sync_file_range") X(LINKAT, "linkat") X(RENAMEAT, "renameat") X(UNLINKAT, "unlinkat")         \
    X(FCHOWN, "fchown") X(FCHMOD, "fchmod") X(CHMOD, "chmod") X(FSETXATTR, "fsetxattr") X(FGETXATTR, "fgetxattr")     \
    X(GETXATTR, "getxattr") X(LGETXATTR, "lgetxattr") X(FLOCK, "flock") X(FSTATFS, "fstatfs")                        \
    X(FDOPENDIR, "fdopendir") X(READDIR, "readdir") X(FUTIMENS, "futimens") X(FACCESSAT, "faccessat")                 \
    X(ACCESS, "access") X(READLINKAT, "readlinkat") X(FTRUNCATE, "ftruncate") X(GETRANDOM, "getrandom")              \
    X(MMAP, "mmap") X(FCNTL, "fcntl") X(CLOSE, "close")

#define AS_ENUM(id, name) id,
#define AS_NAME(id, name) name,
enum call { CALLS(AS_ENUM) CALL_COUNT };
static const char* const kCallNames[] = {CALLS(AS_NAME)};

// Other names of the same calls: glibc's large-file names, and the system call under fstatat.
static const struct {
    const char* alias;
    enum call call;
} kAliases[] = {{"fstat64", FSTAT}, {"fstatat64", FSTATAT}, {"newfstatat", FSTATAT}, {"stat64", STAT},
                {"lstat64", LSTAT}, {"open64", OPEN}, {"openat64", OPENAT}, {"pread", PREAD}, {"pwrite", PWRITE},
                {"fstatfs64", FSTATFS}, {"readdir64", READDIR}, {"mmap64", MMAP}, {"fcntl64", FCNTL}};

#define ERRNO_ENTRY(e) {#e, e}
static const struct {
    const char* name;
    int value;
} kErrnos[] = {ERRNO_ENTRY(EIO),       ERRNO_ENTRY(ENOSPC), ERRNO_ENTRY(EACCES), ERRNO_ENTRY(EPERM),
               ERRNO_ENTRY(ESTALE),    ERRNO_ENTRY(EINTR),  ERRNO_ENTRY(ENOMEM), ERRNO_ENTRY(ENODATA),
               ERRNO_ENTRY(EOPNOTSUPP), ERRNO_ENTRY(ENOSYS), ERRNO_ENTRY(EROFS), ERRNO_ENTRY(ENOENT),
               ERRNO_ENTRY(EEXIST),    ERRNO_ENTRY(EAGAIN), ERRNO_ENTRY(EDQUOT), ERRNO_ENTRY(EBADF),
               ERRNO_ENTRY(EMFILE),    ERRNO_ENTRY(EXDEV),  ERRNO_ENTRY(EFBIG),  ERRNO_ENTRY(ENAMETOOLONG),
               ERRNO_ENTRY(ENOLCK)};

enum { SHORT = -1, MAX_RULES = 16 };

static struct {
    enum call call;
    long k;
    int from_on;  // the k-th call and every later one
    int outcome;  // an errno, or SHORT
} rules[MAX_RULES];
static atomic_int rule_count;
static atomic_long counts[CALL_COUNT];

static int call_named(const char* name, size_t length) {
    for (int i = 0; i < CALL_COUNT; ++i)
        if (strlen(kCallNames[i]) == length && strncmp(kCallNames[i], name, length) == 0) return i;
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i)
        if (strlen(kAliases[i].alias) == length && strncmp(kAliases[i].alias, name, length) == 0)
            return (int)kAliases[i].call;
    return -1;
}

static int moves_bytes(enum call call) { return call == READ || call == PREAD || call == WRITE || call == PWRITE; }

// The errno named by the `length` bytes at `name`, SHORT for "short" where the call moves bytes, or 0.
static int outcome_named(const char* name, size_t length, enum call call) {
    if (length == 5 && strncmp(name, "short", 5) == 0) return moves_bytes(call) ? SHORT : 0;
    for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; ++i)
        if (strlen(kErrnos[i].name) == length && strncmp(kErrnos[i].name, name, length) == 0) return kErrnos[i].value;
    return 0;
}

// Disarms, resets every count and arms the faults of `spec`; 0, or -1 (nothing armed) for a spec it cannot read.
int quarn_fault_arm(const char* spec) {
    atomic_store(&rule_count, 0);
    for (int i = 0; i < CALL_COUNT; ++i) atomic_store(&counts[i], 0);
    int armed = 0;
    for (const char* item = spec != NULL ? spec : ""; *item != '\0'; ++armed) {
        const char* colon = strchr(item, ':');
        if (colon == NULL || armed == MAX_RULES) return -1;
        const int call = call_named(item, (size_t)(colon - item));
        char* rest;
        const long k = strtol(colon + 1, &rest, 10);
        const int from_on = *rest == '+';
        rest += from_on;
        if (call < 0 || k < 1 || *rest != ':') return -1;
        const char* outcome = rest + 1;
        const size_t length = strcspn(outcome, ",");
        rules[armed].call = (enum call)call;
        rules[armed].k = k;
        rules[armed].from_on = from_on;
        rules[armed].outcome = outcome_named(outcome, length, (enum call)call);
        if (rules[armed].outcome == 0) return -1;
        item = outcome + length + (outcome[length] == ',');
    }
    atomic_store(&rule_count, armed);
    return 0;
}

// How many calls of `name` were made since the last arming; -1 for a name it does not know.
long quarn_fault_calls(const char* name) {
    const int call = call_named(name, strlen(name));
    return call < 0 ? -1 : atomic_load(&counts[call]);
}

__attribute__((constructor)) static void arm_from_environment(void) {
    const char* spec = getenv("QUARN_TEST_FAIL");
    if (spec != NULL && quarn_fault_arm(spec) != 0) {
        fprintf(stderr, "fault_hooks: cannot read QUARN_TEST_FAIL=%s\n", spec);
        abort();
    }
}

// Counts this call of `call`: 0 to go on, else the errno it fails with, or SHORT.
static int fault_of(enum call call) {
    const long n = atomic_fetch_add(&counts[call], 1) + 1;
    const int armed = atomic_load(&rule_count);
    for (int i = 0; i < armed; ++i)
        if (rules[i].call == call && (n == rules[i].k || (rules[i].from_on && n > rules[i].k))) return rules[i].outcome;
    return 0;
}

// The next definition of `name`, looked up once.
#define NEXT(name)                                                                                                    \
    static __typeof__(&name) next;                                                                                    \
    if (next == NULL) next = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

// Fails the call with the armed errno, returning `failed`.
#define FAIL(call, failed)                                                                                            \
    do {                                                                                                              \
        const int fault = fault_of(call);                                                                             \
        if (fault > 0) {                                                                                              \
            errno = fault;                                                                                            \
            return failed;                                                                                            \
        }                                                                                                             \
    } while (0)

// A wrapper that fails with -1 or calls through.
#define WRAP(call, result, name, params, args)                                                                        \
    result name params {                                                                                              \
        NEXT(name);                                                                                                   \
        FAIL(call, -1);                                                                                               \
        return next args;                                                                                             \
    }

WRAP(FSTAT, int, fstat, (int fd, struct stat* st), (fd, st))
WRAP(FSTAT, int, fstat64, (int fd, struct stat64* st), (fd, st))
WRAP(FSTATAT, int, fstatat, (int dir, const char* path, struct stat* st, int flags), (dir, path, st, flags))
WRAP(FSTATAT, int, fstatat64, (int dir, const char* path, struct stat64* st, int flags), (dir, path, st, flags))
WRAP(STAT, int, stat, (const char* path, struct stat* st), (path, st))
WRAP(STAT, int, stat64, (const char* path, struct stat64* st), (path, st))
WRAP(LSTAT, int, lstat, (const char* path, struct stat* st), (path, st))
WRAP(LSTAT, int, lstat64, (const char* path, struct stat64* st), (path, st))
WRAP(STATX, int, statx, (int dir, const char* path, int flags, unsigned int mask, struct statx* st),
     (dir, path, flags, mask, st))
WRAP(FSYNC, int, fsync, (int fd), (fd))
WRAP(FDATASYNC, int, fdatasync, (int fd), (fd))
WRAP(SYNCFS, int, syncfs, (int fd), (fd))
WRAP(SYNC_FILE_RANGE, int, sync_file_range, (int fd, off64_t offset, off64_t length, unsigned int flags),
     (fd, offset, length, flags))
WRAP(LINKAT, int, linkat, (int old_dir, const char* old_path, int new_dir, const char* new_path, int flags),
     (old_dir, old_path, new_dir, new_path, flags))
WRAP(RENAMEAT, int, renameat, (int old_dir, const char* old_path, int new_dir, const char* new_path),
     (old_dir, old_path, new_dir, new_path))
WRAP(UNLINKAT, int, unlinkat, (int dir, const char* path, int flags), (dir, path, flags))
WRAP(FCHOWN, int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
WRAP(FCHMOD, int, fchmod, (int fd, mode_t mode), (fd, mode))
WRAP(CHMOD, int, chmod, (const char* path, mode_t mode), (path, mode))
WRAP(FSETXATTR, int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
     (fd, name, value, size, flags))
WRAP(FGETXATTR, ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size), (fd, name, value, size))
WRAP(GETXATTR, ssize_t, getxattr, (const char* path, const char* name, void* value, size_t size),
     (path, name, value, size))
WRAP(LGETXATTR, ssize_t, lgetxattr, (const char* path, const char* name, void* value, size_t size),
     (path, name, value, size))
WRAP(FLOCK, int, flock, (int fd, int operation), (fd, operation))
WRAP(FSTATFS, int, fstatfs, (int fd, struct statfs* st), (fd, st))
WRAP(FSTATFS, int, fstatfs64, (int fd, struct statfs64* st), (fd, st))
WRAP(FUTIMENS, int, futimens, (int fd, const struct timespec times[2]), (fd, times))
WRAP(FACCESSAT, int, faccessat, (int dir, const char* path, int mode, int flags), (dir, path, mode, flags))
WRAP(ACCESS, int, access, (const char* path, int mode), (path, mode))
WRAP(READLINKAT, ssize_t, readlinkat, (int dir, const char* path, char* buffer, size_t size),
     (dir, path, buffer, size))
WRAP(FTRUNCATE, int, ftruncate, (int fd, off_t length), (fd, length))
WRAP(GETRANDOM, ssize_t, getrandom, (void* buffer, size_t length, unsigned int flags), (buffer, length, flags))

// Calls that move bytes may be cut short instead: to half of what was asked, at least one byte.
static size_t cut(int fault, size_t count) { return fault == SHORT && count > 1 ? count / 2 : count; }

#define FAIL_OR_CUT(call)                                                                                             \
    const int fault = fault_of(call);                                                                                 \
    if (fault > 0) {                                                                                                  \
        errno = fault;                                                                                                \
        return -1;                                                                                                    \
    }

ssize_t read(int fd, void* buffer, size_t count) {
    NEXT(read);
    FAIL_OR_CUT(READ);
    return next(fd, buffer, cut(fault, count));
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    NEXT(pread);
    FAIL_OR_CUT(PREAD);
    return next(fd, buffer, cut(fault, count), offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    NEXT(write);
    FAIL_OR_CUT(WRITE);
    return next(fd, buffer, cut(fault, count));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    NEXT(pwrite);
    FAIL_OR_CUT(PWRITE);
    return next(fd, buffer, cut(fault, count), offset);
}

// 64-bit glibc makes the large-file names aliases of the plain ones.
ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) __attribute__((alias("pread")));
ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) __attribute__((alias("pwrite")));

// The mode argument is there only when the flags create a file.
static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
    NEXT(open);
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL(OPEN, -1);
    if ((flags & O_TMPFILE) == O_TMPFILE) FAIL(TMPFILE, -1);
    return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    NEXT(openat);
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL(OPENAT, -1);
    if ((flags & O_TMPFILE) == O_TMPFILE) FAIL(TMPFILE, -1);
    return next(dir, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

// The third argument, where the command takes one, is an integer or a pointer: read as a pointer-sized word, as
// glibc reads it, and passed on as it came.
int fcntl(int fd, int command, ...) {
    NEXT(fcntl);
    va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    FAIL(FCNTL, -1);
    return next(fd, command, argument);
}

int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

DIR* fdopendir(int fd) {
    NEXT(fdopendir);
    FAIL(FDOPENDIR, NULL);
    return next(fd);
}

struct dirent* readdir(DIR* listing) {
    NEXT(readdir);
    FAIL(READDIR, NULL);
    return next(listing);
}

struct dirent64* readdir64(DIR* listing) {
    NEXT(readdir64);
    FAIL(READDIR, NULL);
    return next(listing);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    NEXT(mmap);
    FAIL(MMAP, MAP_FAILED);
    return next(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset)
    __attribute__((alias("mmap")));

// Linux frees the descriptor before it reports a failed close, so the close is made and then failed.
int close(int fd) {
    NEXT(close);
    const int fault = fault_of(CLOSE);
    const int result = next(fd);
    if (fault <= 0) return result;
    errno = fault;
    return -1;
}
