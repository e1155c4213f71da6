// waiting_calls.hpp - calls whose work waits on the system while their caller waits for it in steps, asking between
// them whether signals end the call: items run by stand-ins of quarn's and the pool's helper tasks, and ordered stages.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "platform/interruption.hpp"
#include "platform/parallel.hpp"

namespace quarn {

namespace parallel_detail {

// What the caller of a call whose pool threads may wait on the system does between its waits for them: once the stop
// is requested, it interrupts again the threads still working for it (one may have begun its wait just after the last
// signal); until then, it asks whether signals end the call, and requests the stop where they do.
inline void check_between_waits(StopSource& stop) {
    if (stop.stop_requested()) {
        stop.interrupt_workers();
    } else if (signals_end_call()) {
        stop.request_stop();
    }
}

// Threads of quarn's own that take a waiting call's items while its caller sleeps between its signal checks, each
// working for one call at a time. A call borrows up to the pool's width of them and starts as many of the pool's helper
// tasks but one, and the first `width` threads to come take the items: the pool's workers where they are at hand (on an
// idle machine they often are, awake from the last call), the stand-ins where they are not. On a loaded machine TBB's
// workers took 50 to 300 ms to join a call's arena (measured with two busy processes per CPU), a stand-in woken by its
// borrower microseconds; a caller that sleeps leaves its own CPU to nobody. Stand-ins are started when no idle one is
// left, up to pool_thread_limit() (more would only take turns on the same CPUs), and live for the process.
class StandIn;

// What a stand-in runs for the call that borrowed it; the function lets no exception out.
struct StandInWork {
    void (*run)(void* context) noexcept;
    void* context;
};

// Stand-ins borrowed for one call: each runs the work once, on the CPUs the borrowing thread may run on, and is idle
// again for any call once its run returns. Given back when this goes, or before: the work is withdrawn from those that
// have not begun it, and the giving back waits for those still running it, so that nothing the work reaches is gone
// while it runs. Give them back only once the work has nothing left to do, so that the wait is short.
class BorrowedStandIns {
public:
    // Up to `most`: idle stand-ins, and new ones while fewer than the limit live; fewer, or none, where no more can be
    // had (the call then has fewer threads, and its caller takes items once they were left untaken for a step).
    BorrowedStandIns(StandInWork work, std::size_t most);
    ~BorrowedStandIns();
    BorrowedStandIns(const BorrowedStandIns&) = delete;
    BorrowedStandIns& operator=(const BorrowedStandIns&) = delete;

    std::size_t lent() const { return loans_.size(); }
    // Gives them back now rather than when this goes.
    void give_back();

    // One stand-in lent to this call: the loan's number tells it from a later loan of the same stand-in.
    struct Loan {
        StandIn* stand_in;
        std::uint64_t number;
    };

private:
    std::vector<Loan> loans_;
};

// The items of one parallel_for_each_waiting call, shared by the caller, its stand-ins and its helpers. At most `width`
// threads work on them at once; a thread joins only while fewer do.
struct WaitingItems {
    WaitingItems(std::size_t count, const StopSource* outer, std::size_t width)
        : count(count), width(width), stop(outer) {}

    // Counts the calling thread among those working on the items, while fewer than `width` do.
    bool join() noexcept {
        std::size_t working = at_work.load();
        while (working < width) {
            if (at_work.compare_exchange_weak(working, working + 1)) return true;
        }
        return false;
    }
    void leave() noexcept { at_work.fetch_sub(1); }

    // Runs the next item, if any is left, only while no stop is requested (EINTR otherwise); false where none was.
    template <class Body>
    bool take_one(Body& body) noexcept {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return false;
        Status st = stop.stop_requested() ? Status(Error::io_errno(EINTR)) : run_task(body, i);
        if (!st.ok()) failure.record(i, std::move(st).error());
        std::lock_guard<std::mutex> lock(mutex);
        if (++done == count) finished.notify_all();
        return true;
    }

    // A stand-in's or a helper's part: items until none is left, where it may join.
    template <class Body>
    void take(Body& body) noexcept {
        if (!join()) return;
        {
            StopScope scope(stop);
            while (take_one(body)) {
            }
        }
        leave();
    }

    // The caller's part: waits until every item has ended, in steps, checking between them (check_between_waits). It
    // takes items itself, each right after a check, at once where nobody else works for the call (`take_at_once`),
    // else only once items were left untaken for a step with fewer than `width` threads at work (every stand-in at
    // work for other calls, or threads late): a signal that came while the call began, or while the caller ran its
    // last item, found no wait of the caller's to interrupt, and is seen before it begins one. A call whose stop was
    // requested fails (EINTR) unless an item failed first.
    template <class Body>
    Status run_as_caller(Body& body, bool take_at_once) {
        StopScope scope(stop);
        std::unique_lock<std::mutex> lock(mutex);
        bool take_now = take_at_once;
        for (;;) {
            if (!take_now && finished.wait_for(lock, kSignalCheckInterval, [&] { return done == count; })) break;
            lock.unlock();
            check_between_waits(stop);
            bool took = false;
            if (join()) {
                took = take_one(body);
                leave();
            }
            lock.lock();
            if (done == count) break;
            take_now = took;  // the caller takes the rest too, each after a check, while it may join
        }
        Status status = failure.take();
        if (status.ok() && stop.stop_requested()) return Error::io_errno(EINTR);
        return status;
    }

    const std::size_t count;
    const std::size_t width;  // the most threads at work on the items at once
    StopSource stop;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> at_work{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // items ended
    LowestFailure failure;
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

// One ordered_stages call, shared by the caller and its helpers. Each of them does whatever it finds to do: consume
// the oldest token once its work is done (one thread at a time, in order), or produce the next token (one thread at a
// time, in order) and work on it, until production has ended and every token produced is consumed. A helper with
// nothing to do leaves, so that no pool thread waits here while another call could use it (a consume may wait on a
// server that stopped answering for as long as it likes); whoever opens a role nobody holds wakes the caller, where
// it waits, or starts a helper for it, up to the pool's width. The caller waits in steps, checking between them
// (check_between_waits), so that a stage waiting on the system on any thread ends once signals end the call. Each
// stage runs isolated: one that itself waits inside the pool takes no unrelated task meanwhile, since a helper of this
// call run there could wait for the token under it.
template <class Token, class Produce, class Work, class Consume>
class OrderedCall {
public:
    using Slot = typename TokenSlots<Token>::Slot;

    OrderedCall(std::size_t max_in_flight, std::size_t helper_limit, Produce& produce, Work& work, Consume& consume)
        : stop(current_stop_source()),
          ring_(max_in_flight),
          helper_limit_(helper_limit),
          caller_consumes_each_(helper_limit == 0),
          produce_(produce),
          work_(work),
          consume_(consume) {
        if (helper_limit_ > 0) helper_tasks_.emplace();
    }

    // Takes part as the caller, then waits for the helpers still leaving. The failure of the first token that reached
    // the consume stage failing, else that of production, else EINTR where the call's stop was requested.
    Status run() {
        take_part(true);
        Status status = result();
        if (helper_tasks_) {
            Status waited = helper_tasks_->wait();
            if (status.ok()) status = std::move(waited);
        }
        happens_after(&helpers_ended_);
        return status;
    }

    StopSource stop;

private:
    struct InFlight {
        Slot* slot = nullptr;
        bool worked = false;  // its work has ended
    };

    void take_part(bool caller) {
        StopScope scope(stop);
        std::unique_lock<std::mutex> lock(mutex_);
        // The caller consumes (writes, which may wait on the system for long) only after it asked the signal check: a
        // signal that came while it compressed found no wait of its to interrupt, and is seen before it begins one. It
        // leaves consuming to the helpers, unless none may run or a token waited a step for them.
        // Where it consumes each token, the check before one is asked once a step at most: where the call released the
        // interpreter lock, each ask takes it back, which costs up to a switch interval while another thread holds it.
        bool checked = false;
        auto next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
        std::chrono::steady_clock::time_point last_check{};
        for (;;) {
            if (caller && !checked && caller_consumes_each_ && may_consume() && !halted()) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_check >= kSignalCheckInterval) {
                    lock.unlock();
                    check_between_waits(stop);
                    lock.lock();
                    last_check = now;
                }
                checked = true;
                continue;
            }
            const bool consumes = !caller || checked || halted();
            if ((consumes && consume_oldest(lock, caller)) || produce_next(lock, caller)) {
                checked = false;
                continue;
            }
            if (to_start_ > 0 || wake_caller_) {  // what the last stage opened, handed on before this thread waits
                unlock_and_hand_on(lock);
                lock.lock();
                continue;
            }
            if (finished()) {
                if (!caller) --helpers_running_;
                lock.unlock();
                changed_.notify_all();
                return;
            }
            if (!caller) {
                --helpers_running_;
                return;
            }
            caller_waits_ = true;
            changed_.wait_until(lock, next_check);
            caller_waits_ = false;
            if (std::chrono::steady_clock::now() < next_check) continue;
            // A token waited a whole step for a consume: the helpers are busy elsewhere, and the caller consumes too.
            if (may_consume()) caller_consumes_each_ = true;
            lock.unlock();
            check_between_waits(stop);
            lock.lock();
            checked = true;
            last_check = std::chrono::steady_clock::now();
            next_check = last_check + kSignalCheckInterval;
        }
    }

    // Asked once the caller's part has ended: the run is finished, and no thread changes what it reads any more. A
    // call whose stop was requested fails whatever its tokens became: a stop that came after the last token was
    // produced may have dropped others (tokens are dropped only after a stop or a failed consume), and one that came
    // later still means the caller's signals ended the call.
    Status result() {
        if (consume_error_) return std::move(*consume_error_);
        if (produce_error_) return std::move(*produce_error_);
        if (!production_over_ || stop.stop_requested()) return Error::io_errno(EINTR);
        return {};
    }

    // Tokens are only dropped from here on.
    bool halted() const { return output_failed_ || stop.stop_requested(); }

    // Production has ended (or stopped) and every token produced has been consumed or dropped.
    bool finished() const {
        return (production_over_ || stop_producing_ || output_failed_ || stop.stop_requested()) && !producing_ &&
               retired_ == produced_;
    }

    // The oldest token's work has ended and nobody consumes.
    bool may_consume() const {
        return !consuming_ && retired_ != produced_ && ring_[retired_ % ring_.size()].worked;
    }

    // Nobody produces, and the next token may be produced.
    bool may_produce() const {
        return !producing_ && !production_over_ && !stop_producing_ && !output_failed_ && !stop.stop_requested() &&
               produced_ - retired_ != ring_.size();
    }

    // Counts what to do for each role nobody holds, but one where the calling thread goes on to take one
    // (`taking_one`; the caller takes no consume while helpers may): wake the caller where it waits and would take it,
    // else start a helper while fewer than the limit run. Done once the lock is let go (unlock_and_hand_on), so that
    // nobody waits for it at once.
    void hand_on(bool taking_one, bool by_caller) {
        const bool caller_consumes = caller_consumes_each_ || halted();
        int consume = int{may_consume()}, produce = int{may_produce()};
        if (taking_one) {
            if (consume > 0 && (!by_caller || caller_consumes)) {
                consume = 0;
            } else {
                produce = 0;
            }
        }
        if (caller_waits_ && !wake_caller_ && (produce > 0 || (consume > 0 && caller_consumes))) {
            wake_caller_ = true;
            (produce > 0 ? produce : consume) = 0;
        }
        for (int open = consume + produce; open > 0 && helpers_running_ < helper_limit_; --open) {
            ++helpers_running_;
            ++to_start_;
        }
    }

    void unlock_and_hand_on(std::unique_lock<std::mutex>& lock) {
        const bool wake = std::exchange(wake_caller_, false);
        std::size_t start = std::exchange(to_start_, 0);
        lock.unlock();
        if (wake) changed_.notify_all();
        for (; start > 0; --start) start_helper();
    }

    void start_helper() {
        happens_before(this);
        const bool started = helper_tasks_->start([this]() noexcept {
            happens_after(this);
            {
                const HelperTakesInterruptions interruptible;
                take_part(false);
            }
            happens_before(&helpers_ended_);
        });
        if (!started) {
            const std::lock_guard<std::mutex> lock(mutex_);  // one helper fewer: the others do its share
            --helpers_running_;
        }
    }

    // Consumes the oldest token if its work has ended and nobody consumes; after a failure reached this stage, or a
    // stop, tokens are only dropped. The lock is held on entry and return.
    bool consume_oldest(std::unique_lock<std::mutex>& lock, bool by_caller) {
        if (!may_consume()) return false;
        Slot* const slot = std::exchange(ring_[retired_ % ring_.size()], InFlight{}).slot;
        consuming_ = true;
        const bool dropping = halted();
        hand_on(false, by_caller);
        unlock_and_hand_on(lock);
        Status st = std::move(slot->status);
        if (st.ok() && !dropping) st = isolated([&] { return run_task(consume_, slot->token); });
        slots_.release(slot);
        lock.lock();
        if (!st.ok() && !output_failed_) {
            consume_error_ = std::move(st).error();
            output_failed_ = true;
        }
        consuming_ = false;
        ++retired_;
        hand_on(true, by_caller);
        return true;
    }

    // Produces the next token while there is room for it, then works on it (skipped after a failure reached the
    // consume stage, or a stop). The lock is held on entry and return.
    bool produce_next(std::unique_lock<std::mutex>& lock, bool by_caller) {
        if (!may_produce()) return false;
        producing_ = true;
        unlock_and_hand_on(lock);
        Slot* slot = nullptr;
        bool more = false;
        std::optional<Error> failure;
        try {
            slot = slots_.acquire();
            more = isolated([&] { return produce_(slot->token); });
        } catch (...) {
            failure = error_from_current_exception();
        }
        if (!more && slot != nullptr) slots_.release(slot);
        lock.lock();
        producing_ = false;
        if (!more) {
            production_over_ = true;
            produce_error_ = std::move(failure);
            hand_on(true, by_caller);
            return true;
        }
        const std::size_t place = produced_++ % ring_.size();
        ring_[place].slot = slot;
        const bool dropping = halted();
        hand_on(false, by_caller);  // the next token may be produced, or the oldest consumed, meanwhile
        unlock_and_hand_on(lock);
        if (!dropping) slot->status = isolated([&] { return run_task(work_, slot->token); });
        lock.lock();
        if (!slot->status.ok()) stop_producing_ = true;  // the failure reaches the consume stage in its turn
        ring_[place].worked = true;
        hand_on(true, by_caller);
        return true;
    }

    TokenSlots<Token> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the caller waits on it
    std::vector<InFlight> ring_;       // the tokens in flight, token n at n % size
    std::size_t produced_ = 0;
    std::size_t retired_ = 0;  // consumed or dropped, in order
    bool producing_ = false;
    bool consuming_ = false;
    bool production_over_ = false;  // produce returned false (or threw)
    bool stop_producing_ = false;   // a token's work failed
    bool output_failed_ = false;    // a failure reached the consume stage
    bool caller_waits_ = false;
    bool wake_caller_ = false;
    const std::size_t helper_limit_;
    bool caller_consumes_each_;  // each token after a check: no helper may run, or they left a token waiting a step
    std::size_t helpers_running_ = 0;  // started and not yet left
    std::size_t to_start_ = 0;         // counted by hand_on, started once the lock is let go
    std::optional<Error> produce_error_;
    std::optional<Error> consume_error_;
    Produce& produce_;
    Work& work_;
    Consume& consume_;
    // Made only where helpers may start: a child forked after the pool started must not touch the pool.
    std::optional<HelperTasks> helper_tasks_;
    const char helpers_ended_ = 0;  // names, for the sanitizer, the helpers' last touch of the call
};

}  // namespace parallel_detail

// Runs body(i) for every i in [0, count), `Status(std::size_t)` or `void(std::size_t)`, for work that may wait on the
// system for long (opening a file on a server that has stopped answering). A caller of parallel_for waits inside the
// pool, where a signal reaches it but not its tasks; here the caller sleeps while up to the pool's width of threads
// take the items (the first to come of its stand-ins and the pool's helper tasks, all in one arena of that width, where
// what the items run in parallel runs too), waking in steps of kSignalCheckInterval to ask whether signals end its
// call. It takes items itself only right after such a check: all
// of them where nobody else may run them (a child forked after the pool started, a one-CPU pool whose stand-in works
// for another call), the rest once items were left untaken for a step with fewer than the width at work. A wait of its
// own would let a signal that comes between its check and its system call go unseen until that call ends.
template <class Body>
Status parallel_for_each_waiting(std::size_t count, Body&& body) {
    using parallel_detail::WaitingItems;
    if (count == 0) return {};
    if (pool_left_behind_by_fork()) {
        WaitingItems items(count, current_stop_source(), 1);
        return items.run_as_caller(body, true);
    }
    const std::size_t width = pool_width();
    WaitingItems items(count, current_stop_source(), width);
    parallel_detail::CallArena arena(width);
    const char helpers_ended = 0;  // names, for the sanitizer, the helpers' last touch of `items`
    const auto take = [&items, &body, &helpers_ended]() noexcept {
        parallel_detail::happens_after(&items);
        {
            const parallel_detail::HelperTakesInterruptions interruptible;
            items.take(body);
        }
        parallel_detail::happens_before(&helpers_ended);
    };
    parallel_detail::happens_before(&items);
    // The pool's threads other than the caller's own, as many as there are items, then the stand-ins: those that come
    // after the width's worth of threads find no room and leave. The helpers start first, while the caller can enter
    // the call's arena at once.
    const std::size_t started = arena.start(std::min(count, width - 1), take);
    using Take = decltype(take);
    struct Shared {
        parallel_detail::CallArena& arena;
        const Take& task;
    } shared{arena, take};
    parallel_detail::BorrowedStandIns stand_ins(
        {[](void* context) noexcept {
             auto& work = *static_cast<Shared*>(context);
             work.arena.enter(work.task);
         },
         &shared},
        std::min(count, width));
    Status status = items.run_as_caller(body, started == 0 && stand_ins.lent() == 0);
    // Every item has ended: what is left of the stand-ins and the helpers finds none, and neither wait takes longer.
    stand_ins.give_back();
    Status waited = arena.wait();
    if (status.ok()) status = std::move(waited);
    parallel_detail::happens_after(&helpers_ended);
    return status;
}

// A chain of ordered stages: `produce(Token&) -> bool` is called serially in order until it returns false;
// `work(Token&) -> Status` runs in parallel on up to `max_in_flight` tokens; `consume(Token&) -> Status`
// runs serially in production order. The first failure stops production and is returned; no exception
// escapes. (Used by the .nii.gz, Mgzip and jvol writers: pieces compressed in parallel, written in order.)
// Tokens are default-constructed and reused: `produce` receives a token that may hold an earlier
// token's state (its buffers keep their capacity), so it sets every field the later stages read.
// `work` and `consume` may also return void. Tokens after the first failure skip `work` and `consume`.
// The caller produces and works, leaves consuming to the helpers where they run, and, with nothing to do, waits for
// the others in steps of kSignalCheckInterval, asking between them whether signals end its call (a write on a pool
// thread may wait on a server that stopped answering). Once they do, or the stop the caller works for is requested, the
// waits of the threads in a stage are interrupted, the tokens left are dropped, and the call fails with EINTR unless a
// stage failed first. A stage that waits inside the pool does so in isolation. The caller computes (it produces and
// works), so the pool's threads and the caller make the call's width; it borrows no stand-in.
template <class Token, class Produce, class Work, class Consume>
Status ordered_stages(std::size_t max_in_flight, Produce&& produce, Work&& work, Consume&& consume) {
    max_in_flight = std::max<std::size_t>(max_in_flight, 1);
    const std::size_t width = pool_left_behind_by_fork() ? 1 : pool_width();
    using Call = parallel_detail::OrderedCall<Token, std::remove_reference_t<Produce>, std::remove_reference_t<Work>,
                                              std::remove_reference_t<Consume>>;
    Call call(max_in_flight, std::min(width, max_in_flight) - 1, produce, work, consume);
    return call.run();
}

}  // namespace quarn
