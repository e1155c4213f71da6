// parallel.hpp - the process's one work-stealing pool: parallel loops, thread limits, helper tasks of one call.
//
// The only file that includes oneTBB. Every task body runs behind a catch-all, so no C++ exception leaves
// the pool: a body's failure comes back as a Status. The calls that wait on the system while their helpers work
// (waiting items, ordered stages) are in waiting_calls.hpp, built on the helper tasks declared here.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "platform/interruption.hpp"

namespace quarn {

// Threads this process may run on (the CPU affinity mask, sched_getaffinity), at least 1.
unsigned worker_count();

// Processors online, 0 when the system does not say.
unsigned online_processors();

// The most threads one count from a caller may ask for (4 per online processor): more than a few per
// processor only adds switching and memory.
std::uint64_t max_requested_threads();

// True in a child forked after this process's pool had started: the pool's threads were not copied, and
// one of them may have held the pool's shared state mid-change, so the child runs all pool work on the
// calling thread (with the same results: pieces never depend on the thread count). A child forked before
// the pool started uses a pool of its own.
bool pool_left_behind_by_fork();

template <class F>
decltype(auto) isolated(F&& f);

namespace parallel_detail {

// ThreadSanitizer cannot see the hand-offs inside oneTBB, whose library is not instrumented: a task is
// queued and taken, and a wait ends, through the library's own atomics. In a ThreadSanitizer build these
// mark the orderings the pool does give: what the caller did before a call happens before every task of
// it, every task before the call returns, and each stage of a pipeline token before its next stage.
// Tasks of one call stay unordered among themselves, so races between them are still reported.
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

// Marks the calling thread, while it lives, as one that waits inside the pool through a call of this file: it may run
// other pool tasks meanwhile, which is how a program's thread comes to run them.
class WaitingInsidePool {
public:
    WaitingInsidePool();
    ~WaitingInsidePool();
    WaitingInsidePool(const WaitingInsidePool&) = delete;
    WaitingInsidePool& operator=(const WaitingInsidePool&) = delete;
};

// A pool task that works for a call whose waits a stop may interrupt takes the signal that does it, whatever mask its
// thread was started with (a pool worker inherits the mask of the thread that started the pool): a pool worker for
// good, as it is quarn's own, a program's thread for the task alone.
class HelperTakesInterruptions {
public:
    HelperTakesInterruptions();

private:
    InterruptionsTaken taken_;
};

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

}  // namespace parallel_detail

// Runs body over the fixed pieces [i*grain, min(count, (i+1)*grain)) for i = 0 .. ceil(count/grain)-1,
// on the work-stealing pool (inline on the calling thread when there is one piece). `body` is
// `Status(std::size_t begin, std::size_t end)` or `void(std::size_t begin, std::size_t end)`.
// Every piece runs; the result is the failure of the lowest-indexed failing piece, or ok. A C++
// exception thrown by a body never escapes: std::bad_alloc becomes AllocationFailed, anything else
// an Error with its what() text. Piece boundaries depend only on count and grain, never on the
// number of threads, so per-piece partial results combined in piece order are deterministic.
// A grain of 0 counts as 1.
template <class Body>
Status parallel_for(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return {};
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = count / grain + (count % grain != 0);
    if (pieces == 1) return parallel_detail::run_task(body, std::size_t{0}, count);
    parallel_detail::LowestFailure failure;
    const auto run_pieces = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i != last; ++i) {
            const std::size_t begin = i * grain;
            Status st = parallel_detail::run_task(body, begin, begin + std::min(grain, count - begin));
            if (!st.ok()) failure.record(i, std::move(st).error());
        }
    };
    if (pool_left_behind_by_fork()) {
        run_pieces(0, pieces);
        return failure.take();
    }
    const char started = 0, finished = 0;  // addresses naming the call's start and end for the sanitizer
    parallel_detail::happens_before(&started);
    try {
        const parallel_detail::WaitingInsidePool waiting;
        // Grain 1 with the simple partitioner: every task is exactly one piece.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, pieces, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                parallel_detail::happens_after(&started);
                run_pieces(r.begin(), r.end());
                parallel_detail::happens_before(&finished);
            },
            tbb::simple_partitioner());
    } catch (...) {
        return parallel_detail::error_from_current_exception();  // the pool itself failed (task allocation)
    }
    parallel_detail::happens_after(&finished);
    return failure.take();
}

// Runs f() so that, while it waits for its own pool tasks, the calling thread takes no unrelated
// tasks (tbb::this_task_arena::isolate): required around pool work started while holding a mutex.
template <class F>
decltype(auto) isolated(F&& f) {
    if (pool_left_behind_by_fork()) return std::forward<F>(f)();
    const parallel_detail::WaitingInsidePool waiting;
    return tbb::this_task_arena::isolate([&]() -> decltype(auto) { return std::forward<F>(f)(); });
}

// The most threads an arena may be given: the CPUs this process may run on, and never more than the pool
// was started with (TBB counts the affinity mask once, at start-up). An arena asking for more workers than
// the pool has makes TBB print a warning on stderr, and the extra threads would only take turns on the
// same CPUs.
unsigned pool_thread_limit();

// Runs f() with the pool limited to `threads` workers (a tbb::task_arena), at most pool_thread_limit():
// for tests that check a result is identical for 1 and 8 threads, and for callers that are given a
// thread count. The calling thread counts as one of them; 0 counts as 1.
template <class F>
decltype(auto) with_max_threads(unsigned threads, F&& f) {
    if (pool_left_behind_by_fork()) return std::forward<F>(f)();
    const parallel_detail::WaitingInsidePool waiting;
    tbb::task_arena arena(static_cast<int>(std::clamp(threads, 1u, pool_thread_limit())));
    return arena.execute([&]() -> decltype(auto) { return std::forward<F>(f)(); });
}

// The threads that may compute for one call of the calling thread: the width of the arena it works in (the pool's, or
// that of with_max_threads), the calling thread included.
inline std::size_t pool_width() {
    return static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
}

namespace parallel_detail {

// The helper tasks of one call, started on the pool and waited for together. A task must let no exception out.
class HelperTasks {
public:
    // Starts `task` on the pool; false where the pool could not take it (no memory for the task).
    template <class F>
    bool start(F&& task) {
        static_assert(std::is_nothrow_invocable_v<F&>, "a helper task lets no exception out");
        try {
            group_.run(std::forward<F>(task));
            return true;
        } catch (...) {
            return false;
        }
    }

    // Waits, inside the pool, until every task started has ended; an error only where the pool itself failed.
    Status wait() {
        try {
            const WaitingInsidePool waiting;
            group_.wait();
            return {};
        } catch (...) {
            return error_from_current_exception();
        }
    }

private:
    tbb::task_group group_;
};

// The arena of one waiting call, as wide as the call: its helper tasks run there, and the threads of quarn's that the
// pool does not know (the stand-ins) enter it to work, so that what their items run in parallel shares the call's width
// with the pool's workers. A thread outside it computes in an arena of its own, which the pool's idle workers join: up
// to twice the width, less one, would then compute for the call.
class CallArena {
public:
    explicit CallArena(std::size_t width) : arena_(static_cast<int>(width), 1) {}

    // Starts up to `count` copies of `task` as helper tasks; how many were started (fewer where the pool could not take
    // them). Call it before any other thread enters: the arena is empty, and the caller takes a slot at once.
    template <class F>
    std::size_t start(std::size_t count, const F& task) {
        if (count == 0) return 0;
        std::size_t started = 0;
        try {
            arena_.execute([&] {
                while (started < count && helpers_.start(F(task))) ++started;
            });
        } catch (...) {
            // the arena could not be made: the tasks started, if any, are waited for all the same
        }
        started_ = started_ || started > 0;
        return started;
    }

    // Runs task() as one of the arena's threads. Where its slots are full, one of the threads in it runs the task while
    // this one waits; where the arena cannot be entered, this thread runs it outside.
    template <class F>
    void enter(F& task) noexcept {
        static_assert(std::is_nothrow_invocable_v<F&>, "a task entered lets no exception out");
        const auto run = [&task] {
            happens_after(&kEntered);
            task();
            happens_before(&kEntered);
        };
        // A thread of the arena may run it, reading this thread's frame, which this thread reuses once it returns:
        // the mark is at a fixed address, since that thread reads nothing of the frame before it.
        happens_before(&kEntered);
        try {
            arena_.execute(run);
            happens_after(&kEntered);
            return;
        } catch (...) {
        }
        task();
    }

    // Waits, inside the arena, until every helper task has ended; an error only where the pool itself failed.
    Status wait() {
        if (!started_) return {};
        Status status;
        try {
            arena_.execute([&] { status = helpers_.wait(); });
        } catch (...) {
            return error_from_current_exception();
        }
        return status;
    }

private:
    static constexpr char kEntered = 0;  // names, for the sanitizer, a thread's entering some call's arena

    tbb::task_arena arena_;
    HelperTasks helpers_;
    bool started_ = false;
};

}  // namespace parallel_detail

}  // namespace quarn
