// waiting_items.hpp - parallel_for_each_waiting: a pass of items that may wait on the system for long (a file to read
// on a server that stopped answering), run by stand-ins while their caller sleeps, waking a step at a time to ask
// whether signals end its call. (The words are those of README.md in this folder.)
//
// Why: a caller of parallel_for waits inside the pool, where a signal reaches it but not the threads whose waits it
// waits for. Here the caller's own waits are its steps, so Ctrl-C ends the call wherever its items wait.
//
// What holds:
//   - every item runs once, unless the call's stop is requested first (it then fails with EINTR, unrun); the pass
//     returns the failure of the lowest-indexed item that failed, else EINTR where its stop was requested, else ok
//     [ParallelForEachWaiting.EveryItemRunsOnceAndTheLowestFailureWins,
//     ParallelForEachWaiting.SignalsThatEndTheCallInterruptTheWaitsOfItsStandIns];
//   - at most the threads of the pass (pass_threads() as it begins) run its items at once, what the items run in
//     parallel included: that takes its places from the same width; a thread narrowed to one CPU has one thread
//     waiting on its items at a time [ParallelForEachWaiting.AtMostTheCallsWidthWorksForItOnThreadsThatOutliveIt,
//     ParallelForEachWaiting.NestedParallelWorkSharesTheCallsWidth,
//     ParallelForEachWaiting.ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork,
//     test_interrupts.py::test_a_thread_narrowed_to_one_cpu_waits_on_one_pipe_at_a_time];
//   - a stand-in is lent per item, up to the threads of the pass, its caller's place put back for them while it sleeps,
//     so that they run the items from the start and the caller none
//     [ParallelForEachWaiting.TheCallsWidthRunsItemsWhileTheCallerSleeps,
//     ParallelForEachWaiting.ACallBesideOthersWhoseFilesHangHasItsWidth];
//   - the caller runs an item only right after a check (check_between_waits): all of them where no stand-in could be
//     lent (a child forked after the pool started, or every stand-in at work for other passes), the rest once items
//     were left untaken for a step while the width had room (a stand-in late, or lent to another pass). A signal
//     that came while the pass began, or while the caller ran an item with items still to run, interrupted no wait
//     of the caller's, and is seen before it begins another
//     [ParallelCallers.ACallerBeginsNoWaitOnceSignalsEndedTheCall,
//     ParallelForEachWaiting.ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork];
//   - the caller asks the check in its place, retaken for it, so that what a signal handler run there computes for the
//     call (a Python handler calling into quarn) counts in the width as every thread does
//     [ParallelForEachWaiting.ACallFromTheCallersSignalCheckComputesInTheCallersPlace];
//   - Ctrl-C ends a call whose items wait on pipes that never answer
//     [test_interrupts.py::test_ctrl_c_ends_a_call_waiting_on_pipes_and_the_release_of_its_threads];
//   - a caller that goes on with the pass in a child forked by its check (a signal handler that forked and returned
//     there) ends it after that check, running no item more, and fails it: the threads that worked for it stayed in
//     the parent [ParallelAfterFork.AChildThatGoesOnWithAPassWhoseStandInsWaitFailsIt,
//     test_exit_and_fork.py::test_a_child_forked_by_a_signal_handler_inside_a_call_fails_that_call].
// No item runs once the pass has returned: a lifetime that only a sanitizer sees, so not in the list. Once every item
// has ended the pass asks no more check: a signal that came while the caller ran the last one is left to the call's
// next check, outside the pass. Nor is what the
// child's caller touches on its way out: it waits for none of the threads left in the parent and touches neither the
// stand-ins nor their registry, but it still locks the width's chain mutex and the pass's stop mutex for a moment, so
// a parent thread inside one of those short critical sections at the fork would leave it blocked for good (a known
// limit, which no test can make happen on demand).
#pragma once

#include <cstddef>
#include <type_traits>

#include "error/error.hpp"
#include "platform/threads/body_status.hpp"

namespace quarn {

namespace parallel_detail {

// Runs item i of a pass: its body's failure, or an exception, as a Status.
using RunItem = Status (*)(void* body, std::size_t i) noexcept;

Status run_waiting_items(std::size_t count, RunItem run, void* body);

}  // namespace parallel_detail

// Runs body(i) for every i in [0, count), `Status(std::size_t)` or `void(std::size_t)`, for work that may wait on the
// system for long, as described above.
template <class Body>
Status parallel_for_each_waiting(std::size_t count, Body&& body) {
    using Callable = std::remove_reference_t<Body>;
    const parallel_detail::RunItem run = [](void* context, std::size_t i) noexcept {
        return parallel_detail::run_body(*static_cast<Callable*>(context), i);
    };
    return parallel_detail::run_waiting_items(count, run, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace quarn
