// waiting_items.cpp - the items of one pass of waiting items, shared by its caller and its stand-ins.
#include "platform/threads/waiting_items.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/interruption.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/stand_ins.hpp"

namespace quarn::parallel_detail {

namespace {

// The items of one pass. A thread runs them only while it occupies a place of the pass's width.
class WaitingItems {
public:
    WaitingItems(std::size_t count, RunItem run, void* body, CallWidth& width)
        : count_(count), run_(run), body_(body), width_(width), stop_(current_stop_source()) {}

    // A stand-in's part: items until none is left, where the width has room for it.
    void take() noexcept {
        const OccupiedPlace place(width_);
        if (!place) return;
        StopScope scope(stop_);
        while (take_one()) {
        }
    }

    // The caller's part: waits until every item has ended (spinning first where `spin`), in steps, checking between
    // them with its place retaken (`asleep`), and takes items right after a check: at once where nobody else works for
    // the pass (`take_at_once`), else once items were left untaken for a step while the width had room. Where it goes
    // on in a child forked by a check (a signal handler that forked and returned there), the threads that took items
    // stayed in the parent: it stops at once, waits for none of them, touches neither the stand-ins nor their
    // registry, and fails (left_in_parent()). A known gap: on its way out it still locks, each for a moment, the
    // width's chain mutex (its place put back after the check, and retaken as the sleeping caller's place goes) and
    // the pass's stop mutex (its StopScope's unlink, and a stop the check requests), so a parent thread inside one of
    // those short critical sections at the fork would leave the child blocked for good.
    Status run_as_caller(bool take_at_once, bool spin, SleepingCallersPlace& asleep, const OpenedWidth& opened) {
        StopScope scope(stop_);
        const auto all_done = [&] { return done_.load() == count_; };
        if (!take_at_once && spin && spin_until(all_done)) return result();
        std::unique_lock<std::mutex> lock(mutex_);
        bool take_now = take_at_once;
        for (;;) {
            if (!take_now && finished_.wait_for(lock, kSignalCheckInterval, all_done)) break;
            lock.unlock();
            asleep.awake([&] { check_between_waits(stop_); });
            if (opened.forked_since_opened()) {
                left_in_parent_ = true;
                return pass_left_in_parent(stop_.stop_requested());
            }
            bool took = false;
            {
                const OccupiedPlace place(width_);
                if (place) took = take_one();
            }
            lock.lock();
            if (all_done()) break;
            take_now = took;  // the caller takes the rest too, each after a check, while the width has room
        }
        return result();
    }

    // Whether the caller's part ended in a child forked since the pass began.
    bool left_in_parent() const noexcept { return left_in_parent_; }

private:
    // Runs the next item, if any is left, only while no stop is requested (EINTR otherwise); false where none was.
    bool take_one() noexcept {
        const std::size_t i = next_.fetch_add(1);
        if (i >= count_) return false;
        Status st = stop_.stop_requested() ? Status(Error::io_errno(EINTR)) : run_(body_, i);
        if (!st.ok()) failure_.record(i, std::move(st).error());
        if (done_.fetch_add(1) + 1 == count_) {
            const std::lock_guard<std::mutex> lock(mutex_);  // the caller looks under it before it sleeps
            finished_.notify_all();
        }
        return true;
    }

    // Once every item has ended.
    Status result() {
        Status status = failure_.result();
        if (status.ok() && stop_.stop_requested()) return Error::io_errno(EINTR);
        return status;
    }

    const std::size_t count_;
    const RunItem run_;
    void* const body_;
    CallWidth& width_;
    StopSource stop_;  // requested also where the stop the caller works for is
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::atomic<std::size_t> done_{0};  // items ended
    LowestFailure failure_;
    bool left_in_parent_ = false;  // the caller's alone
};

}  // namespace

Status run_waiting_items(std::size_t count, RunItem run, void* body) {
    if (count == 0) return {};
    OpenedWidth opened;
    const std::size_t threads = opened.pass_threads();
    // The caller sleeps while stand-ins run the items: its place is theirs meanwhile (but while it asks the signal
    // check), in a width of the pass's own.
    SleepingCallersPlace asleep(opened.width());
    CallWidth width = opened.inside(threads, 0);
    WaitingItems items(count, run, body, width);
    auto take = [&items]() noexcept { items.take(); };
    LentStandIns stand_ins(take, opened.cpus());
    // None in a child forked after the pool started, where the caller runs every item.
    const std::size_t lent = opened.left_behind_by_fork() ? 0 : stand_ins.lend(std::min(count, threads), true);
    Status status = items.run_as_caller(lent == 0, stand_ins.spins(), asleep, opened);
    if (items.left_in_parent()) {
        stand_ins.leave_to_parent();
        return status;
    }
    // Every item has ended: what is left of the stand-ins finds none, and the wait is short.
    stand_ins.give_back();
    return status;
}

}  // namespace quarn::parallel_detail
