// waiting_calls.cpp - the stand-ins: threads of quarn's own that work for a waiting call while its caller sleeps.
#include "platform/waiting_calls.hpp"

#include <pthread.h>

#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace quarn {

namespace parallel_detail {

class StandIn {
public:
    std::condition_variable changed;  // work lent, withdrawn or left: the stand-in and its borrower both wait on it
    std::optional<StandInWork> work;  // lent and not yet given back
    bool working = false;             // it has begun the work and not yet left it
};

namespace {

// Every stand-in of the process, and the idle ones. One mutex for all: it is taken a few times a call.
class StandIns {
public:
    // Lends up to `most` stand-ins the work, into `lent` (whose room is made).
    void lend(StandInWork work, std::size_t most, std::vector<StandIn*>& lent) {
        const std::lock_guard<std::mutex> lock(mutex_);
        while (lent.size() < most && (!idle_.empty() || start_one())) {
            StandIn* stand_in = idle_.back();
            idle_.pop_back();
            stand_in->work = work;
            stand_in->changed.notify_all();
            lent.push_back(stand_in);
        }
    }

    void give_back(StandIn& stand_in) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stand_in.working) {
            stand_in.changed.wait(lock, [&] { return !stand_in.working; });
        }
        stand_in.work.reset();  // withdrawn, where it had not begun
        idle_.push_back(&stand_in);  // room was made when it started
    }

private:
    // Starts a stand-in, idle, while fewer than the limit live; the mutex is held. False where none may or can be
    // started.
    bool start_one() {
        if (all_.size() >= pool_thread_limit()) return false;
        try {
            all_.reserve(all_.size() + 1);
            idle_.reserve(all_.size() + 1);  // giving back never allocates
            auto stand_in = std::make_unique<StandIn>();
            // The thread lives as long as the process: at exit it waits, idle, on what is never destroyed.
            std::thread(&StandIns::serve, this, stand_in.get()).detach();
            idle_.push_back(stand_in.get());
            all_.push_back(std::move(stand_in));
            return true;
        } catch (const std::system_error&) {
            return false;  // no thread to be had: the caller works itself
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // A stand-in's life: each work lent to it, run once, then left.
    void serve(StandIn* stand_in) noexcept {
        ::pthread_setname_np(::pthread_self(), "quarn-stand-in");
        take_interruptions_for_life();  // its work's waits are interrupted as a pool worker's are
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            stand_in->changed.wait(lock, [&] { return stand_in->work && !stand_in->working; });
            const StandInWork work = *stand_in->work;
            stand_in->working = true;
            lock.unlock();
            work.run(work.context);
            lock.lock();
            stand_in->working = false;
            stand_in->work.reset();
            stand_in->changed.notify_all();
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<StandIn>> all_;
    std::vector<StandIn*> idle_;
};

// Never destroyed: idle stand-ins wait on it while the program exits. Made while the program starts, as every
// process-wide state is; no child forked after a stand-in started touches it (the pool is left behind there).
StandIns& stand_ins() {
    static StandIns* const instance = new StandIns;
    return *instance;
}

[[maybe_unused]] StandIns& kMadeAtStart = stand_ins();

}  // namespace

BorrowedStandIns::BorrowedStandIns(StandInWork work, std::size_t most) {
    try {
        stand_ins_.reserve(most);
    } catch (const std::bad_alloc&) {
        return;  // no room to note them: the call goes without
    }
    stand_ins().lend(work, most, stand_ins_);
}

BorrowedStandIns::~BorrowedStandIns() { give_back(); }

void BorrowedStandIns::give_back() {
    for (StandIn* stand_in : stand_ins_) stand_ins().give_back(*stand_in);
    stand_ins_.clear();
}

}  // namespace parallel_detail

}  // namespace quarn
