// waiting_calls.cpp - the stand-ins: threads of quarn's own that work for a call while its caller sleeps.
#include "platform/waiting_calls.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <new>
#include <system_error>
#include <thread>

namespace quarn {

namespace parallel_detail {

class StandIn {
public:
    std::condition_variable lent;  // a call was lent it: only the stand-in waits on it
    CallHelpers* call = nullptr;   // the call it is lent to, until its run for it ends or the work is withdrawn
    std::atomic<bool> maybe_lent{false};  // looked at without the mutex while it spins: set with `call`
    bool begun = false;            // it runs the call's work
    bool spinning = false;         // awake, looking for a loan without the mutex
    bool homed = false;            // woken on its lender's CPU for the loan it has, until it begins or is withdrawn
    bool cpus_changed = false;     // its CPUs were changed by a lending: it sets them again as it begins
    std::chrono::steady_clock::time_point asleep_since{};  // when it last went to sleep, idle, or was started
    pthread_t thread{};
    StandIn* next = nullptr;       // in its call's list of those lent
    StandIn* previous = nullptr;
};

namespace {

// The stand-ins lent at once at most while the mutex is held: they are woken once it is let go, so that none wakes only
// to wait for it.
constexpr std::size_t kLentPerRound = 16;

// How long a stand-in has slept before a lender that sleeps wakes it on its own CPU: one asleep for less is lent again
// by a caller calling in a loop, whose calls are short, and a hand-off to another CPU where the caller spins is
// quicker then.
constexpr std::chrono::microseconds kHomeAfterSleeping{100};

// Stand-ins per thread of the pool (stand_in_limit).
constexpr std::size_t kStandInsPerPoolThread = 4;

// The set of one CPU, below CPU_SETSIZE.
cpu_set_t only_cpu(int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return only;
}

// Spins of the thread in a row that ended without their hand-off (spin_allowance).
constinit thread_local unsigned t_spins_missed = 0;

}  // namespace

// Every stand-in of the process, and the idle ones. One mutex for all: a call takes it a few times.
class StandIns {
public:
    std::size_t limit() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return limit_locked();
    }

    std::size_t lend(CallHelpers& call, std::size_t most, bool home) {
        std::size_t lent = 0;
        StandIn* homed = nullptr;  // woken last: where it preempts its lender, the others are woken already
        while (lent < most) {
            std::array<StandIn*, kLentPerRound> woken{};
            std::size_t round = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                while (round < kLentPerRound && lent + round < most && (!idle_.empty() || start_one())) {
                    StandIn* stand_in = idle_.back();
                    idle_.pop_back();
                    stand_in->call = &call;
                    stand_in->maybe_lent.store(true, std::memory_order_relaxed);
                    stand_in->begun = false;
                    stand_in->previous = nullptr;
                    stand_in->next = call.lent_;
                    if (call.lent_ != nullptr) call.lent_->previous = stand_in;
                    call.lent_ = stand_in;
                    if (home && homed == nullptr && !stand_in->spinning &&
                        std::chrono::steady_clock::now() - stand_in->asleep_since >= kHomeAfterSleeping &&
                        take_home(call, *stand_in)) {
                        homed = stand_in;
                        ++lent;
                        continue;
                    }
                    woken[round++] = stand_in;
                }
            }
            // A stand-in lives as long as the process: woken after the mutex is let go, it is there, lent, withdrawn,
            // or lent again, and looks.
            for (std::size_t i = 0; i < round; ++i) woken[i]->lent.notify_one();
            lent += round;
            if (round < kLentPerRound) break;
        }
        if (homed != nullptr) homed->lent.notify_one();
        return lent;
    }

    // Withdraws the work from the stand-ins that have not begun it, then waits until the others have ended it.
    void give_back(CallHelpers& call) {
        // Those that began have often all but ended; one woken on this thread's CPU ends only once this sleeps.
        if (call.spins_ && call.home_cpu_ < 0)
            spin_until([&] { return call.running_.load(std::memory_order_acquire) == 0; });
        std::unique_lock<std::mutex> lock(mutex_);
        for (StandIn* stand_in = call.lent_; stand_in != nullptr;) {
            StandIn* const next = stand_in->next;
            if (!stand_in->begun) end_loan(*stand_in);
            stand_in = next;
        }
        if (call.lent_ == nullptr) return;
        call.awaited_ = true;
        call.ended_.wait(lock, [&] { return call.lent_ == nullptr; });
        call.awaited_ = false;
    }

private:
    // Narrows the CPUs of an idle stand-in that has slept a while (on its condition, or on the mutex held here: it
    // cannot go on before that is let go) to the lender's, so that it is woken there: moving a thread that sleeps costs
    // no migration. The stand-in sets the call's CPUs again as it begins, or end_loan does where it never begins.
    static bool take_home(CallHelpers& call, StandIn& stand_in) {
        if (!call.spins_ || !call.cpus_) return false;
        const int cpu = ::sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &*call.cpus_)) return false;
        const cpu_set_t only = only_cpu(cpu);
        if (::pthread_setaffinity_np(stand_in.thread, sizeof only, &only) != 0) return false;
        call.home_cpu_ = cpu;
        stand_in.homed = true;
        stand_in.cpus_changed = true;
        return true;
    }

    // Fixed when first asked, from the pool's size (not the asking thread's CPUs: a thread pinned to one may ask
    // first); the mutex is held.
    std::size_t limit_locked() {
        if (limit_ == 0) limit_ = kStandInsPerPoolThread * pool_size();
        return limit_;
    }

    // Takes the stand-in off its call's list, idle again; the mutex is held. One withdrawn before it began is given
    // the call's CPUs back where it was narrowed to its lender's: left there, the next call to lend it would wake it
    // only on that CPU.
    void end_loan(StandIn& stand_in) {
        CallHelpers& call = *stand_in.call;
        if (!stand_in.begun) {
            if (std::exchange(stand_in.homed, false) && call.cpus_)
                (void)::pthread_setaffinity_np(stand_in.thread, sizeof(cpu_set_t), &*call.cpus_);
            stand_in.asleep_since = std::chrono::steady_clock::now();  // it may be awake, on its way back to sleep
        }
        (stand_in.previous != nullptr ? stand_in.previous->next : call.lent_) = stand_in.next;
        if (stand_in.next != nullptr) stand_in.next->previous = stand_in.previous;
        if (stand_in.begun) call.running_.fetch_sub(1, std::memory_order_release);
        stand_in.call = nullptr;
        stand_in.maybe_lent.store(false, std::memory_order_relaxed);
        stand_in.begun = false;
        idle_.push_back(&stand_in);  // room for every stand-in was made when the first started
    }

    // Starts a stand-in, idle, while fewer than the limit live; the mutex is held. False where none may or can be
    // started.
    bool start_one() {
        if (all_.size() >= limit_locked()) return false;
        try {
            // Room for them all at once, so that a stand-in going idle never allocates.
            if (all_.empty()) {
                all_.reserve(limit_);
                idle_.reserve(limit_);
            }
            auto stand_in = std::make_unique<StandIn>();
            stand_in->asleep_since = std::chrono::steady_clock::now();  // not narrowed while it starts
            {
                // It starts with every signal blocked, whatever the thread that starts it blocks: signals sent to the
                // process are left to the program's threads, and it takes the one that interrupts its waits itself.
                const AllSignalsBlocked blocked;
                // The thread lives as long as the process: at exit it waits, idle, on what is never destroyed.
                std::thread thread(&StandIns::serve, this, stand_in.get());
                stand_in->thread = thread.native_handle();
                thread.detach();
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

    // A stand-in's life: each call's work lent to it, run once on the CPUs of the call's thread, after which it is idle
    // again.
    void serve(StandIn* stand_in) noexcept {
        ::pthread_setname_np(::pthread_self(), "quarn-stand-in");
        take_interruptions_for_life();  // its work's waits are interrupted by a stop, as a loader worker's are
        std::optional<cpu_set_t> runs_on;  // the CPUs it was last given, where it set them
        std::unique_lock<std::mutex> lock(mutex_);
        const auto lent = [&] { return stand_in->call != nullptr && !stand_in->begun; };
        bool spin = false;  // whether the last call's work could run on more than one CPU
        for (;;) {
            if (!lent()) {
                if (spin) {  // a caller that calls in a loop lends again within microseconds
                    stand_in->spinning = true;
                    lock.unlock();
                    spin_until([&] { return stand_in->maybe_lent.load(std::memory_order_relaxed); });
                    lock.lock();
                    stand_in->spinning = false;
                }
                if (!lent()) stand_in->asleep_since = std::chrono::steady_clock::now();
                stand_in->lent.wait(lock, lent);
            }
            CallHelpers& call = *stand_in->call;
            stand_in->begun = true;
            call.running_.fetch_add(1, std::memory_order_relaxed);
            const CallHelpers::Run run = call.run_;
            void* const context = call.context_;
            const std::optional<cpu_set_t> cpus = call.cpus_;
            // Woken on its lender's CPU, where the lender wakes once the work ends: it leaves it without a spin.
            const bool homed = std::exchange(stand_in->homed, false);
            if (std::exchange(stand_in->cpus_changed, false)) runs_on.reset();  // not those it set last
            const bool spreads = call.spins_;  // its work may run on more than one CPU
            spin = spreads && !homed;
            lock.unlock();
            if (cpus && !(runs_on && CPU_EQUAL(&*cpus, &*runs_on)) &&
                ::pthread_setaffinity_np(::pthread_self(), sizeof(cpu_set_t), &*cpus) == 0) {
                runs_on = cpus;
            }
            int place = -1;
            if (cpus && spreads) {
                bool narrowed = false;
                place = settle(call, *cpus, narrowed);
                if (narrowed) runs_on.reset();  // set again next time
            }
            run(context);
            if (place >= 0) {
                const std::lock_guard<std::mutex> places_lock(call.places_mutex_);
                CPU_CLR(place, &call.places_);
            }
            lock.lock();
            end_loan(*stand_in);
            // Under the mutex: the call cannot go before its giving back takes the mutex, once this lets it go.
            if (call.lent_ == nullptr && call.awaited_) call.ended_.notify_all();
        }
    }

    // Where the stand-in starts: where it woke, unless another thread computing for the call is there (a stand-in that
    // began its run earlier, or the lender while it computes), then the next of the call's CPUs none of them is on, if
    // one is left. Chosen under the call's mutex, moved to after: the system migrates a thread at once when its CPU
    // leaves its set, and wakes it where it last ran. Returns the CPU it holds for the call, or -1; `narrowed` where
    // its set may be left narrower than `cpus`.
    static int settle(CallHelpers& call, const cpu_set_t& cpus, bool& narrowed) noexcept {
        const int woke_on = ::sched_getcpu();
        if (woke_on < 0 || woke_on >= CPU_SETSIZE) return -1;
        int cpu = woke_on;
        {
            const std::lock_guard<std::mutex> lock(call.places_mutex_);
            cpu_set_t held = call.places_;
            const int lender = call.lender_cpu_.load(std::memory_order_relaxed);
            if (lender >= 0) CPU_SET(lender, &held);
            for (int step = 1; CPU_ISSET(cpu, &held) && step < CPU_SETSIZE; ++step) {
                const int next = (woke_on + step) % CPU_SETSIZE;
                if (CPU_ISSET(next, &cpus) && !CPU_ISSET(next, &held)) cpu = next;
            }
            if (CPU_ISSET(cpu, &held)) return -1;
            CPU_SET(cpu, &call.places_);
        }
        if (cpu != woke_on) {
            const cpu_set_t only = only_cpu(cpu);
            if (::pthread_setaffinity_np(::pthread_self(), sizeof only, &only) == 0)
                narrowed = ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus) != 0;
        }
        return cpu;
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<StandIn>> all_;
    std::vector<StandIn*> idle_;
    std::size_t limit_ = 0;
};

namespace {

// Never destroyed: idle stand-ins wait on it while the program exits. Made while the program starts, as every
// process-wide state is; no child forked after a stand-in started touches it (the pool is left behind there).
StandIns& stand_ins() {
    static StandIns* const instance = new StandIns;
    return *instance;
}

[[maybe_unused]] StandIns& kMadeAtStart = stand_ins();

}  // namespace

std::size_t stand_in_limit() { return stand_ins().limit(); }

std::chrono::nanoseconds spin_allowance() noexcept {
    const unsigned missed = t_spins_missed;
    if (missed % 16 == 0) return kSpinBeforeSleep;  // none missed, or a look whether hand-offs come in time again
    return std::chrono::nanoseconds(std::chrono::nanoseconds(kSpinBeforeSleep).count() >> std::min(missed, 5u));
}

void note_spin(bool handed_off) noexcept { t_spins_missed = handed_off ? 0 : t_spins_missed + 1; }

CallHelpers::CallHelpers(Run run, void* context) noexcept : run_(run), context_(context) {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    cpus_ = set;
    spins_ = CPU_COUNT(&set) > 1;
}

std::size_t CallHelpers::lend(std::size_t most, bool home) noexcept {
    if (most == 0) return 0;
    lent_ever_.store(true, std::memory_order_relaxed);
    return stand_ins().lend(*this, most, home);
}

void CallHelpers::lender_computes(bool computes) noexcept {
    const int cpu = computes ? ::sched_getcpu() : -1;
    lender_cpu_.store(cpu < CPU_SETSIZE ? cpu : -1, std::memory_order_relaxed);
}

void CallHelpers::give_back() noexcept {
    // Only a thread working for the call lends, and the first lending is its caller's, the thread that gives back.
    if (!lent_ever_.load(std::memory_order_relaxed)) return;
    stand_ins().give_back(*this);
}

}  // namespace parallel_detail

}  // namespace quarn
