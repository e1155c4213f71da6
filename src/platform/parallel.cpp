// parallel.cpp - the worker count from the affinity mask, the caller thread limit, and the pool's exception-to-error rule.
#include "platform/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>

namespace quarn {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_left_behind{false};

// The width the thread computes for (ComputingFor).
constinit thread_local parallel_detail::CallWidth* t_width = nullptr;

void note_fork_child() {
    if (pool_started.load(std::memory_order_relaxed)) pool_left_behind.store(true, std::memory_order_relaxed);
}

// Installed when the library loads, so no fork can come between the pool's first use and the handler.
[[maybe_unused]] const bool fork_handler_installed = ::pthread_atfork(nullptr, nullptr, &note_fork_child) == 0;

}  // namespace

bool pool_left_behind_by_fork() {
    if (pool_left_behind.load(std::memory_order_relaxed)) return true;
    // Every use of the pool asks first, so the answer "no" is where the pool starts.
    if (!pool_started.load(std::memory_order_relaxed)) pool_started.store(true, std::memory_order_relaxed);
    return false;
}

unsigned worker_count() {
    // A fixed cpu_set_t covers 1024 processors; larger machines need a bigger set, so grow it until the
    // kernel accepts the size.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = ::sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return count >= 1 ? static_cast<unsigned>(count) : 1u;
        if (err != EINVAL) break;
    }
    // No mask to be had: the online processors.
    return std::max(online_processors(), 1u);
}

unsigned online_processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online >= 1 ? static_cast<unsigned>(online) : 0u;
}

unsigned pool_size() {
    const int pool = tbb::info::default_concurrency();
    return pool >= 1 ? static_cast<unsigned>(pool) : 1u;
}

unsigned pool_thread_limit() { return std::max(std::min(worker_count(), pool_size()), 1u); }

std::uint64_t max_requested_threads() {
    return 4 * std::uint64_t{std::max(online_processors(), 1u)};
}

namespace parallel_detail {

CallWidth::CallWidth(std::size_t most, CallWidth* outer, std::size_t held) noexcept
    : most_(std::max<std::size_t>(most, 1)), used_(held), outer_(outer) {}

std::size_t CallWidth::take(std::size_t wanted) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    std::size_t got = 0;
    do {
        if (wanted == 0 || used >= most_) return 0;
        got = std::min(wanted, most_ - used);
    } while (!used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed));
    if (outer_ == nullptr) return got;
    const std::size_t outer_got = outer_->take(got);
    if (outer_got < got) used_.fetch_sub(got - outer_got, std::memory_order_relaxed);
    return outer_got;
}

void CallWidth::give(std::size_t count) noexcept {
    for (CallWidth* width = this; width != nullptr && count > 0; width = width->outer_)
        width->used_.fetch_sub(count, std::memory_order_relaxed);
}

void CallWidth::take_back_one() noexcept {
    for (CallWidth* width = this; width != nullptr; width = width->outer_)
        width->used_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t CallWidth::room() const noexcept {
    std::size_t room = most_;
    for (const CallWidth* width = this; width != nullptr; width = width->outer_) {
        const std::size_t used = width->used_.load(std::memory_order_relaxed);
        room = std::min(room, used < width->most_ ? width->most_ - used : 0);
    }
    return room;
}

CallWidth* current_width() noexcept { return t_width; }

ComputingFor::ComputingFor(CallWidth* width) noexcept : previous_(t_width) { t_width = width; }
ComputingFor::~ComputingFor() { t_width = previous_; }

Error error_from_current_exception() noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc& e) {
            return Error::allocation_failed(e.what());
        } catch (const std::exception& e) {
            return Error::io_message(IoErrorKind::Other, e.what());
        } catch (...) {
            return Error::io_message(IoErrorKind::Other, "unknown exception");
        }
    } catch (...) {
        // No memory left even for the text; this one fits the string's inline buffer.
        return Error::allocation_failed("std::bad_alloc");
    }
}

}  // namespace parallel_detail

}  // namespace quarn
