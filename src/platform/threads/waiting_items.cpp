// waiting_items.cpp - the items of one parallel_for_each_waiting call, shared by its caller and its stand-ins.
#include "platform/threads/waiting_items.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/interruption.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/pool_threads.hpp"
#include "platform/threads/stand_ins.hpp"

namespace quarn::parallel_detail {

namespace {

// The items of one call. A thread works on them only while it holds a place of the call's width (none is needed in a
// forked child, where the caller alone works).
class WaitingItems {
public:
    WaitingItems(std::size_t count, RunItem run, void* body, CallWidth* width)
        : count_(count), run_(run), body_(body), width_(width), stop_(current_stop_source()) {}

    // A stand-in's part: items until none is left, where it may join.
    void take() noexcept {
        if (!join()) return;
        {
            const ComputingFor computing(width_);
            StopScope scope(stop_);
            while (take_one()) {
            }
        }
        leave();
    }

    // The caller's part: waits until every item has ended (spinning first where `spin`), in steps, checking between
    // them, and takes items right after a check: at once where nobody else works for the call (`take_at_once`), else
    // once items were left untaken for a step while the width had room.
    Status run_as_caller(bool take_at_once, bool spin) {
        StopScope scope(stop_);
        const auto all_done = [&] { return done_.load() == count_; };
        if (!take_at_once && spin && spin_until(all_done)) return result();
        std::unique_lock<std::mutex> lock(mutex_);
        bool take_now = take_at_once;
        for (;;) {
            if (!take_now && finished_.wait_for(lock, kSignalCheckInterval, all_done)) break;
            lock.unlock();
            check_between_waits(stop_);
            bool took = false;
            if (join()) {
                {
                    const ComputingFor computing(width_);
                    took = take_one();
                }
                leave();
            }
            lock.lock();
            if (all_done()) break;
            take_now = took;  // the caller takes the rest too, each after a check, while it may join
        }
        return result();
    }

private:
    // Takes a place of the call's width for the calling thread, where there is room.
    bool join() noexcept { return width_ == nullptr || width_->take(1) == 1; }
    void leave() noexcept {
        if (width_ != nullptr) width_->put_back(1);
    }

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
        Status status = failure_.take();
        if (status.ok() && stop_.stop_requested()) return Error::io_errno(EINTR);
        return status;
    }

    const std::size_t count_;
    const RunItem run_;
    void* const body_;
    CallWidth* const width_;
    StopSource stop_;  // requested also where the stop the caller works for is
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::atomic<std::size_t> done_{0};  // items ended
    LowestFailure failure_;
};

}  // namespace

Status run_waiting_items(std::size_t count, RunItem run, void* body) {
    if (count == 0) return {};
    if (pool_left_behind_by_fork()) {
        WaitingItems items(count, run, body, nullptr);
        return items.run_as_caller(true, false);
    }
    OpenedWidth call;
    const std::size_t width = 1 + call.width().room();
    const SleepingCallersPlace asleep(call.width());
    CallWidth call_width(width, &call.width(), 0);
    WaitingItems items(count, run, body, &call_width);
    auto take = [&items]() noexcept { items.take(); };
    LentStandIns stand_ins(take, call.cpus());
    const std::size_t lent_count = stand_ins.lend(std::min(count, width), true);
    Status status = items.run_as_caller(lent_count == 0, stand_ins.spins());
    // Every item has ended: what is left of the stand-ins finds none, and the wait takes no longer.
    stand_ins.give_back();
    return status;
}

}  // namespace quarn::parallel_detail
