// waiting_calls.hpp - calls whose work waits on the system while their caller waits for it in steps, asking between
// them whether signals end the call: items and ordered stages, on stand-ins of quarn's.
#pragma once

#include <sched.h>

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

// What the caller of a call whose threads may wait on the system does between its waits for them: once the stop
// is requested, it interrupts again the threads still working for it (one may have begun its wait just after the last
// signal); until then, it asks whether signals end the call, and requests the stop where they do.
inline void check_between_waits(StopSource& stop) {
    if (stop.stop_requested()) {
        stop.interrupt_workers();
    } else if (signals_end_call()) {
        stop.request_stop();
    }
}

// How long a thread that waits for another's hand-off (a stand-in for its next call, a caller for its items, the giving
// back for the runs' ends) first spins before it sleeps: one between two awake threads takes a few microseconds, while
// waking a thread asleep took tens on an idle VM, four times over a short call. Only where the call may run on more
// than one CPU: on one, the spin would only keep the thread it waits for from running.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// What the calling thread spins for now: kSpinBeforeSleep after a spin that ended in its hand-off, half as long after
// each that did not, down to 1/32 of it, and the whole of it again once every 16 such: where the threads it waits for
// must first win a CPU back from other processes, spinning only takes from them.
std::chrono::nanoseconds spin_allowance() noexcept;
void note_spin(bool handed_off) noexcept;

// Spins until `ready()`, for at most spin_allowance(); whether it became so.
template <class Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spin_allowance();
    for (unsigned i = 1;; ++i) {
        if (ready()) {
            note_spin(true);
            return true;
        }
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            note_spin(false);
            return false;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// Threads of quarn's own to which a call hands what its caller must not wait on itself (a file to open, a write),
// each working for one call at a time: the stand-ins. A call lends them directly, and an idle one sleeps on a condition
// of its own, woken at once: what is handed on begins within microseconds, also where other processes keep every CPU
// busy. The pool's workers are not asked: oneTBB's workers spin, yielding, in the arena where they last worked before
// they look at another, and on a busy CPU every yield hands the CPU to the busy process, so they took from 50 ms to
// seconds to come to a call. Stand-ins are started when no idle one is left, up to stand_in_limit(), and live for the
// process.
class StandIn;
class StandIns;

// The most stand-ins the process keeps: four per thread the pool started with (pool_size()). A call is lent at most the
// pool's width of them, so four calls find theirs at once, those whose files hang included; past that a caller works
// itself (see parallel_for_each_waiting).
std::size_t stand_in_limit();

// The stand-ins lent to one call, each to run `run(context)` once, on the CPUs the thread that makes this may run on,
// and idle again for any call once that run returns. Given back when this goes, or before: the work is withdrawn from
// those that have not begun it, and the giving back waits for those still running it, so that nothing the work
// reaches is gone while it runs. Give them back only once the work has nothing left to do, so that the wait is short.
class CallHelpers {
public:
    using Run = void (*)(void* context) noexcept;

    CallHelpers(Run run, void* context) noexcept;
    // Runs task(), which lets no exception out and outlives this.
    template <class F>
    explicit CallHelpers(F& task) noexcept
        : CallHelpers([](void* context) noexcept { (*static_cast<F*>(context))(); }, &task) {
        static_assert(std::is_nothrow_invocable_v<F&>, "a stand-in's work lets no exception out");
    }
    ~CallHelpers() { give_back(); }
    CallHelpers(const CallHelpers&) = delete;
    CallHelpers& operator=(const CallHelpers&) = delete;

    // Lends up to `most` more stand-ins: idle ones, and new ones while fewer than the limit live; how many (fewer, or
    // none, where no more can be had: the call then has fewer threads). Any thread working for the call may lend more.
    // With `home`, for a lender that sleeps until the work ends: the first one lent, where it sleeps, is woken on the
    // lender's CPU (homed()), and the lender leaves that CPU to it: a thread woken on a CPU that was idle runs slower
    // for a while on a virtual machine.
    std::size_t lend(std::size_t most, bool home = false) noexcept;
    // Whether a stand-in was woken on the lender's CPU: the lender then neither spins there nor waits for it spinning.
    bool homed() const noexcept { return home_cpu_ >= 0; }
    // Gives them back now rather than when this goes; more may be lent after.
    void give_back() noexcept;
    // Whether a thread waiting for the work's hand-offs spins first (kSpinBeforeSleep): the work may run on more than
    // one CPU.
    bool spins() const noexcept { return spins_; }
    // Whether the thread that lends them computes for the call from now on (a save's caller), or waits. A stand-in does
    // not start on the CPU of another thread computing for the call, one lent before it or such a lender, while another
    // of the call's CPUs is free: woken where no CPU is idle, a thread is woken where it last ran and kept there, so
    // two would take turns on one CPU.
    void lender_computes(bool computes) noexcept;

private:
    friend class StandIns;

    const Run run_;
    void* const context_;
    std::optional<cpu_set_t> cpus_;  // where the work runs (unknown past CPU_SETSIZE: the stand-ins keep theirs)
    bool spins_ = true;
    std::atomic<int> lender_cpu_{-1};  // the lender's CPU while it computes for the call, else -1
    int home_cpu_ = -1;                // the lender's CPU, where a stand-in was woken on it; set by the lender
    std::mutex places_mutex_;
    cpu_set_t places_{};  // the CPUs lent stand-ins began their run on, one each, until it ends
    // Whether any was ever lent: a child forked after the pool started lends none, and never touches the stand-ins.
    std::atomic<bool> lent_ever_{false};
    std::atomic<std::size_t> running_{0};  // lent stand-ins that have begun their run and not ended it
    // Under the stand-ins' mutex: those lent that have not ended their run, linked through themselves, and whether
    // the giving back waits for them.
    StandIn* lent_ = nullptr;
    bool awaited_ = false;
    std::condition_variable ended_;
};

// The items of one parallel_for_each_waiting call, shared by the caller and its stand-ins. At most the call's width of
// threads work on them at once (a forked child's caller alone, without one); a thread joins only while it has room.
struct WaitingItems {
    WaitingItems(std::size_t count, const StopSource* outer, CallWidth* width)
        : count(count), width(width), stop(outer) {}

    // Takes a place of the call's width for the calling thread, where there is room.
    bool join() noexcept { return width == nullptr || width->take(1) == 1; }
    void leave() noexcept {
        if (width != nullptr) width->give(1);
    }

    // Runs the next item, if any is left, only while no stop is requested (EINTR otherwise); false where none was.
    template <class Body>
    bool take_one(Body& body) noexcept {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return false;
        Status st = stop.stop_requested() ? Status(Error::io_errno(EINTR)) : run_task(body, i);
        if (!st.ok()) failure.record(i, std::move(st).error());
        if (done.fetch_add(1) + 1 == count) {
            const std::lock_guard<std::mutex> lock(mutex);  // the caller looks under it before it sleeps
            finished.notify_all();
        }
        return true;
    }

    // A stand-in's part: items until none is left, where it may join.
    template <class Body>
    void take(Body& body) noexcept {
        if (!join()) return;
        {
            const ComputingFor computing(width);
            StopScope scope(stop);
            while (take_one(body)) {
            }
        }
        leave();
    }

    // The caller's part: waits until every item has ended (spinning first where `spin`), in steps, checking between
    // them (check_between_waits). It
    // takes items itself, each right after a check, at once where nobody else works for the call (`take_at_once`),
    // else only once items were left untaken for a step while the width had room (every stand-in lent at work for
    // other calls, or one late): a signal that came while the call began, or while the caller ran its last item, found
    // no wait of the caller's to interrupt, and is seen before it begins one. A call whose stop was requested fails
    // (EINTR) unless an item failed first.
    template <class Body>
    Status run_as_caller(Body& body, bool take_at_once, bool spin) {
        StopScope scope(stop);
        const auto all_done = [&] { return done.load() == count; };
        if (!take_at_once && spin && spin_until(all_done)) return result();
        std::unique_lock<std::mutex> lock(mutex);
        bool take_now = take_at_once;
        for (;;) {
            if (!take_now && finished.wait_for(lock, kSignalCheckInterval, all_done)) break;
            lock.unlock();
            check_between_waits(stop);
            bool took = false;
            if (join()) {
                {
                    const ComputingFor computing(width);
                    took = take_one(body);
                }
                leave();
            }
            lock.lock();
            if (all_done()) break;
            take_now = took;  // the caller takes the rest too, each after a check, while it may join
        }
        return result();
    }

    // Once every item has ended.
    Status result() {
        Status status = failure.take();
        if (status.ok() && stop.stop_requested()) return Error::io_errno(EINTR);
        return status;
    }

    const std::size_t count;
    CallWidth* const width;
    StopSource stop;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> done{0};  // items ended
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

// One ordered_stages call, shared by the caller and its helpers (stand-ins lent to it). Each of them does whatever it
// finds to do: consume the oldest token once its work is done (one thread at a time, in order), or produce the next
// token (one thread at a time, in order) and work on it, until production has ended and every token produced is
// consumed. A helper with nothing to do leaves, so that no stand-in waits here while another call could use it (a
// consume may wait on a server that stopped answering for as long as it likes); whoever opens a role nobody holds
// wakes the caller, where it waits, or has a stand-in lent for it, up to the call's width, each helper taking a place
// of it while it takes part. The caller waits in steps, checking between them
// (check_between_waits), so that a stage waiting on the system on any thread ends once signals end the call. Each
// stage runs isolated: one that itself waits inside the pool takes no unrelated task meanwhile, since a helper of this
// call run there could wait for the token under it.
template <class Token, class Produce, class Work, class Consume>
class OrderedCall {
public:
    using Slot = typename TokenSlots<Token>::Slot;

    // `width`: the threads that may compute for the call, the caller's own place included.
    OrderedCall(std::size_t max_in_flight, std::size_t width, Produce& produce, Work& work, Consume& consume)
        : stop(current_stop_source()),
          width_(width, current_width(), 1),
          ring_(max_in_flight),
          helper_limit_(std::min(width, max_in_flight) - 1),
          caller_consumes_each_(helper_limit_ == 0),
          produce_(produce),
          work_(work),
          consume_(consume) {}

    // Takes part as the caller, then waits for the helpers still leaving. The failure of the first token that reached
    // the consume stage failing, else that of production, else EINTR where the call's stop was requested.
    Status run() {
        {
            const ComputingFor computing(&width_);
            take_part(true);
        }
        Status status = result();
        helpers_.give_back();
        return status;
    }

    StopSource stop;

private:
    struct InFlight {
        Slot* slot = nullptr;
        bool worked = false;  // its work has ended
        std::chrono::steady_clock::time_point worked_at{};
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
            const bool consumes = !caller || halted() || (checked && caller_consumes_each_);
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
                if (!caller) leave_as_helper();
                lock.unlock();
                changed_.notify_all();
                return;
            }
            if (!caller) {
                leave_as_helper();
                return;
            }
            caller_waits_ = true;
            helpers_.lender_computes(false);
            changed_.wait_until(lock, next_check);
            caller_waits_ = false;
            const auto now = std::chrono::steady_clock::now();
            if (now < next_check) continue;
            // A token waited a whole step for a consume (not the call: the caller's own stages may have outlasted a
            // step): the helpers are busy elsewhere, or late, and the caller consumes too.
            if (may_consume() && now - ring_[retired_ % ring_.size()].worked_at >= kSignalCheckInterval)
                caller_consumes_each_ = true;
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
        if (by_caller) helpers_.lender_computes(true);  // where it computes now, before it has anyone lent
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

    // Has a stand-in lent to take part. Where none can be had (every one at work for other calls), the caller consumes
    // too, each token after a check, and is woken to.
    void start_helper() {
        if (helpers_.lend(1) == 1) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --helpers_running_;
            caller_consumes_each_ = true;
        }
        changed_.notify_all();
    }

    // A stand-in's part: takes part while it has a place of the call's width (stage work that runs in parallel may
    // hold the room for a while: the roles go to whoever it frees, or the caller after a step).
    static void help(void* context) noexcept {
        auto& call = *static_cast<OrderedCall*>(context);
        if (call.width_.take(1) == 0) {
            const std::lock_guard<std::mutex> lock(call.mutex_);
            --call.helpers_running_;
            return;
        }
        const ComputingFor computing(&call.width_);
        call.take_part(false);
    }

    // A helper's place goes back before it counts as gone, so that the one lent next finds room. The lock is held.
    void leave_as_helper() {
        width_.give(1);
        --helpers_running_;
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
        ring_[place].worked_at = std::chrono::steady_clock::now();
        hand_on(true, by_caller);
        return true;
    }

    CallWidth width_;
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
    // Last, so that the stand-ins are given back before anything they reach goes. None is lent where no helper may
    // run: a child forked after the pool started must not touch them.
    CallHelpers helpers_{&OrderedCall::help, this};
};

// The place of a caller that sleeps while others work for its call, lent to them while the call lasts: a call made
// inside a width of one (with_max_threads(1)) still has one thread for its items.
class CallerPlaceLent {
public:
    explicit CallerPlaceLent(CallWidth* width) noexcept : width_(width) {
        if (width_ != nullptr) width_->give(1);
    }
    ~CallerPlaceLent() {
        if (width_ != nullptr) width_->take_back_one();
    }
    CallerPlaceLent(const CallerPlaceLent&) = delete;
    CallerPlaceLent& operator=(const CallerPlaceLent&) = delete;

private:
    CallWidth* const width_;
};

}  // namespace parallel_detail

// Runs body(i) for every i in [0, count), `Status(std::size_t)` or `void(std::size_t)`, for work that may wait on the
// system for long (opening a file on a server that has stopped answering). A caller of parallel_for waits inside the
// pool, where a signal reaches it but not its tasks; here the caller sleeps while stand-ins take the items, one lent
// per item up to the call's width (the threads that may compute for it, pool_width()), waking in steps of
// kSignalCheckInterval to ask whether signals end its call. What the items run in parallel takes its threads from the
// same width. The caller takes items itself only right after such a check: all of them where no stand-in could be
// lent (a child forked after the pool started, or every stand-in at work for other calls), the rest once items were
// left untaken for a step while the width had room. A wait of its own would let a signal that comes between its check
// and its system call go unseen until that call ends.
template <class Body>
Status parallel_for_each_waiting(std::size_t count, Body&& body) {
    using namespace parallel_detail;
    if (count == 0) return {};
    if (pool_left_behind_by_fork()) {
        WaitingItems items(count, current_stop_source(), nullptr);
        return items.run_as_caller(body, true, false);
    }
    const std::size_t width = pool_width();
    const CallerPlaceLent lent(current_width());
    CallWidth call_width(width, current_width(), 0);
    WaitingItems items(count, current_stop_source(), &call_width);
    auto take = [&items, &body]() noexcept { items.take(body); };
    CallHelpers stand_ins(take);
    const std::size_t lent_count = stand_ins.lend(std::min(count, width), true);
    Status status = items.run_as_caller(body, lent_count == 0, stand_ins.spins() && !stand_ins.homed());
    // Every item has ended: what is left of the stand-ins finds none, and the wait takes no longer.
    stand_ins.give_back();
    return status;
}

// A chain of ordered stages: `produce(Token&) -> bool` is called serially in order until it returns false;
// `work(Token&) -> Status` runs in parallel on up to `max_in_flight` tokens; `consume(Token&) -> Status`
// runs serially in production order. The first failure stops production and is returned; no exception
// escapes. (Used by the .nii.gz, Mgzip and jvol writers: pieces compressed in parallel, written in order.)
// Tokens are default-constructed and reused: `produce` receives a token that may hold an earlier
// token's state (its buffers keep their capacity), so it sets every field the later stages read.
// `work` and `consume` may also return void. Tokens after the first failure skip `work` and `consume`.
// The caller produces and works, leaves consuming to its helpers, stand-ins lent to the call up to its width less the
// caller, and, with nothing to do, waits for the others in steps of kSignalCheckInterval, asking between them whether
// signals end its call (a write may wait on a server that stopped answering). Once they do, or the stop the caller
// works for is requested, the waits of the threads in a stage are interrupted, the tokens left are dropped, and the
// call fails with EINTR unless a stage failed first. A stage that waits inside the pool does so in isolation.
template <class Token, class Produce, class Work, class Consume>
Status ordered_stages(std::size_t max_in_flight, Produce&& produce, Work&& work, Consume&& consume) {
    max_in_flight = std::max<std::size_t>(max_in_flight, 1);
    const std::size_t width = pool_left_behind_by_fork() ? 1 : pool_width();
    using Call = parallel_detail::OrderedCall<Token, std::remove_reference_t<Produce>, std::remove_reference_t<Work>,
                                              std::remove_reference_t<Consume>>;
    Call call(max_in_flight, width, produce, work, consume);
    return call.run();
}

}  // namespace quarn
