// ordered_stages.cpp - one pass of ordered stages: its roles (produce, consume), who plays them, and the caller's steps.
#include "platform/threads/ordered_stages.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

#include "platform/interruption.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/stand_ins.hpp"

namespace quarn::parallel_detail {

namespace {

// One pass, shared by the caller and its helpers. Each of them, under the mutex, does whatever it finds to do: consume
// the oldest token once its work has ended, or produce the next token and work on it; the stage itself runs with the
// mutex let go. Beyond what ordered_stages.hpp says, what is true under the mutex:
//   - helper_count_ (helpers lent or playing roles, not yet left) never exceeds helper_cap_;
//   - a role a thread made vacant (the next token may be produced, the oldest consumed) is handed on before that
//     thread waits or leaves: the caller woken where it waits and would play it, else a helper lent while fewer than
//     helper_cap_ are counted (a helper lent that finds no place leaves it to the caller's next step);
//   - retired_ <= produced_ <= retired_ + ring_.size(), and token n is at ring_[n % ring_.size()] until retired;
//   - once halted() (a failure reached the consume stage, or a stop), no token is consumed any more, only dropped.
class OrderedPass {
public:
    // `threads` at most (the caller's place included), in a width of its own inside `opened`.
    OrderedPass(std::size_t tokens_in_flight_cap, std::size_t threads, OpenedWidth& opened, OrderedStagesBody& body)
        : opened_(opened),
          stop_(current_stop_source()),
          width_(opened.inside(threads, 1)),
          ring_(tokens_in_flight_cap),
          helper_cap_(std::min(threads, tokens_in_flight_cap) - 1),
          caller_consumes_each_(helper_cap_ == 0),
          body_(body),
          helpers_([](void* pass) noexcept { static_cast<OrderedPass*>(pass)->help(); }, this, opened.cpus()) {}

    // Plays roles as the caller, then waits for the helpers still leaving. The failure of the first token that reached
    // the consume stage failing, else that of production, else EINTR where its stop was requested. Where the caller
    // goes on in a child forked by a check (a signal handler that forked and returned there), the helpers stayed in
    // the parent: it stops at once, waits for none of them, touches neither the stand-ins nor their registry, and
    // fails. A known gap: on its way out it still locks the pass's stop mutex for a moment (its StopScope's
    // unlink, and a stop the check requests), so a parent thread inside that short critical section at the fork
    // would leave the child blocked for good.
    Status play_as_caller() {
        {
            const ComputingFor computing(&width_);
            play_roles(nullptr);
        }
        if (left_in_parent_) {
            helpers_.leave_to_parent();
            return pass_left_in_parent(stop_.stop_requested());
        }
        Status status = result();
        helpers_.give_back();
        return status;
    }

private:
    struct InFlight {
        void* token = nullptr;
        Status status;        // its work's, once worked
        bool worked = false;  // its work has ended
        std::chrono::steady_clock::time_point worked_at{};
    };

    // Plays the roles this thread finds vacant until the pass is finished, as its caller (`helper_place` null), or as a
    // helper in the place it occupies, until it finds none.
    void play_roles(OccupiedPlace* helper_place) {
        const bool caller = helper_place == nullptr;
        StopScope scope(stop_);
        std::unique_lock<std::mutex> lock(mutex_);
        // The caller consumes only right after it asked the signal check (`checked`): a signal that came while it
        // produced, worked, consumed or waited for a change found no wait of a system call to interrupt, and is seen
        // before it begins one.
        bool checked = false;
        auto next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
        for (;;) {
            if (caller && !checked && caller_consumes_each_ && may_consume() && !halted()) {
                lock.unlock();
                if (!check_in_parent()) return;
                lock.lock();
                checked = true;
                continue;
            }
            const bool consumes = !caller || halted() || (checked && caller_consumes_each_);
            if ((consumes && consume_oldest(lock, caller)) || produce_next(lock, caller)) {
                checked = false;
                continue;
            }
            if (to_lend_ > 0 || wake_caller_) {  // the roles the last stage made vacant, handed on
                unlock_and_hand_on(lock);
                lock.lock();
                continue;
            }
            if (finished()) {
                if (!caller) leave_as_helper(*helper_place);
                lock.unlock();
                changed_.notify_all();
                return;
            }
            if (!caller) {
                leave_as_helper(*helper_place);
                return;
            }
            caller_waits_ = true;
            helpers_.caller_computes(false);
            // A signal that comes during the wait interrupts nothing: the check is asked again before a consume.
            checked = false;
            changed_.wait_until(lock, next_check);
            caller_waits_ = false;
            const auto now = std::chrono::steady_clock::now();
            if (now < next_check) continue;
            // A token waited a whole step for a consume (not the pass: the caller's own stages may have outlasted a
            // step): the helpers are busy elsewhere, or late, and the caller consumes too.
            if (may_consume() && now - ring_[retired_ % ring_.size()].worked_at >= kSignalCheckInterval)
                caller_consumes_each_ = true;
            lock.unlock();
            if (!check_in_parent()) return;
            lock.lock();
            checked = true;
            next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
        }
    }

    // The caller's check between its waits, then whether it still runs in the process that began the pass; the lock
    // is not held.
    bool check_in_parent() {
        check_between_waits(stop_);
        left_in_parent_ = opened_.forked_since_opened();
        return !left_in_parent_;
    }

    // Asked once the caller's part has ended: the pass is finished, and no thread changes what it reads any more. A
    // pass whose stop was requested fails whatever its tokens became: a stop that came after the last token was
    // produced may have dropped others (tokens are dropped only after a stop or a failed consume), and one that came
    // later still means the caller's signals ended the call.
    Status result() {
        if (consume_error_) return std::move(*consume_error_);
        if (produce_error_) return std::move(*produce_error_);
        if (!production_over_ || stop_.stop_requested()) return Error::io_errno(EINTR);
        return {};
    }

    // Tokens are only dropped from here on.
    bool halted() const { return output_failed_ || stop_.stop_requested(); }

    // Production has ended (or stopped) and every token produced has been consumed or dropped.
    bool finished() const {
        return (production_over_ || stop_producing_ || output_failed_ || stop_.stop_requested()) && !producing_ &&
               retired_ == produced_;
    }

    // The oldest token's work has ended and nobody consumes.
    bool may_consume() const {
        return !consuming_ && retired_ != produced_ && ring_[retired_ % ring_.size()].worked;
    }

    // Nobody produces, and the next token may be produced.
    bool may_produce() const {
        return !producing_ && !production_over_ && !stop_producing_ && !output_failed_ && !stop_.stop_requested() &&
               produced_ - retired_ != ring_.size();
    }

    // Counts what to do for each vacant role, but one where the calling thread goes on to play one
    // (`playing_one`; the caller plays no consume while helpers may): wake the caller where it waits and would play it,
    // else lend a helper while fewer than the cap are counted. Done once the lock is let go (unlock_and_hand_on), so
    // that nobody waits for it at once.
    void hand_on(bool playing_one, bool by_caller) {
        if (by_caller) helpers_.caller_computes(true);  // where it computes now, before it has anyone lent
        const bool caller_consumes = caller_consumes_each_ || halted();
        int consume = int{may_consume()}, produce = int{may_produce()};
        if (playing_one) {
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
        for (int vacant = consume + produce; vacant > 0 && helper_count_ < helper_cap_; --vacant) {
            ++helper_count_;
            ++to_lend_;
        }
    }

    void unlock_and_hand_on(std::unique_lock<std::mutex>& lock) {
        const bool wake = std::exchange(wake_caller_, false);
        std::size_t count = std::exchange(to_lend_, 0);
        lock.unlock();
        if (wake) changed_.notify_all();
        for (; count > 0; --count) lend_helper();
    }

    // Has a stand-in lent to play roles. Where none can be had (every one at work for other passes), the caller consumes
    // too, each token after a check, and is woken to.
    void lend_helper() {
        if (helpers_.lend(1) == 1) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --helper_count_;
            caller_consumes_each_ = true;
        }
        changed_.notify_all();
    }

    // A helper's part: plays roles while it occupies a place of the pass's width (stage work that runs in parallel may
    // occupy every free place for a while: the roles go to the pass's next thread to end a stage, or the caller within
    // two steps).
    void help() noexcept {
        OccupiedPlace place(width_);
        if (!place) {
            const std::lock_guard<std::mutex> lock(mutex_);
            --helper_count_;
            return;
        }
        play_roles(&place);
    }

    // A helper's place goes back before it counts as gone, so that the one lent next finds room. The lock is held.
    void leave_as_helper(OccupiedPlace& place) {
        place.put_back();
        --helper_count_;
    }

    // Consumes the oldest token if its work has ended and nobody consumes; after a failure reached this stage, or a
    // stop, tokens are only dropped. The lock is held on entry and return.
    bool consume_oldest(std::unique_lock<std::mutex>& lock, bool by_caller) {
        if (!may_consume()) return false;
        InFlight oldest = std::exchange(ring_[retired_ % ring_.size()], InFlight{});
        consuming_ = true;
        const bool dropping = halted();
        hand_on(false, by_caller);
        unlock_and_hand_on(lock);
        Status st = std::move(oldest.status);
        if (st.ok() && !dropping) st = body_.consume(oldest.token);
        body_.release(oldest.token);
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

    // Produces the next token while fewer than the ring's length are in flight, then works on it (skipped after a failure
    // reached the consume stage, or a stop). The lock is held on entry and return.
    bool produce_next(std::unique_lock<std::mutex>& lock, bool by_caller) {
        if (!may_produce()) return false;
        producing_ = true;
        unlock_and_hand_on(lock);
        void* token = nullptr;
        bool more = false;
        std::optional<Error> failure;
        try {
            token = body_.acquire();
            more = body_.produce(token);
        } catch (...) {
            failure = error_from_current_exception();
        }
        if (!more && token != nullptr) body_.release(token);
        lock.lock();
        producing_ = false;
        if (!more) {
            production_over_ = true;
            produce_error_ = std::move(failure);
            hand_on(true, by_caller);
            return true;
        }
        const std::size_t slot = produced_++ % ring_.size();
        ring_[slot].token = token;
        const bool dropping = halted();
        hand_on(false, by_caller);  // the next token may be produced, or the oldest consumed, meanwhile
        unlock_and_hand_on(lock);
        Status status;
        if (!dropping) status = body_.work(token);
        lock.lock();
        if (!status.ok()) stop_producing_ = true;  // the failure reaches the consume stage in its turn
        ring_[slot].status = std::move(status);
        ring_[slot].worked = true;
        ring_[slot].worked_at = std::chrono::steady_clock::now();
        hand_on(true, by_caller);
        return true;
    }

    const OpenedWidth& opened_;
    StopSource stop_;  // requested also where the stop the caller works for is
    CallWidth width_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the caller waits on it
    std::vector<InFlight> ring_;       // the tokens in flight
    std::size_t produced_ = 0;
    std::size_t retired_ = 0;  // consumed or dropped, in order
    bool producing_ = false;
    bool consuming_ = false;
    bool production_over_ = false;  // produce returned false (or threw)
    bool stop_producing_ = false;   // a token's work failed
    bool output_failed_ = false;    // a failure reached the consume stage
    bool caller_waits_ = false;
    bool wake_caller_ = false;
    const std::size_t helper_cap_;
    bool caller_consumes_each_;  // each token after a check: no helper may run, or they left a token waiting a step
    std::size_t helper_count_ = 0;  // lent or playing roles, not yet left
    std::size_t to_lend_ = 0;       // counted by hand_on, lent once the lock is let go
    std::optional<Error> produce_error_;
    std::optional<Error> consume_error_;
    bool left_in_parent_ = false;  // the caller's alone: its part ended in a child forked since the pass began
    OrderedStagesBody& body_;
    // Last, so that the stand-ins are given back before anything they reach goes. None is lent where no helper may
    // run: a child forked after the pool started must not touch them.
    LentStandIns helpers_;
};

}  // namespace

Status run_ordered_stages(std::size_t tokens_in_flight_cap, OrderedStagesBody& body) {
    OpenedWidth opened;
    OrderedPass pass(std::max<std::size_t>(tokens_in_flight_cap, 1), opened.pass_threads(), opened, body);
    return pass.play_as_caller();
}

}  // namespace quarn::parallel_detail
