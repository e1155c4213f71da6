// call_width.cpp - a width's places, taken and put back here and in every outer width; a public call's CPUs and width,
// and the width a pass opens.
#include "platform/threads/call_width.hpp"

#include <algorithm>
#include <cassert>

namespace quarn {

namespace {

// The width the thread computes for (ComputingFor).
constinit thread_local parallel_detail::CallWidth* t_width = nullptr;

// The public call the thread makes, or nullptr.
constinit thread_local PublicCall* t_call = nullptr;

}  // namespace

namespace parallel_detail {

// The most is clamped to 1, so a width of 0 still has one place. The opener's places start as
// taken here without taking anything from `outer`, since its place there covers them. Every width
// of a chain binds to the outermost width's mutex, so one lock guards all their counts.
CallWidth::CallWidth(std::size_t most, CallWidth* outer, std::size_t opener_places) noexcept
    : most_(std::max<std::size_t>(most, 1)),
      taken_(opener_places),
      outer_(outer),
      chain_mutex_(outer != nullptr ? outer->chain_mutex_ : own_mutex_) {}

// Two walks under one lock: the first finds the least free places of any level, and the second
// adds that same count at every level. Example: wanting 3, inner most 4 with 1 taken (3 free),
// outer most 2 with 1 taken (1 free): got is 1, and both levels count 1 more.
std::size_t CallWidth::take(std::size_t wanted) noexcept {
    if (wanted == 0) return 0;
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    std::size_t got = wanted;
    for (const CallWidth* width = this; width != nullptr && got > 0; width = width->outer_)
        got = std::min(got, width->taken_ < width->most_ ? width->most_ - width->taken_ : 0);
    for (CallWidth* width = this; width != nullptr && got > 0; width = width->outer_) width->taken_ += got;
    return got;
}

// Places put back first wear down what was retaken past the most, so that count shrinks to 0
// before taken_ drops below most_.
void CallWidth::put_back(std::size_t count) noexcept {
    if (count == 0) return;
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    for (CallWidth* width = this; width != nullptr; width = width->outer_) {
        // A count wrapped around would leave the width without room for good, and every pass in it waiting.
        assert(width->taken_ >= count && "a put back of places not taken");
        width->taken_ -= std::min(width->taken_, count);
        width->retaken_past_most_ -= std::min(width->retaken_past_most_, count);
    }
}

// A retake counts past the most only where the level is already full. Example: most 2 with 2 taken
// gives taken 3 and retaken_past_most_ 1.
void CallWidth::retake_one() noexcept {
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    for (CallWidth* width = this; width != nullptr; width = width->outer_) {
        if (width->taken_ >= width->most_) ++width->retaken_past_most_;
        ++width->taken_;
    }
}

// Starting from most_ keeps the room at or below this width's own most.
std::size_t CallWidth::room() const noexcept {
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    std::size_t room = most_;
    for (const CallWidth* width = this; width != nullptr; width = width->outer_)
        room = std::min(room, width->taken_ < width->most_ ? width->most_ - width->taken_ : 0);
    return room;
}

std::size_t CallWidth::retaken_past_most() const noexcept {
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    return retaken_past_most_;
}

// The previous width is saved and restored, so nested ComputingFor objects must end in reverse
// order.
ComputingFor::ComputingFor(CallWidth* width) noexcept : previous_(t_width) { t_width = width; }
ComputingFor::~ComputingFor() { t_width = previous_; }

// computing_ is built after occupied_. Where no place was taken, it sets t_width to what it
// already was, so its destructor changes nothing.
OccupiedPlace::OccupiedPlace(CallWidth& width) noexcept
    : width_(width), occupied_(width.take(1) == 1), computing_(occupied_ ? &width : t_width) {}

void OccupiedPlace::put_back() noexcept {
    if (occupied_) width_.put_back(1);
    occupied_ = false;
}

// The branches are tried in order: forked child, a width the thread already computes for, the
// public call's width (opened on first ask), else a width of its own.
OpenedWidth::OpenedWidth() {
    if (pool_left_behind_by_fork()) {
        left_behind_by_fork_ = true;
        cpus_ = &own_cpus_;  // not read: nothing here runs elsewhere
        width_ = &own_.emplace(1, nullptr, 1);
    } else if (CallWidth* const width = t_width) {
        width_ = width;
    } else if (t_call != nullptr) {
        width_ = &t_call->width();
        cpus_ = &t_call->cpus();
    } else {
        own_cpus_ = CpuSet::of_calling_thread();
        cpus_ = &own_cpus_;
        width_ = &own_.emplace(call_width_most(own_cpus_), nullptr, 1);
        width_before_ = t_width;
        t_width = width_;
    }
}

// Only the last branch moved t_width. The forked child's own_ never set it, so it is not restored.
OpenedWidth::~OpenedWidth() {
    if (own_ && !left_behind_by_fork_) t_width = width_before_;
}

// cpus_ stays null where the thread already computed for a width, so the CPUs are read only where
// asked for.
const std::optional<CpuSet>& OpenedWidth::cpus() {
    if (cpus_ == nullptr) cpus_ = &calling_threads_cpus(own_cpus_);
    return *cpus_;
}

}  // namespace parallel_detail

PublicCall::PublicCall() noexcept : outermost_(t_call == nullptr) {
    if (outermost_) t_call = this;
}

// t_width is restored only where width() opened a width, since only that set it.
PublicCall::~PublicCall() {
    if (!outermost_) return;
    if (width_) t_width = width_before_;
    t_call = nullptr;
}

const std::optional<CpuSet>& PublicCall::cpus() {
    if (!cpus_read_) {
        cpus_ = CpuSet::of_calling_thread();
        cpus_read_ = true;
    }
    return cpus_;
}

parallel_detail::CallWidth& PublicCall::width() {
    if (!width_) {
        width_.emplace(call_width_most(cpus()), nullptr, 1);
        width_before_ = t_width;
        t_width = &*width_;
    }
    return *width_;
}

const std::optional<CpuSet>& calling_threads_cpus(std::optional<CpuSet>& own) {
    if (t_call != nullptr) return t_call->cpus();
    own = CpuSet::of_calling_thread();
    return own;
}

// The reference may point into `own`, which lives until the count is taken.
unsigned thread_cpu_count() {
    std::optional<CpuSet> own;
    return cpu_count(calling_threads_cpus(own));
}

// Inside a public call, this opens the call's width, which stays open until the call ends.
std::size_t pass_threads() {
    const parallel_detail::OpenedWidth opened;
    return opened.pass_threads();
}

}  // namespace quarn
