// parallel.hpp - the process's one work-stealing pool: parallel loops within a call's width.
//
// The only file that includes oneTBB (with parallel.cpp). What it keeps:
//   - the pool's arenas, pool_size() of them, made when the pool first runs; a thread that runs pool work enters one
//     reserved to it alone while it does, so no thread gets an arena of its own, and one that made a call and ended
//     leaves none behind;
//   - at most a call's width of threads compute for it (call_width.hpp);
//   - a lane of a call that no thread of the pool took is run by the thread that waits for it; that thread waits only
//     for lanes another thread took, as long as that one takes (it may have lost its CPU meanwhile);
//   - a thread waiting for its own pool tasks takes no unrelated task meanwhile (every wait is isolated), so pool work
//     may be started while holding a mutex;
//   - no C++ exception leaves the pool: a body's failure comes back as a Status (task_status.hpp);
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
#include <new>
#include <utility>

#include "error/error.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/pool_threads.hpp"
#include "platform/threads/task_status.hpp"

namespace quarn {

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
// (or none could be made): every thread that runs pool work enters one while it spawns and waits for its lanes.
// oneTBB gives a thread that spawns tasks outside any arena one of its own, kept after the thread ends until the
// workers that joined it leave, and on busy CPUs they leave late, so threads that each made a call and ended would
// leave arenas behind, each searched by the workers.
tbb::task_arena* reserve_pool_arena() noexcept;
void unreserve_pool_arena(tbb::task_arena* arena) noexcept;

// Runs f() inside an arena of the pool's, where the calling thread may spawn tasks, or outside any where it could not
// enter one: none was free, or oneTBB had no memory for the thread's state. f then sees pool_entry() == refused and
// computes alone, as every pool call it makes does.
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

// The pieces of one call, split into contiguous blocks, one per lane (up to kMostBlocks): a lane takes its own block's
// pieces from the front, so that the thread running it walks through neighbouring pieces, and the memory they read
// and write, in order, as the system's prefetching expects; then it takes pieces one at a time from the backs of the
// others' blocks until none is left. Lanes are not tied to threads: which thread runs which lane is oneTBB's choice,
// call by call. Every piece is taken once: a block's front and back move under one atomic word. Calls of
// more than kMostPieces pieces share one counter instead.
class LanePieces {
public:
    static constexpr std::size_t kNone = ~std::size_t{0};

    LanePieces(std::size_t pieces, std::size_t lanes) noexcept;
    LanePieces(const LanePieces&) = delete;
    LanePieces& operator=(const LanePieces&) = delete;

    // The next piece for lane `lane` (any lane number; one past the last lane takes only from the backs), or kNone.
    std::size_t next(std::size_t lane) noexcept;

private:
    // Few: their storage is on the stack of every call, nested ones and those that run alone too. Lanes past the
    // blocks take from the backs alone.
    static constexpr std::size_t kMostBlocks = 16;
    static constexpr std::uint64_t kMostPieces = 0xFFFFFFFF;  // a block's bounds fit a half of its word
    // A block's next piece from the front in the low half, one past its last piece in the high half.
    struct alignas(64) Block {
        std::atomic<std::uint64_t> span;
    };

    bool take_front(Block& block, std::size_t& piece) noexcept;
    bool take_back(Block& block, std::size_t& piece) noexcept;
    Block& block(std::size_t b) noexcept { return std::launder(reinterpret_cast<Block*>(storage_))[b]; }

    const std::size_t pieces_;
    std::size_t blocks_ = 0;                     // 0: the shared counter
    std::atomic<std::size_t> shared_next_{0};  // where blocks_ is 0
    // Storage for the most blocks, of which only those in use are made: a call touches one cache line per block besides
    // the one of these counts.
    alignas(Block) unsigned char storage_[kMostBlocks * sizeof(Block)];
};

// Runs run_piece(i) for i in [0, pieces) on the calling thread and on as many more as `width` has room for: each is
// given a lane, a pool task taking pieces (LanePieces) until none is left. A lane that no thread took yet is run by the
// caller as it waits, and finds nothing left; a thread of the pool in a lane computes for the width, and what it runs
// in parallel takes its places from it too.
template <class RunPiece>
void run_in_lanes(CallWidth& width, std::size_t pieces, RunPiece& run_piece) {
    const std::size_t extra = width.take(pieces - 1);
    if (extra == 0) {
        for (std::size_t i = 0; i != pieces; ++i) run_piece(i);
        return;
    }
    LanePieces lane_pieces(pieces, extra + 1);  // constructed before any lane can look
    const auto lane = [&](std::size_t lane_number) {
        for (std::size_t i = lane_pieces.next(lane_number); i != LanePieces::kNone; i = lane_pieces.next(lane_number))
            run_piece(i);
    };
    const char started = 0, finished = 0;  // addresses naming the call's start and end for the sanitizer
    const pthread_t caller = ::pthread_self();
    happens_before(&started);
    pool_entered([&] {
        if (pool_entry() != PoolEntry::inside) {
            for (std::size_t i = 0; i != pieces; ++i) run_piece(i);
            return;
        }
        // The lanes are spread as oneTBB spreads a loop, halves that a worker which took one splits again, so that the
        // workers find them in each other's slots too, not only in the caller's. Isolated: while it waits for its
        // lanes, the thread takes no task of another call's, which might wait for a mutex the thread holds, or keep
        // it long after its own lanes ended.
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
    width.put_back(extra);
}

}  // namespace parallel_detail

// Runs body over the fixed pieces [i*grain, min(count, (i+1)*grain)) for i = 0 .. ceil(count/grain)-1,
// on the work-stealing pool (inline on the calling thread when there is one piece). `body` is
// `Status(std::size_t begin, std::size_t end)` or `void(std::size_t begin, std::size_t end)`.
// Every piece runs; the result is the failure of the lowest-indexed failing piece, or ok. A C++
// exception thrown by a body never escapes: std::bad_alloc becomes AllocationFailed, anything else
// an Error with its what() text. Piece boundaries depend only on count and grain, never on the
// number of threads, so per-piece partial results combined in piece order are deterministic.
// A grain of 0 counts as 1. The pieces run on as many threads as the width of the call has room for
// (parallel_detail::OpenedWidth).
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
    const parallel_detail::OpenedWidth call;
    parallel_detail::run_in_lanes(call.width(), pieces, run_piece);
    return failure.take();
}

}  // namespace quarn
