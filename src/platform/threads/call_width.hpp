// call_width.hpp - a call's width (how many threads may compute for the call at once, and how many do), the places
// threads occupy in it, how a pass finds the width it computes in, the public call (PublicCall), thread limits
// (with_thread_limit) and the calling thread's CPUs and their count (calling_threads_cpus, thread_cpu_count). (The
// words are those of README.md in this folder.)
//
// A thread occupies a place of the width while it computes for the call: on a piece, an item or a token's stage, or
// as the caller of a pass. A width opened inside another (a thread limit, a pass of waiting items or of ordered
// stages) takes each place from the outer one too, so that nothing run inside a call widens it. Places are taken
// without waiting: a thread that finds none computes alone, or leaves.
//
// Where the width a pass computes in comes from (OpenedWidth, the only code that finds it): the width the thread
// computes for already (in a piece, an item, a stage, or under a thread limit); else its public call's, opened at the
// call's first pass, thread limit or `pass_threads()` from the CPUs read then and kept until the call ends; else, on a
// thread that makes no public call (a loader's thread, a test), a width of its own for as long as it is open, from the
// CPUs read for it. In a child forked after the pool started, a width of one place, the caller's.
//
// The outermost width's mutex guards the counts of every width of a chain, so that a take, a put back and a look at the
// room see them all at one moment; that is how it is built, not a promise a test can catch failing.
//
// What holds:
//   - a take counts, at every level, only what every level granted, and a put back of what it got leaves every level
//     as it was [CallWidth.ATakeThatAnOuterWidthPartlyGrantsCountsWhatItGranted];
//   - a width's room is the least free of it and every outer width, never more than its most; a most of 0 counts as 1
//     [CallWidth.RoomIsTheLeastFreeOfEveryLevel];
//   - the places taken of a width exceed its most only by the places retaken while it was full
//     (retaken_past_most()): one for each sleeping caller of its chain whose pass ended, or who woke to ask the signal
//     check, while it was full, given up by the next put backs; it has no room meanwhile. A put back of places not
//     taken is a fault, asserted in debug builds; elsewhere a level it reaches has none taken, never a count wrapped
//     around [CallWidth.ASleepingCallerRetakesItsPlaceWhateverTheRoom,
//     CallWidth.APutBackOfMoreThanWasTakenLeavesNoneTaken];
//   - an OccupiedPlace takes a place only where there is room, and puts it back once, early or as it goes; where it
//     took one, the thread computes for the width until it goes, its place put back early or then
//     [CallWidth.AnOccupiedPlaceIsTakenWhereThereIsRoomAndPutBackOnce];
//   - a call's width has as many places as its thread has CPUs, and no more threads than that compute for it at once,
//     what its pieces, items and stages run in parallel included (its most is also at most the pool's size, which
//     pool_threads.hpp leaves out of its list, with why)
//     [PublicCall.ReadsItsThreadsCPUsOnceWhereItFirstNeedsThem, ParallelCallers.ACallsWidthIsItsCallersCPUs,
//     ParallelForEachWaiting.NestedParallelWorkSharesTheCallsWidth,
//     ParallelForEachWaiting.ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork];
//   - with_thread_limit(n) runs its function with at most n threads computing for it, the caller included, within the
//     width of the call it is made in [ParallelLimits.OneThreadRunsEverythingOnTheCaller,
//     ParallelForEachWaiting.NestedParallelWorkSharesTheCallsWidth];
//   - a public call reads its thread's CPUs at most once, where it first needs them (its first pass, thread limit,
//     pass_threads() or count of them), and once it ends, the thread's next count and pass_threads() read its CPUs
//     as they are then; one made on a thread whose public call is
//     under way adds nothing [PublicCall.ReadsItsThreadsCPUsOnceWhereItFirstNeedsThem];
//   - thread_cpu_count() counts the CPUs the calling thread may run on, at least 1
//     [ParallelLimits.ThreadCpuCountFollowsTheAffinityMask];
//   - in a child forked after the pool started, every pass runs on its caller alone, and no stand-in is lent
//     [ParallelAfterFork.ChildOfABusyPoolRunsPoolWorkOnTheCaller].
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/threads/cpu_set.hpp"
#include "platform/threads/pool_threads.hpp"

namespace quarn {

namespace parallel_detail {

class CallWidth {
public:
    // `most` places (at least 1), `opener_places` of them taken by the thread that opens it, whose place in `outer`
    // (where there is one) covers them.
    CallWidth(std::size_t most, CallWidth* outer, std::size_t opener_places) noexcept;
    CallWidth(const CallWidth&) = delete;
    CallWidth& operator=(const CallWidth&) = delete;

    // Takes up to `wanted` places, here and in every outer width, for the calling thread or for the lanes of its pass
    // that the pool's workers run; how many it took.
    std::size_t take(std::size_t wanted) noexcept;
    // Puts back `count` places taken, here and in every outer width.
    void put_back(std::size_t count) noexcept;
    // Takes again, here and in every outer width, one place put back for a while, whatever the room: the place of a
    // caller that slept while others worked for its pass (SleepingCallersPlace).
    void retake_one() noexcept;
    // The places free here and in every outer width: the least of them.
    std::size_t room() const noexcept;
    // How far the places taken here exceed the most: the places retaken while this width was full, less the places
    // put back since.
    std::size_t retaken_past_most() const noexcept;

private:
    const std::size_t most_;
    std::size_t taken_;                  // under chain_mutex_
    std::size_t retaken_past_most_ = 0;  // under chain_mutex_
    CallWidth* const outer_;
    std::mutex own_mutex_;
    std::mutex& chain_mutex_;  // the outermost width's own
};

// The calling thread computes for `width` while this lives, in a place taken for it.
class ComputingFor {
public:
    explicit ComputingFor(CallWidth* width) noexcept;
    ~ComputingFor();
    ComputingFor(const ComputingFor&) = delete;
    ComputingFor& operator=(const ComputingFor&) = delete;

private:
    CallWidth* const previous_;
};

// The calling thread occupies a place of `width` while this lives, where the width had room for one, and then computes
// for the width until this goes, its place put back early or then (where it took none, it goes on computing for the
// width it computed for before): a thread that comes to a pass's work (a stand-in on items, a helper of ordered
// stages, a caller taking an item).
class OccupiedPlace {
public:
    explicit OccupiedPlace(CallWidth& width) noexcept;
    ~OccupiedPlace() { put_back(); }
    OccupiedPlace(const OccupiedPlace&) = delete;
    OccupiedPlace& operator=(const OccupiedPlace&) = delete;

    // Whether it took a place.
    explicit operator bool() const noexcept { return occupied_; }
    // Puts the place back now rather than as this goes (a helper leaving under its pass's mutex).
    void put_back() noexcept;

private:
    CallWidth& width_;
    bool occupied_;
    ComputingFor computing_;
};

// The place of a caller that sleeps while others work for its pass, put back for them while the pass lasts: a pass
// made inside a width of one (with_thread_limit(1)) still has one thread for its items.
class SleepingCallersPlace {
public:
    explicit SleepingCallersPlace(CallWidth& width) noexcept : width_(width) { width_.put_back(1); }
    ~SleepingCallersPlace() { width_.retake_one(); }
    SleepingCallersPlace(const SleepingCallersPlace&) = delete;
    SleepingCallersPlace& operator=(const SleepingCallersPlace&) = delete;

    // Runs f() with the place retaken, whatever the room: the caller computes between its sleeps (its signal check,
    // whose signal handlers may call into quarn), and what it runs then counts in the width as every thread does.
    template <class F>
    void awake(F&& f) {
        width_.retake_one();
        struct Asleep {
            CallWidth& width;
            ~Asleep() { width.put_back(1); }
        } const asleep{width_};
        std::forward<F>(f)();
    }

private:
    CallWidth& width_;
};

class OpenedWidth;

}  // namespace parallel_detail

// A call into quarn from outside (a binding's call into the core), on the calling thread while this lives. Its thread's
// CPUs are read at most once for it, where it first needs them (its first pass, thread limit, `pass_threads()` or
// count of them), and the width its passes compute in is opened at its first pass, thread limit or `pass_threads()`
// and kept until it ends, so that a call of several passes asks the system once. Nothing of it outlives it. One made
// on a thread whose public call is under way adds nothing; one made on a thread computing for another thread's call
// is that thread's own, though its passes compute in that call's width.
class PublicCall {
public:
    PublicCall() noexcept;
    ~PublicCall();
    PublicCall(const PublicCall&) = delete;
    PublicCall& operator=(const PublicCall&) = delete;

private:
    friend class parallel_detail::OpenedWidth;
    friend const std::optional<CpuSet>& calling_threads_cpus(std::optional<CpuSet>& own);

    // Its CPUs, read the first time they are asked for.
    const std::optional<CpuSet>& cpus();
    // Its width, opened the first time it is asked for, which the calling thread then computes for.
    parallel_detail::CallWidth& width();

    const bool outermost_;
    bool cpus_read_ = false;
    std::optional<CpuSet> cpus_;  // nullopt: not known
    std::optional<parallel_detail::CallWidth> width_;
    parallel_detail::CallWidth* width_before_ = nullptr;  // what the thread computed for before width_ was opened
};

// The CPUs the calling thread may run on (its affinity mask) as a pass sees them: inside a public call, those the call
// read (read now where it had not yet); else read into `own`. nullopt where they could not be read.
const std::optional<CpuSet>& calling_threads_cpus(std::optional<CpuSet>& own);

// How many CPUs the calling thread may run on, at least 1 (cpu_count of calling_threads_cpus).
unsigned thread_cpu_count();

namespace parallel_detail {

// The width a pass of the calling thread computes in, for as long as this lives (see the top of this file); the thread
// computes for it meanwhile, in the place it already has (a width opened here counts it as its opener's). In a forked
// child nothing is set: the pass runs on its caller alone.
class OpenedWidth {
public:
    OpenedWidth();
    ~OpenedWidth();
    OpenedWidth(const OpenedWidth&) = delete;
    OpenedWidth& operator=(const OpenedWidth&) = delete;

    // Whether this process is a child forked after the pool started: the width is then the caller's alone, and no
    // other thread may be given the pass's work (pool_left_behind_by_fork, asked here for every pass).
    bool left_behind_by_fork() const noexcept { return left_behind_by_fork_; }
    // Whether this process is a child forked since the width was opened in the pool's process: a pass that goes on
    // here (its caller's signal handler forked and returned in the child) lost the threads that worked for it.
    bool forked_since_opened() const noexcept { return !left_behind_by_fork_ && pool_left_behind_by_fork(); }
    CallWidth& width() const noexcept { return *width_; }
    // The threads a pass begun now may have: the calling thread and the room.
    std::size_t pass_threads() const noexcept { return 1 + width_->room(); }
    // A width of `most` places inside this one, `opener_places` of them the calling thread's (its place here covers
    // them): for a thread limit, or a pass of its own.
    CallWidth inside(std::size_t most, std::size_t opener_places) const noexcept {
        return CallWidth(most, width_, opener_places);
    }
    // The CPUs of the thread that opened it, for where its stand-ins run: those its public call read, else read here
    // once. On a thread that computes for another's call (a worker of the pool, a stand-in), that thread's own.
    // nullopt where they could not be read, and in a child forked after the pool started.
    const std::optional<CpuSet>& cpus();

private:
    bool left_behind_by_fork_ = false;
    CallWidth* width_ = nullptr;
    std::optional<CallWidth> own_;
    CallWidth* width_before_ = nullptr;  // what the thread computed for before own_, where own_ is the thread's
    const std::optional<CpuSet>* cpus_ = nullptr;
    std::optional<CpuSet> own_cpus_;
};

}  // namespace parallel_detail

// The threads a pass of the calling thread begun now may have, itself included: 1 and the room of the width it
// computes in.
std::size_t pass_threads();

// Runs f() under a thread limit: at most `threads` threads computing for it, the calling thread included (0 counts as
// 1), within the width of the call it is made in. For tests that check a result is identical for 1 and 8 threads, and
// for a thread count given by the code that calls quarn (a writer's count of threads).
template <class F>
decltype(auto) with_thread_limit(unsigned threads, F&& f) {
    const parallel_detail::OpenedWidth opened;
    parallel_detail::CallWidth width = opened.inside(threads, 1);
    const parallel_detail::ComputingFor computing(&width);
    return std::forward<F>(f)();
}

}  // namespace quarn
