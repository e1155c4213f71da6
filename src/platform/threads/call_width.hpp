// call_width.hpp - how many threads may compute for one call at once (its width), how many do, and the one way a call
// opens its width: once per public call, from the CPUs its thread may run on, read once.
//
// Each thread occupies one of a width's places while it computes for the call: on an item, a stage, or a piece of
// either. A width opened by a thread that computes for another (a thread limit set inside a call, a call made inside a
// limit) takes each place from the outer one too, so nothing run inside a call widens it. Places are taken without
// waiting: a thread that finds none computes alone, or leaves.
//
// What holds:
//   - the places taken of a width never exceed its `most`, but for the one place a sleeping caller retakes
//     (retake_one), which may exceed it by one until the thread that took the room meanwhile puts it back;
//   - a take, a put back and a look at the room see every width of a chain at one moment (the outermost width's mutex
//     guards the counts of all): a take never finds a width full because another take counted places there that an
//     outer width then refused;
//   - a public call reads its thread's CPUs at most once, at its first parallel pass or first count of them, and keeps
//     nothing of them once it ends.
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

    // Takes up to `wanted` places, here and in every outer width; how many it took.
    std::size_t take(std::size_t wanted) noexcept;
    // Puts back `count` places taken, here and in every outer width.
    void put_back(std::size_t count) noexcept;
    // Takes again one place put back for a while, whatever the room: the place of a caller that sleeps while others
    // work for its call. Another thread of an outer width that took the room meanwhile makes one more until it leaves.
    void retake_one() noexcept;
    // The places free here and in every outer width.
    std::size_t room() const noexcept;

private:
    const std::size_t most_;
    std::size_t taken_;  // under chain_mutex_
    CallWidth* const outer_;
    std::mutex own_mutex_;
    std::mutex& chain_mutex_;  // the outermost width's own
};

// The width the calling thread computes for, or nullptr where it computes for none.
CallWidth* current_width() noexcept;

// The calling thread computes for `width` while this lives, in the place taken for it.
class ComputingFor {
public:
    explicit ComputingFor(CallWidth* width) noexcept;
    ~ComputingFor();
    ComputingFor(const ComputingFor&) = delete;
    ComputingFor& operator=(const ComputingFor&) = delete;

private:
    CallWidth* const previous_;
};

// The place of a caller that sleeps while others work for its call, put back for them while the call lasts: a call
// made inside a width of one (with_max_threads(1)) still has one thread for its items.
class SleepingCallersPlace {
public:
    explicit SleepingCallersPlace(CallWidth& width) noexcept : width_(width) { width_.put_back(1); }
    ~SleepingCallersPlace() { width_.retake_one(); }
    SleepingCallersPlace(const SleepingCallersPlace&) = delete;
    SleepingCallersPlace& operator=(const SleepingCallersPlace&) = delete;

private:
    CallWidth& width_;
};

class OpenedWidth;

}  // namespace parallel_detail

// A call into quarn from outside (a binding's call into the core), on the calling thread while this lives. Its thread's
// CPUs are read at most once for it, where it first needs them (its first parallel pass, or a count of them), and
// the width its parallel passes compute in is opened then and kept until it ends, so that a call of several passes
// asks the system once. Nothing of it outlives it. One made inside another's call adds nothing.
class PublicCall {
public:
    PublicCall() noexcept;
    ~PublicCall();
    PublicCall(const PublicCall&) = delete;
    PublicCall& operator=(const PublicCall&) = delete;

private:
    friend class parallel_detail::OpenedWidth;
    friend unsigned thread_cpu_count();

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

// The CPUs the calling thread may run on (its affinity mask), at least 1; where they cannot be read, the online
// processors. Inside a public call, those it read.
unsigned thread_cpu_count();

namespace parallel_detail {

// The width a parallel call of the calling thread computes in, as every parallel call opens it: the one the thread
// computes for already (inside another call, a pool task of one, or a stand-in's run), else its public call's, else,
// outside any, one opened here, of pool_thread_limit() places, for as long as this lives. The thread computes for it
// meanwhile, in the place it took. Made only once pool_left_behind_by_fork() said no.
class OpenedWidth {
public:
    OpenedWidth();
    ~OpenedWidth();
    OpenedWidth(const OpenedWidth&) = delete;
    OpenedWidth& operator=(const OpenedWidth&) = delete;

    CallWidth& width() const noexcept { return *width_; }
    // The CPUs of the call's thread, for where its stand-ins run: those its public call read, else read here once
    // (nullopt: they could not be).
    const std::optional<CpuSet>& cpus();

private:
    CallWidth* width_ = nullptr;
    std::optional<CallWidth> own_;
    CallWidth* width_before_ = nullptr;
    const std::optional<CpuSet>* cpus_ = nullptr;
    std::optional<CpuSet> own_cpus_;
};

}  // namespace parallel_detail

// The threads that may compute for one call of the calling thread, itself included: 1 and the room of the width it
// computes in.
std::size_t pool_width();

// Runs f() with at most `threads` threads computing for it, the calling thread included (0 counts as 1), within the
// width of the call it makes: for tests that check a result is identical for 1 and 8 threads, and for callers that are
// given a thread count.
template <class F>
decltype(auto) with_max_threads(unsigned threads, F&& f) {
    if (pool_left_behind_by_fork()) return std::forward<F>(f)();
    const parallel_detail::OpenedWidth call;
    parallel_detail::CallWidth width(threads, &call.width(), 1);
    const parallel_detail::ComputingFor computing(&width);
    return std::forward<F>(f)();
}

}  // namespace quarn
