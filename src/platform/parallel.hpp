// parallel.hpp - the process's one work-stealing pool: parallel loops and thread limits, within a call's width.
//
// The only file that includes oneTBB. What it keeps:
//   - the pool's arenas, a few made at the start, one of which every thread that runs pool work enters while it does:
//     no thread gets an arena of its own, so a thread that made a call and ended leaves none behind;
//   - at most a call's width of threads compute for it (call_width.hpp); a call opened outside any width is as wide
//     as the CPUs its caller may run on (pool_thread_limit);
//   - nothing waits on a pool worker that has not come: work no worker took is run by the thread that waits for it;
//   - a thread waiting for its own pool tasks takes no unrelated task meanwhile (every wait is isolated), so pool work
//     may be started while holding a mutex;
//   - no C++ exception leaves the pool: a body's failure comes back as a Status;
//   - in a child forked after the pool started, everything runs on the calling thread.
// The calls that wait on the system while threads of quarn's work for them are in waiting_items.hpp and
// ordered_stages.hpp, within the same widths.
#pragma once

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "platform/call_width.hpp"
#include "platform/cpu_set.hpp"

namespace quarn {

// Threads this process may run on (the CPU affinity mask, sched_getaffinity), at least 1.
unsigned worker_count();

// Processors online, 0 when the system does not say.
unsigned online_processors();

// The most threads one count from a caller may ask for (4 per online processor): more than a few per
// processor only adds switching and memory.
std::uint64_t max_requested_threads();

// The threads the pool was started with, its own and a caller's (TBB counts the affinity mask once, at start-up).
unsigned pool_size();

// The most threads a call may be given: the CPUs the calling thread may run on, and never more than the pool was
// started with; more would only take turns on the same CPUs. Where the thread's CPUs cannot be read, the online
// processors stand for them (worker_count).
unsigned pool_thread_limit();
// The same for a thread that may run on `cpus`, read already (nullopt: not known).
unsigned pool_thread_limit(const std::optional<CpuSet>& cpus);

// True in a child forked after this process's pool had started: the pool's threads were not copied, and
// one of them may have held the pool's shared state mid-change, so the child runs all pool work on the
// calling thread (with the same results: pieces never depend on the thread count). A child forked before
// the pool started uses a pool of its own.
bool pool_left_behind_by_fork();

namespace parallel_detail {

// ThreadSanitizer cannot see the hand-offs inside oneTBB, whose library is not instrumented: a task is
// queued and taken, and a wait ends, through the library's own atomics. In a ThreadSanitizer build these
// mark the orderings the pool does give: what the caller did before a call happens before every task of
// it, and every task before the call returns. Tasks of one call stay unordered among themselves, so races
// between them are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline void happens_after(const void* event) { __tsan_acquire(const_cast<void*>(event)); }
inline void happens_before(const void* event) { __tsan_release(const_cast<void*>(event)); }
#else
inline void happens_after(const void*) {}
inline void happens_before(const void*) {}
#endif

// The exception being handled as an error: std::bad_alloc -> AllocationFailed, any other -> Io (other)
// with its what() text. Call only inside a catch block.
Error error_from_current_exception() noexcept;

// Runs a Status- or void-returning callable; an exception becomes its error.
template <class F, class... Args>
Status run_task(F& f, Args&&... args) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
            f(std::forward<Args>(args)...);
            return {};
        } else {
            return f(std::forward<Args>(args)...);
        }
    } catch (...) {
        return error_from_current_exception();
    }
}

// Keeps the failure of the lowest-indexed piece seen so far.
class LowestFailure {
public:
    void record(std::size_t index, Error error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || index < index_) {
            index_ = index;
            error_ = std::move(error);
        }
    }
    Status take() {
        if (error_) return std::move(*error_);
        return {};
    }

private:
    std::mutex mutex_;
    std::size_t index_ = 0;
    std::optional<Error> error_;
};

// Whether the calling thread may run pool work: `outside` the pool until it enters it, `inside` while it does (a pool
// task, or a thread in pool_entered), `refused` where it could not enter and computes alone.
enum class PoolEntry : unsigned char { outside, inside, refused };
PoolEntry pool_entry() noexcept;

// Marks the calling thread as inside (or refused by) the pool while this lives.
class PoolEntryScope {
public:
    explicit PoolEntryScope(PoolEntry entry) noexcept;
    ~PoolEntryScope();
    PoolEntryScope(const PoolEntryScope&) = delete;
    PoolEntryScope& operator=(const PoolEntryScope&) = delete;

private:
    const PoolEntry previous_;
};

// An arena of the pool's, lent to the calling thread alone until it gives it back, or nullptr where none is free: every
// thread that runs pool work enters one while it spawns and waits for its lanes. oneTBB gives a thread that spawns
// tasks outside any arena one of its own, kept after the thread ends until the workers that joined it leave, and on
// busy CPUs they leave late, so threads that each made a call and ended left arenas behind, each searched by the
// workers.
tbb::task_arena* take_pool_arena() noexcept;
void give_pool_arena(tbb::task_arena* arena) noexcept;

// Runs f() inside an arena of the pool's, where the calling thread may spawn tasks, or outside any where it could not
// enter one: none was free, or oneTBB had no memory for the thread's state. f then sees pool_entry() == refused and
// computes alone, as every pool call it makes does.
template <class F>
decltype(auto) pool_entered(F&& f) {
    if (pool_entry() != PoolEntry::outside) return std::forward<F>(f)();
    if (tbb::task_arena* const arena = take_pool_arena()) {
        struct GiveBack {
            tbb::task_arena* arena;
            ~GiveBack() { give_pool_arena(arena); }
        };
        bool began = false;
        try {
            const GiveBack give_back{arena};
            return arena->execute([&]() -> decltype(auto) {
                began = true;
                const PoolEntryScope inside(PoolEntry::inside);
                return std::forward<F>(f)();
            });
        } catch (...) {
            if (began) throw;  // f's own
        }
    }
    const PoolEntryScope refused(PoolEntry::refused);
    return std::forward<F>(f)();
}

// Runs run_piece(i) for i in [0, pieces) on the calling thread and on as many more as `width` has room for: each is
// given a lane, a pool task taking the next piece until none is left. A lane that no thread came for yet is run by the
// caller as it waits, and finds nothing left, so nothing waits on a late worker; a thread of the pool in a lane
// computes for the width, and what it runs in parallel takes its places from it too.
template <class RunPiece>
void run_in_lanes(CallWidth& width, std::size_t pieces, RunPiece& run_piece) {
    std::atomic<std::size_t> next{0};
    const auto lane = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < pieces;
             i = next.fetch_add(1, std::memory_order_relaxed))
            run_piece(i);
    };
    const std::size_t extra = width.take(pieces - 1);
    if (extra == 0) {
        lane();
        return;
    }
    const char started = 0, finished = 0;  // addresses naming the call's start and end for the sanitizer
    const pthread_t caller = ::pthread_self();
    happens_before(&started);
    pool_entered([&] {
        if (pool_entry() != PoolEntry::inside) {
            lane();
            return;
        }
        // The lanes are spread as oneTBB spreads a loop, halves that a worker which took one splits again, so that the
        // workers find them in each other's slots too, not only in the caller's. Isolated: while it waits for its
        // lanes, the thread takes no task of another call's, which might wait for a mutex the thread holds, or keep
        // it long after its own lanes ended.
        const auto run_lanes = [&](const tbb::blocked_range<std::size_t>& lanes) {
            happens_after(&started);  // oneTBB's own hand-over is invisible to the sanitizer
            if (::pthread_equal(::pthread_self(), caller)) {
                for (std::size_t i = lanes.begin(); i != lanes.end(); ++i) lane();
                return;
            }
            {
                const PoolEntryScope inside(PoolEntry::inside);
                const ComputingFor computing(&width);
                for (std::size_t i = lanes.begin(); i != lanes.end(); ++i) lane();
            }
            happens_before(&finished);
        };
        tbb::this_task_arena::isolate([&] {
            try {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, extra + 1, 1), run_lanes,
                                  tbb::simple_partitioner());
            } catch (...) {
            }
            // Whatever is left runs here: oneTBB had no memory for the tasks, or skipped them because a loop this
            // one runs inside was cancelled, which it reports to that loop, not here.
            lane();
        });
    });
    happens_after(&finished);
    width.give(extra);
}

}  // namespace parallel_detail

// Runs body over the fixed pieces [i*grain, min(count, (i+1)*grain)) for i = 0 .. ceil(count/grain)-1,
// on the work-stealing pool (inline on the calling thread when there is one piece). `body` is
// `Status(std::size_t begin, std::size_t end)` or `void(std::size_t begin, std::size_t end)`.
// Every piece runs; the result is the failure of the lowest-indexed failing piece, or ok. A C++
// exception thrown by a body never escapes: std::bad_alloc becomes AllocationFailed, anything else
// an Error with its what() text. Piece boundaries depend only on count and grain, never on the
// number of threads, so per-piece partial results combined in piece order are deterministic.
// A grain of 0 counts as 1. The pieces run on as many threads as the width the calling thread computes for has room
// for, or, where it computes for none, on at most pool_thread_limit(): the CPUs it may run on.
template <class Body>
Status parallel_for(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return {};
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = count / grain + (count % grain != 0);
    if (pieces == 1) return parallel_detail::run_task(body, std::size_t{0}, count);
    parallel_detail::LowestFailure failure;
    const auto run_piece = [&](std::size_t i) {
        const std::size_t begin = i * grain;
        Status st = parallel_detail::run_task(body, begin, begin + std::min(grain, count - begin));
        if (!st.ok()) failure.record(i, std::move(st).error());
    };
    if (pool_left_behind_by_fork()) {
        for (std::size_t i = 0; i != pieces; ++i) run_piece(i);
        return failure.take();
    }
    if (parallel_detail::CallWidth* width = parallel_detail::current_width()) {
        parallel_detail::run_in_lanes(*width, pieces, run_piece);
        return failure.take();
    }
    parallel_detail::CallWidth width(pool_thread_limit(), nullptr, 1);
    const parallel_detail::ComputingFor computing(&width);
    parallel_detail::run_in_lanes(width, pieces, run_piece);
    return failure.take();
}

// Runs f() with at most `threads` threads computing for it, the calling thread included, at most pool_thread_limit()
// (0 counts as 1), and within the width the calling thread computes for: for tests that check a result is identical
// for 1 and 8 threads, and for callers that are given a thread count. A width, not an arena of its own: see
// run_in_lanes.
template <class F>
decltype(auto) with_max_threads(unsigned threads, F&& f) {
    if (pool_left_behind_by_fork()) return std::forward<F>(f)();
    parallel_detail::CallWidth width(std::clamp(threads, 1u, pool_thread_limit()), parallel_detail::current_width(),
                                     1);
    const parallel_detail::ComputingFor computing(&width);
    return std::forward<F>(f)();
}

// The threads that may compute for one call of the calling thread, itself included: the room of the width it computes
// for, or pool_thread_limit().
inline std::size_t pool_width() {
    if (const parallel_detail::CallWidth* width = parallel_detail::current_width()) return 1 + width->room();
    return pool_thread_limit();
}

}  // namespace quarn
