// waiting_calls.cpp - the stand-ins: threads of quarn's own that work for a waiting call while its caller sleeps.
#include "platform/waiting_calls.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <new>
#include <system_error>
#include <thread>

namespace quarn {

namespace parallel_detail {

class StandIn {
public:
    std::condition_variable changed;  // work lent, begun, withdrawn or ended: the stand-in and its borrower wait on it
    std::optional<StandInWork> work;  // lent and not yet begun
    std::uint64_t loan = 0;           // the number of its last loan
    bool working = false;             // it runs the work of its last loan
    std::optional<cpu_set_t> cpus;    // where the borrower may run, the work's own CPUs
};

namespace {

// Every stand-in of the process, and the idle ones. One mutex for all: it is taken a few times a call.
class StandIns {
public:
    // Lends up to `most` stand-ins the work, into `loans` (whose room is made).
    void lend(StandInWork work, const std::optional<cpu_set_t>& cpus, std::size_t most,
              std::vector<BorrowedStandIns::Loan>& loans) {
        const std::lock_guard<std::mutex> lock(mutex_);
        while (loans.size() < most && (!idle_.empty() || start_one())) {
            StandIn* stand_in = idle_.back();
            idle_.pop_back();
            stand_in->work = work;
            stand_in->loan = ++loans_made_;
            stand_in->cpus = cpus;
            stand_in->changed.notify_all();
            loans.push_back({stand_in, stand_in->loan});
        }
    }

    // Withdraws the work where it has not begun, else waits until it has ended; a stand-in that ended it is idle again
    // (and may have been lent since).
    void give_back(const BorrowedStandIns::Loan& loan) {
        StandIn& stand_in = *loan.stand_in;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stand_in.loan != loan.number) return;
        if (stand_in.work) {
            stand_in.work.reset();
            idle_.push_back(&stand_in);  // room was made when it started
            return;
        }
        stand_in.changed.wait(lock, [&] { return !stand_in.working || stand_in.loan != loan.number; });
    }

private:
    // Starts a stand-in, idle, while fewer than the limit live; the mutex is held. False where none may or can be
    // started.
    bool start_one() {
        if (all_.size() >= pool_thread_limit()) return false;
        try {
            all_.reserve(all_.size() + 1);
            idle_.reserve(all_.size() + 1);  // an ended work or a withdrawn one never allocates
            auto stand_in = std::make_unique<StandIn>();
            {
                // It starts with every signal blocked, whatever the borrower blocks: signals sent to the process are
                // left to the program's threads, and it takes the one that interrupts its waits itself.
                const AllSignalsBlocked blocked;
                // The thread lives as long as the process: at exit it waits, idle, on what is never destroyed.
                std::thread(&StandIns::serve, this, stand_in.get()).detach();
            }
            idle_.push_back(stand_in.get());
            all_.push_back(std::move(stand_in));
            return true;
        } catch (const std::system_error&) {
            return false;  // no thread to be had: the caller works itself
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Blocks every signal on the calling thread while it lives, so that a thread started meanwhile inherits that mask.
    class AllSignalsBlocked {
    public:
        AllSignalsBlocked() {
            sigset_t all;
            ::sigfillset(&all);
            restore_ = ::pthread_sigmask(SIG_SETMASK, &all, &before_) == 0;
        }
        ~AllSignalsBlocked() {
            if (restore_) (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        }
        AllSignalsBlocked(const AllSignalsBlocked&) = delete;
        AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

    private:
        sigset_t before_;
        bool restore_ = false;
    };

    // A stand-in's life: each work lent to it, run once on its borrower's CPUs, after which it is idle again.
    void serve(StandIn* stand_in) noexcept {
        ::pthread_setname_np(::pthread_self(), "quarn-stand-in");
        take_interruptions_for_life();  // its work's waits are interrupted as a pool worker's are
        std::optional<cpu_set_t> runs_on;  // the CPUs it was last given, where it set them
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            stand_in->changed.wait(lock, [&] { return stand_in->work.has_value(); });
            const StandInWork work = *stand_in->work;
            const std::optional<cpu_set_t> cpus = stand_in->cpus;
            stand_in->work.reset();
            stand_in->working = true;
            lock.unlock();
            if (cpus && !(runs_on && CPU_EQUAL(&*cpus, &*runs_on)) &&
                ::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &*cpus) == 0) {
                runs_on = cpus;
            }
            work.run(work.context);
            lock.lock();
            stand_in->working = false;
            idle_.push_back(stand_in);
            stand_in->changed.notify_all();
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<StandIn>> all_;
    std::vector<StandIn*> idle_;
    std::uint64_t loans_made_ = 0;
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
        loans_.reserve(most);
    } catch (const std::bad_alloc&) {
        return;  // no room to note them: the call goes without
    }
    // The CPUs the calling thread may run on (unknown past CPU_SETSIZE: the stand-ins keep theirs).
    std::optional<cpu_set_t> cpus;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = set;
    stand_ins().lend(work, cpus, most, loans_);
}

BorrowedStandIns::~BorrowedStandIns() { give_back(); }

void BorrowedStandIns::give_back() {
    for (const Loan& loan : loans_) stand_ins().give_back(loan);
    loans_.clear();
}

}  // namespace parallel_detail

}  // namespace quarn
