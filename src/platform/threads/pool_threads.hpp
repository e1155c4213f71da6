// pool_threads.hpp - how many threads the pool and one call may have: the pool's size, a call's width's most from its
// thread's CPUs, the cap on a thread count given by the code that calls quarn, and whether a fork left the pool
// behind. Without oneTBB, for the files that need no more of the pool than these counts; pool_size() asks oneTBB, so
// parallel.cpp defines it. (The words are those of README.md in this folder.)
//
// What holds:
//   - a process on P CPUs has a pool of P threads, P - 1 workers and the calling thread, whichever thread imports
//     quarn or makes the first call, narrowed or not (unless the main thread is narrowed as the pool starts)
//     [test_pool.py::test_a_process_on_two_cpus_has_one_pool_worker_whichever_thread_imports_or_calls_first];
//   - a call's width's most is the count of CPUs its thread may run on, at least 1
//     [PublicCall.ReadsItsThreadsCPUsOnceWhereItFirstNeedsThem, ParallelCallers.ACallsWidthIsItsCallersCPUs];
//   - in a child forked after the pool started, pool_left_behind_by_fork() says so, and in the process that forked,
//     before and after, it does not [ParallelAfterFork.ChildOfABusyPoolRunsPoolWorkOnTheCaller].
// A call's width's most is also at most the pool's size. That is not in the list: the pool has as many threads as the
// main thread had CPUs as it started, and a thread has more CPUs than that only where the main thread was narrower as
// the pool started, or the thread was given more CPUs after, which no test here makes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/threads/cpu_set.hpp"

namespace quarn {

// Processors online, 0 when the system does not say.
unsigned online_processors();

// The cap on a thread count given by the code that calls quarn (4 per online processor): more than a few per
// processor only adds switching and memory.
std::uint64_t requested_threads_cap();

// The pool's threads, its workers and the calling thread: the CPUs the process may use, which oneTBB reads as those of
// the process's main thread (the thread whose id is the process id) when first asked, and keeps. First asked as the
// pool starts (the first width opened, even by a pass that then runs alone), never while quarn loads: the thread that
// imports quarn, or that makes the first call, may be narrowed for a while. oneTBB starts one worker fewer than this,
// the calling thread computing too.
unsigned pool_size();

// How many CPUs `cpus` has (a thread's, as read), at least 1; where they could not be read (nullopt), the online
// processors stand for them.
unsigned cpu_count(const std::optional<CpuSet>& cpus);

// The most of a call's width, how many threads may compute for it: the CPUs its thread may run on (`cpus`, read
// already; see cpu_count), never more than the pool's size: more would only share the same CPUs. Asks for the pool's
// size: call only once pool_left_behind_by_fork() said no.
unsigned call_width_most(const std::optional<CpuSet>& cpus);

// True in a child forked after this process's pool had started: the pool's threads were not copied, and
// one of them may have been changing the pool's shared state, so the child runs all pool work on the
// calling thread (with the same results: pieces never depend on the thread count). A child forked before
// the pool started uses a pool of its own. Every width's opening asks this first (OpenedWidth): the first answer
// "no" is where the pool starts.
bool pool_left_behind_by_fork();

}  // namespace quarn
