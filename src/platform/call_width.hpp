// call_width.hpp - how many threads may compute for one call at once (its width), and how many do.
//
// Each thread holds one of a width's places while it computes for the call: on an item, a stage, or a piece of either.
// A width opened by a thread that computes for another (a thread limit set inside a call, a call made inside a limit)
// takes each place from the outer one too, so nothing run inside a call widens it. Places are taken without waiting: a
// thread that finds none computes alone, or leaves.
//
// Invariant: the places taken of a width never exceed its `most`, but for the one place a sleeping caller takes back
// (take_back_one), which may exceed it by one until the thread that took the room meanwhile leaves.
#pragma once

#include <atomic>
#include <cstddef>

namespace quarn::parallel_detail {

class CallWidth {
public:
    // `most` places (at least 1), `held` of them taken by the thread that opens it, whose place in `outer` (where there
    // is one) covers them.
    CallWidth(std::size_t most, CallWidth* outer, std::size_t held) noexcept;
    CallWidth(const CallWidth&) = delete;
    CallWidth& operator=(const CallWidth&) = delete;

    // Takes up to `wanted` places, here and in every outer width; how many it took.
    std::size_t take(std::size_t wanted) noexcept;
    // Gives back `count` places taken, here and in every outer width.
    void give(std::size_t count) noexcept;
    // Takes back one place given back for a while, whatever the room: the place of a caller that sleeps while others
    // work for its call. Another thread of an outer width that took the room meanwhile makes one more until it leaves.
    void take_back_one() noexcept;
    // The places free here and in every outer width.
    std::size_t room() const noexcept;

private:
    const std::size_t most_;
    std::atomic<std::size_t> used_;
    CallWidth* const outer_;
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

// The place of a caller that sleeps while others work for its call, lent to them while the call lasts: a call made
// inside a width of one (with_max_threads(1)) still has one thread for its items.
class CallerPlaceLent {
public:
    explicit CallerPlaceLent(CallWidth* width) noexcept : width_(width) {
        if (width_ != nullptr) width_->give(1);
    }
    ~CallerPlaceLent() {
        if (width_ != nullptr) width_->take_back_one();
    }
    CallerPlaceLent(const CallerPlaceLent&) = delete;
    CallerPlaceLent& operator=(const CallerPlaceLent&) = delete;

private:
    CallWidth* const width_;
};

}  // namespace quarn::parallel_detail
