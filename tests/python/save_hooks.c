// save_hooks.c - preloaded into a saving process by the save tests: kills it with SIGKILL right after its n-th
// successful linkat or unlinkat of one of quarn's hidden names (QUARN_TEST_KILL_AFTER="linkat:2"), or runs a shell
// command right before its n-th linkat of such a name or its n-th fsync (QUARN_TEST_RUN_BEFORE="fsync:1" and
// QUARN_TEST_RUN), as another process acting at that moment would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    run_before("fsync");
    return real(fd);
}
