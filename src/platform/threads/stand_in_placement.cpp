// stand_in_placement.cpp - a call's CPUs given to a pass's stand-ins, the home, and a CPU of its own for each.
#include "platform/threads/stand_in_placement.hpp"

#include <sched.h>

#include <utility>

namespace quarn::parallel_detail {

namespace {

// The CPUs of the thread that loaded quarn: those of a call whose thread's own could not be read.
const std::optional<CpuSet> cpus_at_load = CpuSet::of_calling_thread();

}  // namespace

CallPlacement::CallPlacement(const std::optional<CpuSet>& cpus) noexcept {
    try {
        cpus_ = cpus ? cpus : cpus_at_load;
        spreads_ = cpus_ && cpus_->count() > 1;
        if (spreads_) occupied_ = CpuSet::none(cpus_->capacity());
    } catch (...) {  // no memory for the sets: the stand-ins keep their CPUs, and none spins
        cpus_.reset();
        spreads_ = false;
    }
}

bool CallPlacement::narrow_to_home(StandInCpus& stand_in, std::chrono::steady_clock::time_point asleep_since) noexcept {
    if (home_cpu_ >= 0 || !spreads_) return false;
    if (asleep_since > std::chrono::steady_clock::now() - kHomeAfterSleeping) return false;
    const int cpu = ::sched_getcpu();
    if (!cpus_->has(cpu)) return false;
    try {
        CpuSet only = CpuSet::only(cpu);
        if (!only.give_to(stand_in.thread)) return false;
        stand_in.set = std::move(only);
    } catch (...) {
        return false;  // no memory for the set: it is woken where it is
    }
    home_cpu_ = cpu;
    homed_ = &stand_in;
    return true;
}

void CallPlacement::withdrawn(StandInCpus& stand_in) noexcept {
    if (homed_ != &stand_in) return;
    homed_ = nullptr;
    stand_in.set.reset();  // narrowed; where it cannot be given the call's CPUs now, it is given them as it next begins
    if (cpus_->give_to(stand_in.thread)) {
        try {
            stand_in.set = cpus_;
        } catch (...) {
        }
    }
}

bool CallPlacement::begins_at_home(const StandInCpus& stand_in) noexcept {
    if (homed_ != &stand_in) return false;
    homed_ = nullptr;
    return true;
}

int CallPlacement::begin(StandInCpus& stand_in) noexcept {
    if (!cpus_) return -1;
    const pthread_t self = ::pthread_self();
    if (!(stand_in.set && *stand_in.set == *cpus_)) {
        stand_in.set.reset();
        if (cpus_->give_to(self)) {
            try {
                stand_in.set = cpus_;
            } catch (...) {
            }
        }
    }
    if (!spreads_) return -1;
    // Chosen under the mutex, moved to after it: the system migrates a thread at once when its CPU leaves its set.
    const int woke_on = ::sched_getcpu();
    if (woke_on < 0 || woke_on >= occupied_.capacity()) return -1;
    int cpu = woke_on;
    {
        const std::lock_guard<std::mutex> lock(occupied_mutex_);
        const int caller = caller_cpu_.load(std::memory_order_relaxed);
        const auto occupied = [&](int c) { return occupied_.has(c) || c == caller; };
        for (int offset = 1; occupied(cpu) && offset < occupied_.capacity(); ++offset) {
            const int next = (woke_on + offset) % occupied_.capacity();
            if (cpus_->has(next) && !occupied(next)) cpu = next;
        }
        if (occupied(cpu)) return -1;
        occupied_.add(cpu);  // below its capacity: allocates nothing
    }
    if (cpu != woke_on) {
        try {
            CpuSet only = CpuSet::only(cpu);
            if (only.give_to(self) && !cpus_->give_to(self)) stand_in.set = std::move(only);
        } catch (...) {
        }
    }
    return cpu;
}

void CallPlacement::end(int occupied_cpu) noexcept {
    if (occupied_cpu < 0) return;
    const std::lock_guard<std::mutex> lock(occupied_mutex_);
    occupied_.remove(occupied_cpu);
}

void CallPlacement::caller_computes(bool computes) noexcept {
    const int cpu = computes ? ::sched_getcpu() : -1;
    caller_cpu_.store(cpu < occupied_.capacity() ? cpu : -1, std::memory_order_relaxed);
}

}  // namespace quarn::parallel_detail
