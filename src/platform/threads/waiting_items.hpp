// waiting_items.hpp - parallel_for_each_waiting: items that may wait on the system for long (a file to open on a server
// that stopped answering), run by stand-ins while their caller sleeps, waking a step at a time to ask whether signals
// end its call. (The words are those of stand_ins.hpp.)
//
// Why: a caller of parallel_for waits inside the pool, where a signal reaches it but not the threads whose waits it
// waits for. Here the caller's own waits are its steps, so Ctrl-C ends the call wherever its items wait.
//
// What holds:
//   - every item runs once, unless the call's stop is requested first (it then fails with EINTR, unrun); the call
//     returns the failure of the lowest-indexed item that failed, else EINTR where its stop was requested, else ok;
//   - at most the call's width of threads (pool_width()) work on its items at once, what the items run in parallel
//     included: that takes its threads from the same width;
//   - a stand-in is lent per item, up to the width; the caller puts its own place back for them while it sleeps;
//   - the caller runs an item only right after a check (check_between_waits): all of them where no stand-in could be
//     lent (a child forked after the pool started, or every stand-in at work for other calls), the rest once items
//     were left untaken for a step while the width had room (a stand-in late, or taken by another call). A signal that
//     came while the call began, or while the caller ran its last item, interrupted no wait of the caller's, and is
//     seen before it begins one;
//   - no item runs once the call has returned.
#pragma once

#include <cstddef>
#include <type_traits>

#include "error/error.hpp"
#include "platform/threads/task_status.hpp"

namespace quarn {

namespace parallel_detail {

// Runs item i of a call: its body's failure, or an exception, as a Status.
using RunItem = Status (*)(void* body, std::size_t i) noexcept;

Status run_waiting_items(std::size_t count, RunItem run, void* body);

}  // namespace parallel_detail

// Runs body(i) for every i in [0, count), `Status(std::size_t)` or `void(std::size_t)`, for work that may wait on the
// system for long, as described above.
template <class Body>
Status parallel_for_each_waiting(std::size_t count, Body&& body) {
    using Held = std::remove_reference_t<Body>;
    const parallel_detail::RunItem run = [](void* context, std::size_t i) noexcept {
        return parallel_detail::run_task(*static_cast<Held*>(context), i);
    };
    return parallel_detail::run_waiting_items(count, run, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace quarn
