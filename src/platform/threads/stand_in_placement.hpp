// stand_in_placement.hpp - where a pass's stand-ins run: on the call's CPUs (as the pass read them), the first one lent
// by a caller that sleeps, if asleep a while, woken on the caller's CPU where the call has more than one and that is
// one of them, and each on a CPU of its own where the call has enough. (The words are those of README.md in this
// folder.)
//
// Why (docs/ARCHITECTURE.md gives what the home and a CPU of its own cost where they are left out, and how to measure
// it):
//   - The call's CPUs: a program that narrows a thread expects the threads of quarn's that its passes lend to stay
//     there; a stand-in last lent by a thread pinned elsewhere would run there. Only the stand-ins are placed: the
//     pool's workers are not, only their count follows the CPUs (a call's width has as many places as the thread
//     that opened its outermost width has CPUs, at most the pool's size: call_width_most), so a narrowed call has no
//     more threads computing for it than those CPUs, but its pieces may run on others.
//   - Home: a thread woken on a virtual CPU that ran nothing runs slower for a while, so a caller that sleeps while its
//     stand-ins work has the first one woken where it sleeps. Only for a stand-in asleep kHomeAfterSleeping or more
//     (after its spin): a caller making passes in a loop lends one again within microseconds, and a hand-off to
//     another CPU where it still spins is quicker then.
//   - A CPU of its own: where every CPU runs something, the system wakes a thread where it last ran and keeps it there,
//     so two stand-ins of a pass that last ran on one CPU, or one and its computing caller, would share it by turns
//     while another CPU of the call ran neither.
// Where the call's CPUs could not be read (no memory for the mask, or the system refused every mask size), its
// stand-ins are given those of the thread that loaded quarn: a set to give them, where a count of the online processors
// (what a width falls back to, cpu_count) would leave each on the CPUs of the pass it ran last. Where neither set is
// known (neither could be read, or there was no memory for a copy), and where the system refuses a set, the stand-ins
// keep the CPUs they have. (A child forked after the pool started reads none and lends no stand-in.)
//
// What holds:
//   - a stand-in runs a pass's work on all the call's CPUs: set as it begins where they are not those it has,
//     whatever narrowed it before (a home, a CPU of its own chosen for its last run, a pinned call's CPUs)
//     [ParallelForEachWaiting.StandInsRunOnTheCallersCPUsAndLeaveTheProcesssSignals,
//     ParallelForEachWaiting.AStandInWokenOnItsCallersCPURunsOnAllTheCallersCPUs];
//   - another thread changes a stand-in's CPUs only under the registry's mutex while the stand-in runs no pass's work:
//     while it is lent and has not begun (a caller narrowing it to the home; a giving back withdrawing it, which sets
//     the call's CPUs on it again); it may be awake then, and the system moves it at once
//     [ParallelForEachWaiting.AStandInWokenOnItsCallersCPURunsOnAllTheCallersCPUs,
//     ParallelForEachWaiting.AStandInWithdrawnBeforeItBeganIsLeftOnTheCallsCPUs];
//   - of the CPUs a pass's threads began on, each is occupied by one of them at most, while the call has enough, the
//     caller's too where it computes for a pass of ordered stages (a caller of waiting items that runs items itself
//     does not say so) [ParallelForEachWaiting.TheStandInsOfACallStartOnCPUsOfTheirOwn,
//     OrderedStages.AStandInLentByAComputingCallerStartsOffItsCPU].
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/threads/cpu_set.hpp"

namespace quarn::parallel_detail {

// How long a stand-in has been asleep (after its spin) before a caller that sleeps wakes it on its own CPU (see above).
inline constexpr std::chrono::microseconds kHomeAfterSleeping{100};

// A stand-in's CPUs, as far as quarn set them. Changed by the stand-in as it begins a run, and, under the registry's
// mutex, by the pass's caller or a giving back while it is lent and has not begun.
struct StandInCpus {
    pthread_t thread{};
    std::optional<CpuSet> set;  // nullopt: not known (the CPUs of the thread that started it, or a move that failed)
};

// Where one pass's stand-ins run; made by its caller, shared by the caller and the stand-ins. It follows the pass's
// caller alone: a helper of ordered stages that lends another changes nothing here.
class CallPlacement {
public:
    // `cpus`, the call's CPUs as the pass read them (OpenedWidth::cpus), or where they could not be read, those of the
    // thread that loaded quarn: never those of another pass that lent the stand-in last, except where neither set is
    // known, and the stand-ins keep theirs.
    explicit CallPlacement(const std::optional<CpuSet>& cpus) noexcept;
    CallPlacement(const CallPlacement&) = delete;
    CallPlacement& operator=(const CallPlacement&) = delete;

    // The pass may run on more than one CPU.
    bool spreads() const noexcept { return spreads_; }
    // A stand-in was woken on the caller's CPU. Asked by the caller.
    bool homed() const noexcept { return home_cpu_ >= 0; }

    // Where a caller that sleeps lends `stand_in`, idle and asleep since `asleep_since`, first: narrows it to the
    // caller's CPU, so that it is woken there; whether it did. Under the registry's mutex.
    bool narrow_to_home(StandInCpus& stand_in, std::chrono::steady_clock::time_point asleep_since) noexcept;
    // Where `stand_in` was withdrawn before it began: sets the call's CPUs on it again where it was narrowed to the
    // home, or the next pass to lend it would wake it only there. Under the registry's mutex.
    void withdrawn(StandInCpus& stand_in) noexcept;

    // Where `stand_in` begins its run, under the registry's mutex: whether it was narrowed to the home for its loan,
    // where the caller wakes once the work ends.
    bool begins_at_home(const StandInCpus& stand_in) noexcept;

    // Gives the calling stand-in the call's CPUs as its run begins, then moves it off a CPU where another thread
    // computes for the pass (a stand-in begun before it, or the caller while it computes) to one none of them is on,
    // if one is left. Returns the CPU it occupies for the pass until its run ends (end), or -1.
    int begin(StandInCpus& stand_in) noexcept;
    void end(int occupied_cpu) noexcept;

    // Whether the pass's caller computes for the pass from now on, on the CPU it is on, or waits.
    void caller_computes(bool computes) noexcept;

private:
    std::optional<CpuSet> cpus_;  // nullopt: not known, and stand-ins keep their own
    bool spreads_ = false;
    int home_cpu_ = -1;                   // the caller's CPU, where a stand-in was woken on it; set by the caller
    const StandInCpus* homed_ = nullptr;  // the stand-in narrowed to the home, until it begins or is withdrawn
    std::atomic<int> caller_cpu_{-1};  // the caller's CPU while it computes for the pass, else -1
    std::mutex occupied_mutex_;
    CpuSet occupied_;  // the CPUs the pass's stand-ins began on, each until its run ends
};

}  // namespace quarn::parallel_detail
