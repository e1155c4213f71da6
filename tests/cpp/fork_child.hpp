// fork_child.hpp - runs a check in a forked child under an alarm and returns how the child ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace quarn::fork_test {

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
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace quarn::fork_test
