// stand_ins.hpp - threads of quarn's own that run, for a pass, what its caller must not wait on itself: the items of
// waiting items, the roles of ordered stages. (The words are those of README.md in this folder.)
//
// Why stand-ins and not the pool's workers: a caller that waits on a worker of oneTBB waits for one that spins and
// yields in the arena where it last worked before it looks at another, and on a busy CPU every yield hands the CPU to
// the busy process, so it comes late (docs/ARCHITECTURE.md). A stand-in is lent directly and sleeps on a condition of
// its own, so what is handed on begins as soon as the system runs it, also where other processes keep every CPU
// busy.
//
// A pass outlives its loans: the giving back returns only once no stand-in is lent to it or running its work, and
// LentStandIns gives back as it goes. A stand-in is idle again, for any pass, once its run of a pass's work returns,
// not when that pass returns. Neither is in the list below: the first is a lifetime that only a sanitizer sees; the
// second shows only where another pass, with every other stand-in in use (as hung calls keep them in
// ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork), lends between the end of that run and the return of its
// pass. A test could keep that moment from ending without timing (every other stand-in kept, a pass of two items under
// a limit of three threads: the first, on the one stand-in lent, waits until the caller took the second after a step,
// and the second waits until another pass had that stand-in lent), but none here does.
//
// What holds:
//   - at most stand_in_cap() stand-ins live, started only when a pass finds none idle, and kept
//     [ParallelForEachWaiting.AtMostTheCallsWidthWorksForItOnThreadsThatOutliveIt,
//     ParallelForEachWaiting.ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork,
//     ParallelCallers.ManyCallsLeaveNothingBehind];
//   - a stand-in runs one pass's work at a time, on the call's CPUs (stand_in_placement.hpp)
//     [ParallelForEachWaiting.StandInsRunOnTheCallersCPUsAndLeaveTheProcesssSignals];
//   - a stand-in blocks every signal but the one that interrupts its waits (interruption.hpp), whatever the thread
//     that started it blocks: signals sent to the process are left to the program's threads, and a stop interrupts
//     the stand-in's waits [ParallelForEachWaiting.StandInsRunOnTheCallersCPUsAndLeaveTheProcesssSignals,
//     ParallelForEachWaiting.SignalsThatEndTheCallInterruptTheWaitsOfItsStandIns];
//   - the stand-ins and their registry live as long as the process, so a stand-in woken at any moment, also at exit,
//     finds them [test_exit_and_fork.py::test_exit_with_a_daemon_thread_inside_a_call_exits_cleanly];
//   - a child forked after the pool started lends none and never locks the registry's mutex, also where its caller
//     goes on with a pass the parent began (its giving back touches nothing)
//     [ParallelAfterFork.ChildOfABusyPoolRunsPoolWorkOnTheCaller,
//     ParallelAfterFork.AChildThatGoesOnWithAPassWhoseStandInsWaitFailsIt,
//     test_exit_and_fork.py::test_children_forked_while_threads_load_never_hang].
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "error/error.hpp"
#include "platform/threads/stand_in_placement.hpp"

namespace quarn::parallel_detail {

// How long a thread that waits for another's hand-off (a stand-in for its next loan, a caller for its items, the giving
// back for the runs' ends) first spins before it sleeps: a hand-off between two awake threads is far quicker than the
// waking of a thread asleep, which a short call would pay several times over (docs/ARCHITECTURE.md). Only where the
// pass may run on more than one CPU: on one, the spin would only keep the thread it waits for from running.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// What the calling thread spins for now: kSpinBeforeSleep after a spin that ended in its hand-off, half as long after
// each that did not, down to 1/32 of it, and the whole of it for one spin after every 16 such in a row (a look whether
// hand-offs come in time again): where the threads it waits for must first win a CPU back from other processes,
// spinning only keeps it from them.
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

// The cap on the stand-ins the process keeps: four per thread of the pool (pool_size()). A pass is lent at most its
// threads' worth of them (pass_threads()), so four passes find theirs at once, those whose files hang included; past
// that a caller works itself.
std::size_t stand_in_cap();

// What a pass fails with where its caller goes on with it in a child forked since it began: the threads that worked
// for it stayed in the parent, so it cannot end here. EINTR where its stop was requested (the signals that ended the
// call keep their own failure).
Error pass_left_in_parent(bool stop_requested);

class StandIn;
class StandIns;

// The stand-ins lent to one pass, each to run `work(context)` once on `cpus`, the call's CPUs as the pass read them
// (OpenedWidth::cpus). Given back as it goes, or before, once the work has nothing left to do, so that the wait is
// short.
class LentStandIns {
public:
    using Work = void (*)(void* context) noexcept;

    LentStandIns(Work work, void* context, const std::optional<CpuSet>& cpus) noexcept;
    // Runs work(), which lets no exception out and outlives this.
    template <class F>
    LentStandIns(F& work, const std::optional<CpuSet>& cpus) noexcept
        : LentStandIns([](void* context) noexcept { (*static_cast<F*>(context))(); }, &work, cpus) {
        static_assert(std::is_nothrow_invocable_v<F&>, "a stand-in's work lets no exception out");
    }
    ~LentStandIns() { give_back(); }
    LentStandIns(const LentStandIns&) = delete;
    LentStandIns& operator=(const LentStandIns&) = delete;

    // Lends up to `wanted` more stand-ins: idle ones, and new ones while fewer than the cap live; how many (fewer, or
    // none, where no more can be had: the pass then has fewer threads). Any thread working for the pass may lend more.
    // `home`: the lender is the pass's caller and sleeps until the work ends, and the first of those lent that has
    // slept kHomeAfterSleeping or more is woken on the caller's CPU (see stand_in_placement.hpp).
    std::size_t lend(std::size_t wanted, bool home = false) noexcept;
    // Gives them back now rather than when this goes; more may be lent after.
    void give_back() noexcept;
    // In a child forked since any was lent (OpenedWidth::forked_since_opened): those lent are the parent's, so the
    // giving back, now or when this goes, touches none of them nor the registry, whose mutex a thread of the parent
    // may have held at the fork.
    void leave_to_parent() noexcept { lent_ever_.store(false, std::memory_order_relaxed); }
    // Whether a thread waiting for the work's hand-offs spins first: the work may run on more than one CPU, and no
    // stand-in was woken on the caller's CPU (the caller then sleeps at once, leaving that CPU to it).
    bool spins() const noexcept { return placement_.spreads() && !placement_.homed(); }
    // Whether the pass's caller computes for the pass from now on (a save's caller compressing), or waits.
    void caller_computes(bool computes) noexcept { placement_.caller_computes(computes); }

private:
    friend class StandIns;

    const Work work_;
    void* const context_;
    CallPlacement placement_;
    // Whether any was ever lent: a child forked after the pool started lends none, and never touches the registry.
    std::atomic<bool> lent_ever_{false};
    std::atomic<std::size_t> running_{0};  // stand-ins running the work, read by a giving back that spins
    // Under the registry's mutex: the stand-ins lent or running, linked through themselves, and whether a giving back
    // waits for them.
    StandIn* lent_ = nullptr;
    bool awaited_ = false;
    std::condition_variable ended_;
};

}  // namespace quarn::parallel_detail
