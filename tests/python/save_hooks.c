// save_hooks.c - preloaded into a saving process by the save tests: kills it with SIGKILL right after its n-th
// successful linkat or unlinkat of one of quarn's hidden names (QUARN_TEST_KILL_AFTER="linkat:2"), or runs a shell
// command right before its n-th linkat of such a name or its n-th fsync (QUARN_TEST_RUN_BEFORE="fsync:1" and
// QUARN_TEST_RUN), as another process acting at that moment would. Also, as a FUSE server answers for a target
// another save's rename moved aside: the first n permission checks (QUARN_TEST_GONE_ACCESS=n), looks past the kernel's
// cache (QUARN_TEST_GONE_FORCED=n) and other looks (QUARN_TEST_GONE_CACHED=n) of the name QUARN_TEST_GONE_NAME answer
// ENOENT. With QUARN_TEST_NO_TMPFILE unnamed files are refused, as where a file system has none, with
// QUARN_TEST_NO_ACL access ACLs are, as where a file system keeps none, and QUARN_TEST_CREATED_MODES names a file that
// gets the permission bits of every hidden file quarn creates, read right after its creation, one octal number a line.
// QUARN_TEST_ACCESS_CALLS names a file that gets a line for each call that gives a file quarn created (named or not)
// its access, in the order made: "fchown <gid>", "fchmod <octal mode>", "acl" (an access ACL set), each once it
// succeeded. QUARN_TEST_LOOKS names a file that gets a line for each question that goes to a network file system's
// server: "fstatfs", and "forced <name>" for a status asked past the kernel's cache ("forced ." for the folder's own).
// QUARN_TEST_SYNCS names a file that gets a line for each fsync of a directory ("fsync directory") and each close of a
// file quarn created ("close new file"), in the order made.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// Whether `wanted` ("call:n") names `call` and `*seen`, counted up here, reaches n.
static int reaches(const char* wanted, const char* call, int* seen) {
    const size_t length = strlen(call);
    if (wanted == NULL || strncmp(wanted, call, length) != 0 || wanted[length] != ':') return 0;
    return ++*seen == atoi(wanted + length + 1);
}

static int is_quarn_name(const char* name) { return name != NULL && strstr(name, ".quarn-") != NULL; }

// Runs QUARN_TEST_RUN before the call QUARN_TEST_RUN_BEFORE asks for.
static void run_before(const char* call) {
    static int calls_seen;
    if (reaches(getenv("QUARN_TEST_RUN_BEFORE"), call, &calls_seen) && system(getenv("QUARN_TEST_RUN")) != 0) abort();
}

// Kills the process after the call QUARN_TEST_KILL_AFTER asks for.
static void kill_after(const char* call) {
    static int calls_seen;
    if (reaches(getenv("QUARN_TEST_KILL_AFTER"), call, &calls_seen)) kill(getpid(), SIGKILL);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    if (is_quarn_name(new_path)) run_before("linkat");
    const int result = real(old_dir, old_path, new_dir, new_path, flags);
    if (result == 0 && is_quarn_name(new_path)) kill_after("linkat");
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    const int result = real(dir, path, flags);
    if (result == 0 && is_quarn_name(path)) kill_after("unlinkat");
    return result;
}

static int is_created(int fd);

// Appends the line to QUARN_TEST_SYNCS's file.
static void log_sync(const char* line) {
    const char* log = getenv("QUARN_TEST_SYNCS");
    if (log == NULL) return;
    FILE* out = fopen(log, "a");
    if (out == NULL) abort();
    fprintf(out, "%s\n", line);
    fclose(out);
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    run_before("fsync");
    struct stat st;
    if (getenv("QUARN_TEST_SYNCS") != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) log_sync("fsync directory");
    return real(fd);
}

int close(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (getenv("QUARN_TEST_SYNCS") != NULL && is_created(fd)) log_sync("close new file");
    return real(fd);
}

// Whether this call on `name` is one of the first QUARN_TEST_GONE_<what> that answer ENOENT.
static int answers_gone(const char* what, const char* name, int* seen) {
    const char* gone = getenv("QUARN_TEST_GONE_NAME");
    const char* times = getenv(what);
    if (gone == NULL || times == NULL || name == NULL || strcmp(name, gone) != 0) return 0;
    return ++*seen <= atoi(times);
}

int faccessat(int dir, const char* path, int mode, int flags) {
    static int (*real)(int, const char*, int, int);
    static int seen;
    if (real == NULL) real = (int (*)(int, const char*, int, int))dlsym(RTLD_NEXT, "faccessat");
    if (answers_gone("QUARN_TEST_GONE_ACCESS", path, &seen)) {
        errno = ENOENT;
        return -1;
    }
    return real(dir, path, mode, flags);
}

// Appends the line to QUARN_TEST_LOOKS's file.
static void log_look(const char* what, const char* name) {
    const char* log = getenv("QUARN_TEST_LOOKS");
    if (log == NULL) return;
    FILE* out = fopen(log, "a");
    if (out == NULL) abort();
    fprintf(out, "%s%s%s\n", what, name != NULL ? " " : "", name != NULL ? name : "");
    fclose(out);
}

int fstatfs(int fd, struct statfs* out) {
    static int (*real)(int, struct statfs*);
    if (real == NULL) real = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
    log_look("fstatfs", NULL);
    return real(fd, out);
}

// The same call under its large-file name, where a build asks for large files.
int fstatfs64(int fd, struct statfs64* out) {
    static int (*real)(int, struct statfs64*);
    if (real == NULL) real = (int (*)(int, struct statfs64*))dlsym(RTLD_NEXT, "fstatfs64");
    log_look("fstatfs", NULL);
    return real(fd, out);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) {
    static int (*real)(int, const char*, int, unsigned int, struct statx*);
    static int forced_seen, cached_seen;
    if (real == NULL) real = (int (*)(int, const char*, int, unsigned int, struct statx*))dlsym(RTLD_NEXT, "statx");
    const int forced = (flags & AT_STATX_FORCE_SYNC) != 0;
    if (forced) log_look("forced", path[0] == '\0' ? "." : path);
    if (forced ? answers_gone("QUARN_TEST_GONE_FORCED", path, &forced_seen)
               : answers_gone("QUARN_TEST_GONE_CACHED", path, &cached_seen)) {
        errno = ENOENT;
        return -1;
    }
    return real(dir, path, flags, mask, out);
}

// The files quarn created, known by device and inode: a descriptor number may be closed and handed out again.
static struct {
    dev_t device;
    ino_t inode;
} created[64];
static int created_count;

static int is_created(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    for (int i = 0; i < created_count; ++i)
        if (created[i].device == st.st_dev && created[i].inode == st.st_ino) return 1;
    return 0;
}

// Appends the line to QUARN_TEST_ACCESS_CALLS's file where `fd` is a file quarn created.
static void log_access(int fd, const char* line) {
    const char* log = getenv("QUARN_TEST_ACCESS_CALLS");
    if (log == NULL || !is_created(fd)) return;
    FILE* out = fopen(log, "a");
    if (out == NULL) abort();
    fprintf(out, "%s\n", line);
    fclose(out);
}

int fchown(int fd, uid_t owner, gid_t group) {
    static int (*real)(int, uid_t, gid_t);
    if (real == NULL) real = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
    const int result = real(fd, owner, group);
    if (result == 0) {
        char line[32];
        snprintf(line, sizeof line, "fchown %d", (int)group);
        log_access(fd, line);
    }
    return result;
}

int fchmod(int fd, mode_t mode) {
    static int (*real)(int, mode_t);
    if (real == NULL) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    const int result = real(fd, mode);
    if (result == 0) {
        char line[32];
        snprintf(line, sizeof line, "fchmod %o", (unsigned)(mode & 07777));
        log_access(fd, line);
    }
    return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static int (*real)(int, const char*, const void*, size_t, int);
    if (real == NULL) real = (int (*)(int, const char*, const void*, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
    if (getenv("QUARN_TEST_NO_ACL") != NULL && strcmp(name, "system.posix_acl_access") == 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int result = real(fd, name, value, size, flags);
    if (result == 0 && strcmp(name, "system.posix_acl_access") == 0) log_access(fd, "acl");
    return result;
}

int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("QUARN_TEST_NO_TMPFILE") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = real(dir, path, flags, mode);
    const int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    struct stat st;
    if (fd >= 0 && (unnamed || ((flags & O_CREAT) && is_quarn_name(path))) && created_count < 64 &&
        fstat(fd, &st) == 0) {
        created[created_count].device = st.st_dev;
        created[created_count].inode = st.st_ino;
        ++created_count;
    }
    const char* log = getenv("QUARN_TEST_CREATED_MODES");
    if (fd >= 0 && (flags & O_CREAT) && is_quarn_name(path) && log != NULL && fstat(fd, &st) == 0) {
        FILE* out = fopen(log, "a");
        if (out == NULL) abort();
        fprintf(out, "%o\n", (unsigned)(st.st_mode & 07777));
        fclose(out);
    }
    return fd;
}

// The same call under its large-file name, which 64-bit glibc makes an alias of it.
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
