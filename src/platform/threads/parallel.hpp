// parallel.hpp - the process's one work-stealing pool and its passes of pieces (parallel_for), within a call's width.
// The only file of oneTBB in src/ (with parallel.cpp): include it only to run a parallel loop; a width, a CPU count or
// a thread limit comes from call_width.hpp or pool_threads.hpp. (The words are those of README.md in this folder.)
//
// Why arenas reserved one thread at a time: oneTBB gives a thread that spawns its work outside any arena one of its
// own, kept after the thread ends until the workers that joined it leave, and on busy CPUs they leave late, so threads
// that each made a call and ended would leave arenas behind, each searched by the workers. Why a thread waiting for its
// lanes is isolated: a task of another call's might wait for a mutex the thread holds, or keep it long after its own
// lanes ended. Why the caller runs what is left: oneTBB skips the tasks of a loop run inside a cancelled one and tells
// only that loop, so a pass whose lanes were skipped would otherwise say ok with pieces unrun.
//
// What holds:
//   - a pass's pieces are [i*grain, min(count, (i+1)*grain)), fixed by count and grain alone (a grain of 0 counts as
//     1), each run once, whatever the threads [ParallelFor.PiecesAreFixedByCountAndGrainAndCoverEachIndexOnce];
//   - every piece runs, and the pass returns the failure of the lowest-indexed piece that failed, else ok
//     [ParallelFor.LowestFailingPieceWinsAndEveryPieceStillRuns];
//   - no C++ exception leaves the pool: a body's exception comes back as its piece's error (body_status.hpp)
//     [ParallelFor.ThrowingBodiesBecomeErrors];
//   - a pass runs on its caller and on at most as many more threads as its width has room for, each in a lane that
//     computes for the width, so that what a piece runs in parallel takes its places from the same width; a caller
//     that computes alone (no arena free, or the thread refused) keeps no place for lanes meanwhile
//     [ParallelLimits.OneThreadRunsEverythingOnTheCaller, ParallelCallers.ACallsWidthIsItsCallersCPUs,
//     ParallelLimits.ACallerComputingAloneKeepsNoPlaceForLanes];
//   - a thread waiting for its lanes takes no task of another call's meanwhile, so pool work may be started while
//     holding a mutex [ParallelLimits.AThreadWaitingForItsPiecesTakesNoOtherCallsPiece];
//   - a lane that no worker took is run by the caller as it waits, and a pass inside a loop of oneTBB's whose group was
//     cancelled runs every piece or fails [ParallelCallers.ACallInsideACancelledLoopOfOneTbbsRunsEveryPieceOrFails];
//   - no thread has an arena of its own: threads that each make a call and end leave no memory and no thread behind,
//     also on busy CPUs, nor do calls made again and again [ParallelCallers.ThreadsThatComeAndGoLeaveNothingBehind,
//     ParallelCallers.ManyCallsLeaveNothingBehind];
//   - in a child forked after the pool started, every piece runs on the caller, with the pool's results
//     [ParallelAfterFork.ChildOfABusyPoolRunsPoolWorkOnTheCaller].
// A caller does wait for a lane that a worker took, for as long as that lane runs (its worker may have lost its CPU
// meanwhile): a scheduling outcome, not a promise.
#pragma once

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "error/error.hpp"
#include "platform/threads/body_status.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/lane_pieces.hpp"

namespace quarn {

namespace parallel_detail {

// ThreadSanitizer cannot see the hand-offs inside oneTBB, whose library is not instrumented: a task is
// queued and taken, and a wait ends, through the library's own atomics. In a ThreadSanitizer build these
// mark the orderings the pool does give: what the caller did before a pass happens before every task of
// it, and every task before the pass returns. Tasks of one pass stay unordered among themselves, so races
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

// An arena of the pool's, reserved to the calling thread alone until it unreserves it, or nullptr where none is free
// (or none could be made): every thread that runs pool work enters one while it spawns and waits for its lanes (see
// the top of this file).
tbb::task_arena* reserve_pool_arena() noexcept;
void unreserve_pool_arena(tbb::task_arena* arena) noexcept;

// Runs f() inside an arena of the pool's, where the calling thread may spawn tasks, or outside any where it could not
// enter one: none was free, or oneTBB had no memory for the thread's state. f then sees pool_entry() == refused and
// computes alone, as every pass it makes does.
template <class F>
decltype(auto) pool_entered(F&& f) {
    if (pool_entry() != PoolEntry::outside) return std::forward<F>(f)();
    if (tbb::task_arena* const arena = reserve_pool_arena()) {
        struct Unreserve {
            tbb::task_arena* arena;
            ~Unreserve() { unreserve_pool_arena(arena); }
        };
        bool began = false;
        try {
            const Unreserve unreserve{arena};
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

// Runs run_piece(i) for i in [0, pieces) on the calling thread and on as many more as `width` has room for, one lane
// each: a pool task taking pieces (LanePieces) until none is left. The caller, as it waits, runs the lanes no worker
// took; the lane past the last, which it runs after, finds pieces only where oneTBB could not make the tasks or skipped
// them. A worker in a lane computes for the width, and what it runs in parallel takes its places from it too. Every
// piece runs on the caller where the width has no room, or no arena of the pool's is free.
template <class RunPiece>
void run_in_lanes(CallWidth& width, std::size_t pieces, RunPiece& run_piece) {
    const auto every_piece_here = [&] {
        for (std::size_t i = 0; i != pieces; ++i) run_piece(i);
    };
    // Places taken for the workers that run the lanes (or the caller, where none took one): extra + 1 lanes run in the
    // pool's tasks, none tied to the caller, and one past the last on the caller once those have ended.
    const std::size_t extra = width.take(pieces - 1);
    if (extra == 0) return every_piece_here();
    std::size_t kept = extra;  // the places taken for the lanes and not yet put back
    LanePieces lane_pieces(pieces, extra + 1);  // constructed before any lane can look
    const auto lane = [&](std::size_t lane_number) {
        for (std::size_t i = lane_pieces.next(lane_number); i != LanePieces::kNone; i = lane_pieces.next(lane_number))
            run_piece(i);
    };
    const char started = 0, finished = 0;  // addresses naming the pass's start and end for the sanitizer
    const pthread_t caller = ::pthread_self();
    happens_before(&started);
    pool_entered([&] {
        if (pool_entry() != PoolEntry::inside) {
            // No lane will run: the places taken for them go back to the call's other threads first.
            width.put_back(std::exchange(kept, 0));
            return every_piece_here();
        }
        // The lanes are spread as oneTBB spreads a loop, halves that a worker which took one splits again, so that the
        // workers find them in each other's slots too, not only in the caller's. Isolated (see the top of this file).
        const auto run_lanes = [&](const tbb::blocked_range<std::size_t>& lanes) {
            happens_after(&started);  // oneTBB's own hand-over is invisible to the sanitizer
            if (::pthread_equal(::pthread_self(), caller)) {
                for (std::size_t i = lanes.begin(); i != lanes.end(); ++i) lane(i);
                return;
            }
            {
                const PoolEntryScope inside(PoolEntry::inside);
                const ComputingFor computing(&width);
                for (std::size_t i = lanes.begin(); i != lanes.end(); ++i) lane(i);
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
            lane(extra + 1);
        });
    });
    happens_after(&finished);
    width.put_back(kept);
}

}  // namespace parallel_detail

// Runs body over the fixed pieces [i*grain, min(count, (i+1)*grain)) for i = 0 .. ceil(count/grain)-1,
// on the work-stealing pool (inline on the calling thread when there is one piece). `body` is
// `Status(std::size_t begin, std::size_t end)` or `void(std::size_t begin, std::size_t end)`.
// Every piece runs; the result is the failure of the lowest-indexed failing piece, or ok. A C++
// exception thrown by a body never escapes: std::bad_alloc becomes AllocationFailed, another
// std::exception an Error with its what() text, anything else "unknown exception". Piece boundaries
// depend only on count and grain, never on the number of threads, so per-piece partial results
// combined in piece order are deterministic.
// A grain of 0 counts as 1. The pieces run on the calling thread and on as many more as the width it computes in has
// room for (parallel_detail::OpenedWidth).
template <class Body>
Status parallel_for(std::size_t count, std::size_t grain, Body&& body) {
    if (count == 0) return {};
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = count / grain + (count % grain != 0);
    if (pieces == 1) return parallel_detail::run_body(body, std::size_t{0}, count);
    parallel_detail::LowestFailure failure;
    const auto run_piece = [&](std::size_t i) {
        const std::size_t begin = i * grain;
        Status st = parallel_detail::run_body(body, begin, begin + std::min(grain, count - begin));
        if (!st.ok()) failure.record(i, std::move(st).error());
    };
    const parallel_detail::OpenedWidth opened;
    parallel_detail::run_in_lanes(opened.width(), pieces, run_piece);
    return failure.result();
}

}  // namespace quarn
