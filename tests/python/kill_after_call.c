// kill_after_call.c - preloaded into a saving process by the save tests: kills it with SIGKILL right after its n-th
// successful linkat or unlinkat of one of quarn's hidden names, as QUARN_TEST_KILL_AFTER says ("linkat:2").
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int calls_seen;

// Counts a successful call of `call` on `name` and kills the process at the count asked for.
static void count_call(const char* call, const char* name) {
    const char* wanted = getenv("QUARN_TEST_KILL_AFTER");
    const size_t length = strlen(call);
    if (wanted == NULL || strncmp(wanted, call, length) != 0 || wanted[length] != ':') return;
    if (name == NULL || strstr(name, ".quarn-") == NULL) return;
    if (++calls_seen == atoi(wanted + length + 1)) kill(getpid(), SIGKILL);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    const int result = real(old_dir, old_path, new_dir, new_path, flags);
    if (result == 0) count_call("linkat", new_path);
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    const int result = real(dir, path, flags);
    if (result == 0) count_call("unlinkat", path);
    return result;
}
