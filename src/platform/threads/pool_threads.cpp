// pool_threads.cpp - a call's thread counts and the fork that leaves the pool behind (pool_size(), which asks oneTBB,
// is in parallel.cpp).
#include "platform/threads/pool_threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace quarn {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_left_behind{false};

void note_fork_child() {
    if (pool_started.load(std::memory_order_relaxed)) pool_left_behind.store(true, std::memory_order_relaxed);
}

// Installed when the library loads, so no fork can come between the pool's first use and the handler.
[[maybe_unused]] const bool fork_handler_installed = ::pthread_atfork(nullptr, nullptr, &note_fork_child) == 0;

}  // namespace

bool pool_left_behind_by_fork() {
    if (pool_left_behind.load(std::memory_order_relaxed)) return true;
    if (!pool_started.load(std::memory_order_relaxed)) pool_started.store(true, std::memory_order_relaxed);
    return false;
}

unsigned online_processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online >= 1 ? static_cast<unsigned>(online) : 0u;
}

std::uint64_t requested_threads_cap() { return 4 * std::uint64_t{std::max(online_processors(), 1u)}; }

unsigned cpu_count(const std::optional<CpuSet>& cpus) {
    const std::size_t count = cpus ? cpus->count() : online_processors();
    return static_cast<unsigned>(std::max<std::size_t>(count, 1));
}

unsigned call_width_most(const std::optional<CpuSet>& cpus) { return std::min(cpu_count(cpus), pool_size()); }

}  // namespace quarn
