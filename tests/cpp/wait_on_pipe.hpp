// wait_on_pipe.hpp - a wait on the system that only an interruption ends: a read of a pipe nobody writes to.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.hpp"

namespace quarn {

// A pipe whose ends close with it.
struct Pipe {
    Pipe() {
        int ends[2] = {-1, -1};
        if (::pipe(ends) == 0) {
            read_end = UniqueFd(ends[0]);
            write_end = UniqueFd(ends[1]);
        }
    }
    UniqueFd read_end, write_end;
};

// Reads a byte of the pipe, asked again as every wait of the core is (asked_until_answered): the errno it ended with
// (EINTR once an interruption ended the call), or 0 where a byte came.
inline int wait_on_pipe(const Pipe& pipe) {
    char byte = 0;
    const auto n = asked_until_answered([&] { return ::read(pipe.read_end.get(), &byte, 1); });
    return n < 0 ? errno : 0;
}

}  // namespace quarn
