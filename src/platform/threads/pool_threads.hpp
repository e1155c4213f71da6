// pool_threads.hpp - how many threads the pool and one call may have: the CPUs a thread may run on, the pool's size,
// and whether a fork left the pool behind. Without oneTBB, for the files that need no more of the pool than this.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/threads/cpu_set.hpp"

namespace quarn {

// Processors online, 0 when the system does not say.
unsigned online_processors();

// The most threads one count from a caller may ask for (4 per online processor): more than a few per
// processor only adds switching and memory.
std::uint64_t max_requested_threads();

// The threads of the pool, its workers and a thread that calls: the CPUs the process may use, which oneTBB reads as
// those of the process's main thread (the thread whose id is the process id) when first asked, and keeps. First asked
// when the pool first runs, never while quarn loads: the thread that imports quarn, or that makes the first call, may
// be narrowed for a while. oneTBB starts one worker fewer than this, the calling thread computing too.
unsigned pool_size();

// The most threads a call may be given: the CPUs its thread may run on (`cpus`, read already; nullopt where they
// could not be read, and the online processors stand for them), never more than the pool's size: more would only take
// turns on the same CPUs. Asks for the pool's size: call only once pool_left_behind_by_fork() said no.
unsigned pool_thread_limit(const std::optional<CpuSet>& cpus);
// The same for the calling thread's CPUs, read here.
unsigned pool_thread_limit();

// True in a child forked after this process's pool had started: the pool's threads were not copied, and
// one of them may have held the pool's shared state mid-change, so the child runs all pool work on the
// calling thread (with the same results: pieces never depend on the thread count). A child forked before
// the pool started uses a pool of its own. Every use of the pool asks this first: the answer "no" is where the pool
// starts.
bool pool_left_behind_by_fork();

}  // namespace quarn
