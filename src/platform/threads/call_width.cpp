// call_width.cpp - a call's places, taken and put back here and in every outer width; a public call's CPUs and width.
#include "platform/threads/call_width.hpp"

#include <sched.h>

#include <algorithm>

namespace quarn {

namespace {

// The width the thread computes for (ComputingFor).
constinit thread_local parallel_detail::CallWidth* t_width = nullptr;

// The public call the thread makes, or nullptr.
constinit thread_local PublicCall* t_call = nullptr;

}  // namespace

namespace parallel_detail {

CallWidth::CallWidth(std::size_t most, CallWidth* outer, std::size_t opener_places) noexcept
    : most_(std::max<std::size_t>(most, 1)),
      taken_(opener_places),
      outer_(outer),
      chain_mutex_(outer != nullptr ? outer->chain_mutex_ : own_mutex_) {}

std::size_t CallWidth::take(std::size_t wanted) noexcept {
    if (wanted == 0) return 0;
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    std::size_t got = wanted;
    for (const CallWidth* width = this; width != nullptr && got > 0; width = width->outer_)
        got = std::min(got, width->taken_ < width->most_ ? width->most_ - width->taken_ : 0);
    for (CallWidth* width = this; width != nullptr && got > 0; width = width->outer_) width->taken_ += got;
    return got;
}

void CallWidth::put_back(std::size_t count) noexcept {
    if (count == 0) return;
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    for (CallWidth* width = this; width != nullptr; width = width->outer_) width->taken_ -= count;
}

void CallWidth::retake_one() noexcept {
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    for (CallWidth* width = this; width != nullptr; width = width->outer_) ++width->taken_;
}

std::size_t CallWidth::room() const noexcept {
    const std::lock_guard<std::mutex> lock(chain_mutex_);
    std::size_t room = most_;
    for (const CallWidth* width = this; width != nullptr; width = width->outer_)
        room = std::min(room, width->taken_ < width->most_ ? width->most_ - width->taken_ : 0);
    return room;
}

CallWidth* current_width() noexcept { return t_width; }

ComputingFor::ComputingFor(CallWidth* width) noexcept : previous_(t_width) { t_width = width; }
ComputingFor::~ComputingFor() { t_width = previous_; }

OpenedWidth::OpenedWidth() {
    if (CallWidth* const width = t_width) {
        width_ = width;
    } else if (t_call != nullptr) {
        width_ = &t_call->width();
        cpus_ = &t_call->cpus();
    } else {
        own_cpus_ = CpuSet::of_calling_thread();
        cpus_ = &own_cpus_;
        width_ = &own_.emplace(pool_thread_limit(own_cpus_), nullptr, 1);
        width_before_ = t_width;
        t_width = width_;
    }
}

OpenedWidth::~OpenedWidth() {
    if (own_) t_width = width_before_;
}

const std::optional<CpuSet>& OpenedWidth::cpus() {
    if (cpus_ == nullptr) {
        if (t_call != nullptr) {
            cpus_ = &t_call->cpus();
        } else {
            own_cpus_ = CpuSet::of_calling_thread();
            cpus_ = &own_cpus_;
        }
    }
    return *cpus_;
}

}  // namespace parallel_detail

PublicCall::PublicCall() noexcept : outermost_(t_call == nullptr) {
    if (outermost_) t_call = this;
}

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
        width_.emplace(pool_thread_limit(cpus()), nullptr, 1);
        width_before_ = t_width;
        t_width = &*width_;
    }
    return *width_;
}

unsigned thread_cpu_count() {
    if (t_call != nullptr) {
        const std::optional<CpuSet>& cpus = t_call->cpus();
        if (cpus) return static_cast<unsigned>(std::max<std::size_t>(cpus->count(), 1));
        return std::max(online_processors(), 1u);
    }
    // A cpu_set_t on the stack serves the machines of up to 1024 CPUs without an allocation.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    if (const std::optional<CpuSet> cpus = CpuSet::of_calling_thread())
        return static_cast<unsigned>(std::max<std::size_t>(cpus->count(), 1));
    return std::max(online_processors(), 1u);  // no mask to be had
}

std::size_t pool_width() {
    if (pool_left_behind_by_fork()) return 1;
    const parallel_detail::OpenedWidth call;
    return 1 + call.width().room();
}

}  // namespace quarn
