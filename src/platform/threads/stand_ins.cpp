// stand_ins.cpp - the stand-ins' registry (lending, waking, giving back), a stand-in's life, their cap, spin_allowance.
#include "platform/threads/stand_ins.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/interruption.hpp"
#include "platform/threads/pool_threads.hpp"

namespace quarn::parallel_detail {

class StandIn {
public:
    enum class State : unsigned char { idle, lent, running };

    // Set under the registry's mutex; read without it by the stand-in while it spins for a loan.
    std::atomic<State> state{State::idle};
    std::condition_variable woken;  // it sleeps on it while idle
    LentStandIns* loans = nullptr;  // while lent or running
    // While idle: when it went to sleep, or kAwake while it spins for its next loan (a caller lending it moves no
    // thread that runs).
    std::chrono::steady_clock::time_point asleep_since{};
    StandInCpus cpus;
    StandIn* next = nullptr;  // in its pass's list
    StandIn* previous = nullptr;

    static constexpr std::chrono::steady_clock::time_point kAwake = std::chrono::steady_clock::time_point::max();
};

namespace {

// A cap on the stand-ins woken together once the mutex, held while they are lent, is let go (besides the one woken at
// the home, which is not counted), so that none wakes only to wait for it.
constexpr std::size_t kLentPerRound = 16;

// Stand-ins per thread of the pool (stand_in_cap).
constexpr std::size_t kStandInsPerPoolThread = 4;

// Spins of the thread in a row that ended without their hand-off (spin_allowance).
constinit thread_local unsigned t_spins_missed = 0;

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

}  // namespace

// Every stand-in of the process, and the idle ones. One mutex for all: a pass locks it a few times. Only under it does
// a stand-in change what it is (idle, lent, running) and which pass it is lent to.
class StandIns {
public:
    std::size_t cap() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return cap_locked();
    }

    std::size_t lend(LentStandIns& loans, std::size_t wanted, bool home) {
        std::size_t lent = 0;
        StandIn* homed = nullptr;  // woken last: where it preempts its lender, the others are woken already
        while (lent < wanted) {
            std::array<StandIn*, kLentPerRound> woken{};
            std::size_t round = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                while (round < kLentPerRound && lent + round < wanted && (idle_count_ > 0 || start_one())) {
                    StandIn* const stand_in = idle_[--idle_count_];
                    stand_in->loans = &loans;
                    stand_in->state.store(StandIn::State::lent, std::memory_order_relaxed);
                    stand_in->previous = nullptr;
                    stand_in->next = loans.lent_;
                    if (loans.lent_ != nullptr) loans.lent_->previous = stand_in;
                    loans.lent_ = stand_in;
                    if (home && homed == nullptr &&
                        loans.placement_.narrow_to_home(stand_in->cpus, stand_in->asleep_since)) {
                        homed = stand_in;
                        ++lent;
                        continue;
                    }
                    woken[round++] = stand_in;
                }
            }
            // A stand-in lives as long as the process: woken after the mutex is let go, it is there, lent, withdrawn,
            // or lent again, and looks.
            for (std::size_t i = 0; i < round; ++i) woken[i]->woken.notify_one();
            lent += round;
            if (round < kLentPerRound) break;
        }
        if (homed != nullptr) homed->woken.notify_one();
        return lent;
    }

    void give_back(LentStandIns& loans) {
        // Those running have often all but ended; one woken on this thread's CPU ends only once this sleeps.
        if (loans.spins()) spin_until([&] { return loans.running_.load(std::memory_order_acquire) == 0; });
        std::unique_lock<std::mutex> lock(mutex_);
        for (StandIn* stand_in = loans.lent_; stand_in != nullptr;) {
            StandIn* const next = stand_in->next;
            if (stand_in->state.load(std::memory_order_relaxed) == StandIn::State::lent) end_loan(*stand_in);
            stand_in = next;
        }
        if (loans.lent_ == nullptr) return;
        loans.awaited_ = true;
        loans.ended_.wait(lock, [&] { return loans.lent_ == nullptr; });
        loans.awaited_ = false;
    }

private:
    // Fixed when first asked, from the pool's size (not the asking thread's CPUs: a thread pinned to one may ask
    // first); the mutex is held.
    std::size_t cap_locked() {
        if (cap_ == 0) cap_ = kStandInsPerPoolThread * pool_size();
        return cap_;
    }

    // Unlinks the stand-in from its pass's list, idle again, whether it ran the work or was withdrawn before; the mutex
    // is held.
    void end_loan(StandIn& stand_in) {
        LentStandIns& loans = *stand_in.loans;
        if (stand_in.state.load(std::memory_order_relaxed) == StandIn::State::running) {
            loans.running_.fetch_sub(1, std::memory_order_release);
        } else {
            loans.placement_.withdrawn(stand_in.cpus);
            stand_in.asleep_since = std::chrono::steady_clock::now();  // it may be awake, on its way back to sleep
        }
        (stand_in.previous != nullptr ? stand_in.previous->next : loans.lent_) = stand_in.next;
        if (stand_in.next != nullptr) stand_in.next->previous = stand_in.previous;
        stand_in.loans = nullptr;
        stand_in.state.store(StandIn::State::idle, std::memory_order_relaxed);
        idle_[idle_count_++] = &stand_in;
    }

    // Starts a stand-in, idle, while fewer than the cap live; the mutex is held. False where none may or can be
    // started.
    bool start_one() {
        if (started_ >= cap_locked()) return false;
        try {
            if (!all_) {  // both, or neither where there is no memory for them
                auto all = std::make_unique<std::unique_ptr<StandIn>[]>(cap_);
                idle_ = std::make_unique<StandIn*[]>(cap_);
                all_ = std::move(all);
            }
            auto stand_in = std::make_unique<StandIn>();
            stand_in->asleep_since = std::chrono::steady_clock::now();  // not narrowed while it starts
            {
                // It starts with every signal blocked, whatever the thread that starts it blocks: signals sent to the
                // process are left to the program's threads, and it receives the one that interrupts its waits itself.
                const AllSignalsBlocked blocked;
                // The thread lives as long as the process: at exit it waits, idle, on what is never destroyed.
                std::thread thread(&StandIns::serve, this, stand_in.get());
                stand_in->cpus.thread = thread.native_handle();
                thread.detach();
            }
            idle_[idle_count_++] = stand_in.get();
            all_[started_++] = std::move(stand_in);
            return true;
        } catch (const std::system_error&) {
            return false;  // no thread to be had: the caller works itself
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // A stand-in's life: each pass's work lent to it, run once on the call's CPUs, after which it is idle again.
    void serve(StandIn* stand_in) noexcept {
        ::pthread_setname_np(::pthread_self(), "quarn-stand-in");
        take_interruptions_for_life();  // its work's waits are interrupted by a stop, as a loader's thread's are
        const auto lent = [&] { return stand_in->state.load(std::memory_order_relaxed) == StandIn::State::lent; };
        bool spin = false;  // the last pass's work could run on more than one CPU, and its caller is not on this one
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!lent()) {
                if (spin) {  // a caller making passes in a loop lends again within microseconds
                    stand_in->asleep_since = StandIn::kAwake;
                    lock.unlock();
                    spin_until(lent);
                    lock.lock();
                }
                if (!lent()) stand_in->asleep_since = std::chrono::steady_clock::now();
                stand_in->woken.wait(lock, lent);
            }
            LentStandIns& loans = *stand_in->loans;
            stand_in->state.store(StandIn::State::running, std::memory_order_relaxed);
            loans.running_.fetch_add(1, std::memory_order_relaxed);
            const bool at_home = loans.placement_.begins_at_home(stand_in->cpus);
            spin = loans.placement_.spreads() && !at_home;
            lock.unlock();
            const int occupied_cpu = loans.placement_.begin(stand_in->cpus);
            loans.work_(loans.context_);
            loans.placement_.end(occupied_cpu);
            lock.lock();
            end_loan(*stand_in);
            // Under the mutex: the pass cannot go before its giving back locks the mutex, once this lets it go.
            if (loans.lent_ == nullptr && loans.awaited_) loans.ended_.notify_all();
        }
    }

    std::mutex mutex_;
    std::size_t cap_ = 0;
    // An entry for every stand-in the cap allows, made with the first, so that neither a start nor a stand-in going
    // idle allocates for it: the started ones, started_ of them, and the idle ones, idle_count_ of them.
    std::unique_ptr<std::unique_ptr<StandIn>[]> all_;
    std::size_t started_ = 0;
    std::unique_ptr<StandIn*[]> idle_;
    std::size_t idle_count_ = 0;
};

namespace {

// Never destroyed: idle stand-ins wait on it while the program exits. Made while the program starts, as the arenas'
// record is; no child forked after a stand-in started touches it (the pool is left behind there).
StandIns& stand_ins() {
    static StandIns* const instance = new StandIns;
    return *instance;
}

[[maybe_unused]] StandIns& kMadeAtStart = stand_ins();

}  // namespace

std::size_t stand_in_cap() { return stand_ins().cap(); }

Error pass_left_in_parent(bool stop_requested) {
    if (stop_requested) return Error::io_errno(EINTR);
    return Error::io_message(IoErrorKind::Other,
                             "a process forked during a call cannot go on with it: the call's threads stayed in the "
                             "parent process");
}

std::chrono::nanoseconds spin_allowance() noexcept {
    const unsigned missed = t_spins_missed;
    if (missed % 16 == 0) return kSpinBeforeSleep;  // none missed, or a look whether hand-offs come in time again
    return std::chrono::nanoseconds(std::chrono::nanoseconds(kSpinBeforeSleep).count() >> std::min(missed, 5u));
}

void note_spin(bool handed_off) noexcept { t_spins_missed = handed_off ? 0 : t_spins_missed + 1; }

LentStandIns::LentStandIns(Work work, void* context, const std::optional<CpuSet>& cpus) noexcept
    : work_(work), context_(context), placement_(cpus) {}

std::size_t LentStandIns::lend(std::size_t wanted, bool home) noexcept {
    if (wanted == 0) return 0;
    lent_ever_.store(true, std::memory_order_relaxed);
    return stand_ins().lend(*this, wanted, home);
}

void LentStandIns::give_back() noexcept {
    // Only a thread working for the pass lends, and the first lending is its caller's, the thread that gives back.
    if (!lent_ever_.load(std::memory_order_relaxed)) return;
    stand_ins().give_back(*this);
}

}  // namespace quarn::parallel_detail
