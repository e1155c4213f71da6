// parallel.hpp - the process's one work-stealing pool: parallel loops, ordered stages, thread limits.
//
// The only file that includes oneTBB. Every task body runs behind a catch-all, so no C++ exception leaves
// the pool: a body's failure comes back as a Status.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// Token storage of a chain of ordered stages: a slot is reused once its token has been consumed, so per-token
// state (buffers, compressor streams) is allocated about max_in_flight times, not once per token.
template <class Token>
class TokenSlots {
public:
    struct Slot {
        Token token{};
        Status status;
    };

    Slot* acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            Slot* slot = free_.back();
            free_.pop_back();
            return slot;
        }
        // Room in the free list for every slot, so release never allocates.
        free_.reserve(all_.size() + 1);
        all_.push_back(std::make_unique<Slot>());
        return all_.back().get();
    }
    void release(Slot* slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->status = {};
        free_.push_back(slot);
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> all_;
    std::vector<Slot*> free_;
};

// The items of one parallel_for_each_waiting call, shared by the caller and its helpers.
struct WaitingItems {
    WaitingItems(std::size_t count, const StopSource* outer) : count(count), stop(outer) {}

    // Takes items until none is left, each run only while no stop is requested (EINTR otherwise).
    template <class Body>
    void take(Body& body) noexcept {
        StopScope scope(stop);
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            Status st = stop.stop_requested() ? Status(Error::io_errno(EINTR)) : run_task(body, i);
            if (!st.ok()) failure.record(i, std::move(st).error());
            std::lock_guard<std::mutex> lock(mutex);
            if (++done == count) finished.notify_all();
        }
    }

    // Waits until every item has ended, in steps: between them a stop already requested interrupts the helpers again
    // (one may have begun its wait just after the first signal), and signals that end the call request it.
    Status wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, kSignalCheckInterval, [&] { return done == count; })) {
            lock.unlock();
            if (stop.stop_requested()) {
                stop.interrupt_workers();
            } else if (signals_end_call()) {
                stop.request_stop();
            }
            lock.lock();
        }
        return failure.take();
    }

    const std::size_t count;
    StopSource stop;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // items ended
    LowestFailure failure;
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

// Runs body(i) for every i in [0, count), `Status(std::size_t)` or `void(std::size_t)`, each item taken by the caller
// or by one of up to a pool's width of helper tasks, for work that may wait on the system for long (opening a file on
// a server that has stopped answering). A caller of
// parallel_for waits inside the pool, where a signal reaches it but not its tasks; here the caller takes items too and
// then waits for the others in steps of kSignalCheckInterval, asking between them whether signals end its call.
// Once they do (or an item's interrupted wait ends the call, or the stop the caller works for is requested), the
// waits of the threads still running items are interrupted and they end with EINTR, as do the items not begun.
// Returns once every item taken has ended: the failure of the lowest-indexed failing item, or ok.
template <class Body>
Status parallel_for_each_waiting(std::size_t count, Body&& body) {
    if (count == 0) return {};
    parallel_detail::WaitingItems items(count, current_stop_source());
    if (pool_left_behind_by_fork()) {
        items.take(body);
        return items.wait_for_all();
    }
    const auto slots = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    tbb::task_group helpers;
    parallel_detail::happens_before(&items);
    for (std::size_t helper = 1; helper < std::min(count, slots); ++helper) {
        try {
            helpers.run([&items, &body]() noexcept {
                parallel_detail::happens_after(&items);
                items.take(body);
            });
        } catch (...) {
            break;  // fewer helpers: the caller takes their items
        }
    }
    items.take(body);
    Status status = items.wait_for_all();
    // Every item has ended: what is left of the helpers finds none, and the group's wait takes no longer.
    try {
        helpers.wait();
    } catch (...) {
        if (status.ok()) status = parallel_detail::error_from_current_exception();
    }
    return status;
}

// Runs f() so that, while it waits for its own pool tasks, the calling thread takes no unrelated
// tasks (tbb::this_task_arena::isolate): required around pool work started while holding a mutex.
template <class F>
decltype(auto) isolated(F&& f) {
    if (pool_left_behind_by_fork()) return std::forward<F>(f)();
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
    tbb::task_arena arena(static_cast<int>(std::clamp(threads, 1u, pool_thread_limit())));
    return arena.execute([&]() -> decltype(auto) { return std::forward<F>(f)(); });
}

// A chain of ordered stages: `produce(Token&) -> bool` is called serially in order until it returns false;
// `work(Token&) -> Status` runs in parallel on up to `max_in_flight` tokens; `consume(Token&) -> Status`
// runs serially in production order. The first failure stops production and is returned; no exception
// escapes. (Used by the .nii.gz, Mgzip and jvol writers: pieces compressed in parallel, written in order.)
// Tokens are default-constructed and reused: `produce` receives a token that may hold an earlier
// token's state (its buffers keep their capacity), so it sets every field the later stages read.
// `work` and `consume` may also return void. Tokens after the first failure skip `work` and `consume`.
template <class Token, class Produce, class Work, class Consume>
Status ordered_stages(std::size_t max_in_flight, Produce&& produce, Work&& work, Consume&& consume) {
    using Slots = parallel_detail::TokenSlots<Token>;
    using Slot = typename Slots::Slot;
    Slots slots;
    // A failed token stops production at once; later tokens skip their stages only once the output
    // stage has met a failure, since an earlier token may still be on its way there.
    std::atomic<bool> stop_producing{false};
    std::atomic<bool> output_failed{false};
    std::optional<Error> produce_error;  // touched by the serial input stage only
    std::optional<Error> consume_error;  // touched by the serial output stage only
    // The next produced token, or nullptr once production stops.
    const auto next_token = [&]() -> Slot* {
        if (stop_producing.load(std::memory_order_acquire)) return nullptr;
        Slot* slot = nullptr;
        bool more = false;
        try {
            slot = slots.acquire();
            more = produce(slot->token);
        } catch (...) {
            produce_error = parallel_detail::error_from_current_exception();
        }
        if (more) return slot;
        if (slot) slots.release(slot);
        return nullptr;
    };
    // Addresses naming, for the sanitizer, the call's start and end and the turns of the serial stages;
    // a token's stages are ordered through its slot's address.
    const char started = 0, finished = 0, input_turn = 0, output_turn = 0;
    using parallel_detail::happens_after;
    using parallel_detail::happens_before;
    const auto middle = [&](Slot* slot) -> Slot* {
        happens_after(slot);
        if (!output_failed.load(std::memory_order_acquire)) {
            slot->status = parallel_detail::run_task(work, slot->token);
            if (!slot->status.ok()) stop_producing.store(true, std::memory_order_release);
        }
        happens_before(slot);
        return slot;
    };
    const auto output = [&](Slot* slot) {
        happens_after(slot);
        happens_after(&output_turn);
        if (!consume_error) {
            Status st = slot->status.ok() ? parallel_detail::run_task(consume, slot->token) : std::move(slot->status);
            if (!st.ok()) {
                consume_error = std::move(st).error();
                output_failed.store(true, std::memory_order_release);
                stop_producing.store(true, std::memory_order_release);
            }
        }
        slots.release(slot);
        happens_before(&output_turn);
        happens_before(&finished);
    };
    const auto input = [&](tbb::flow_control& fc) -> Slot* {
        happens_after(&started);
        happens_after(&input_turn);
        Slot* slot = next_token();
        if (slot) happens_before(slot);
        else fc.stop();
        happens_before(&input_turn);
        happens_before(&finished);
        return slot;
    };
    try {
        if (pool_left_behind_by_fork()) {
            while (Slot* slot = next_token()) output(middle(slot));
        } else {
            happens_before(&started);
            tbb::parallel_pipeline(std::max<std::size_t>(max_in_flight, 1),
                                   tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order, input) &
                                       tbb::make_filter<Slot*, Slot*>(tbb::filter_mode::parallel, middle) &
                                       tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, output));
        }
    } catch (...) {
        return parallel_detail::error_from_current_exception();  // the pool itself failed (task allocation)
    }
    happens_after(&finished);
    // Tokens reach the output stage in order, so its failure comes from an earlier token than any
    // failure of production.
    if (consume_error) return std::move(*consume_error);
    if (produce_error) return std::move(*produce_error);
    return {};
}

}  // namespace quarn
