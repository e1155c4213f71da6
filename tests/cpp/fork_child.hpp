// fork_child.hpp - runs a check in a forked child under an alarm, or waits for a child with a bound, and returns how
// the child ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace quarn::fork_test {

// "exit N" or "signal N", from a status waitpid gave.
inline std::string ending(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// How the child `pid` ended, waiting for it `seconds` at most: a child still running then is killed, and "running
// after N s" returned, so that a child that hangs fails its test rather than hanging it.
inline std::string wait_for_child(pid_t pid, unsigned seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return ending(status);
        if (ended < 0 && errno != EINTR) return "waitpid failed";
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "running after " + std::to_string(seconds) + " s";
}

// Forks; the child runs `check` (returning its exit code) and ends with _exit, or is killed by SIGALRM
// after `seconds`, so a child that hangs ends too. Returns "exit N", "signal N" or "fork failed".
template <class Check>
std::string run_in_child(Check check, unsigned seconds = 20) {
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        ::_exit(check());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return ending(status);
}

}  // namespace quarn::fork_test
