// hanging_folder_sync.c - preloaded into a saving process by the interrupt tests: an fsync of a directory waits as on
// a server that stopped answering but takes interruptions, ending only with EINTR once a signal comes; the first time,
// it says so on standard output ("folder sync waits").
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
    static int (*real)(int);
    static int pipe_ends[2] = {-1, -1};  // nobody writes to it: a read waits until a signal interrupts it
    static int said;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (pipe_ends[0] < 0 && pipe(pipe_ends) != 0)) return real(fd);
    if (!said++) dprintf(1, "folder sync waits\n");
    char byte;
    return read(pipe_ends[0], &byte, 1) < 0 ? -1 : real(fd);
}
