// parallel.cpp - the pool's arena and its entrants, the thread counts from the affinity mask, and the pool's
// exception-to-error rule.
#include "platform/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <optional>

#include "platform/cpu_set.hpp"

namespace quarn {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_left_behind{false};

// Whether the thread is in the pool's arena (PoolEntryScope).
constinit thread_local parallel_detail::PoolEntry t_pool_entry = parallel_detail::PoolEntry::outside;

// The threads that may be inside the pool's arena at once besides its workers, each in a slot kept for them: the
// stand-ins (four per thread of the pool), the loaders' workers (one per CPU) and a program's own threads. A slot costs
// a few hundred bytes; a thread past them computes alone rather than wait for one.
const std::size_t pool_entrant_limit = std::max<std::size_t>(64, 8 * std::size_t{std::max(online_processors(), 1u)});

std::atomic<std::size_t> pool_entrants{0};

// Made while the program starts and never destroyed, as the stand-ins' registry: threads may be inside it at exit.
// Constructing it only sets its limits; oneTBB builds it on first entry, after pool_left_behind_by_fork said no.
tbb::task_arena& made_pool_arena() {
    static tbb::task_arena* const arena = [] {
        const auto entrants = static_cast<int>(pool_entrant_limit);
        // The workers oneTBB starts (pool_size() - 1) and the entrants' slots.
        return new tbb::task_arena(static_cast<int>(pool_size()) - 1 + entrants, static_cast<unsigned>(entrants));
    }();
    return *arena;
}

[[maybe_unused]] tbb::task_arena& kMadeAtStart = made_pool_arena();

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
    // Asked by every call: a cpu_set_t on the stack serves the machines of up to 1024 CPUs without an allocation.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    if (const std::optional<CpuSet> cpus = CpuSet::of_calling_thread())
        return static_cast<unsigned>(std::max<std::size_t>(cpus->count(), 1));
    return std::max(online_processors(), 1u);  // no mask to be had
}

unsigned online_processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online >= 1 ? static_cast<unsigned>(online) : 0u;
}

unsigned pool_size() {
    // oneTBB counts it once; asked by every call, so asked of oneTBB once too.
    static const unsigned size = static_cast<unsigned>(std::max(tbb::info::default_concurrency(), 1));
    return size;
}

unsigned pool_thread_limit() { return std::max(std::min(worker_count(), pool_size()), 1u); }

unsigned pool_thread_limit(const std::optional<CpuSet>& cpus) {
    const unsigned count = cpus ? static_cast<unsigned>(cpus->count()) : online_processors();
    return std::max(std::min(count, pool_size()), 1u);
}

std::uint64_t max_requested_threads() {
    return 4 * std::uint64_t{std::max(online_processors(), 1u)};
}

namespace parallel_detail {

PoolEntry pool_entry() noexcept { return t_pool_entry; }

PoolEntryScope::PoolEntryScope(PoolEntry entry) noexcept : previous_(t_pool_entry) { t_pool_entry = entry; }
PoolEntryScope::~PoolEntryScope() { t_pool_entry = previous_; }

tbb::task_arena& pool_arena() noexcept { return made_pool_arena(); }

bool take_pool_entrant() noexcept {
    std::size_t inside = pool_entrants.load(std::memory_order_relaxed);
    do {
        if (inside >= pool_entrant_limit) return false;
    } while (!pool_entrants.compare_exchange_weak(inside, inside + 1, std::memory_order_relaxed));
    return true;
}

void give_pool_entrant() noexcept { pool_entrants.fetch_sub(1, std::memory_order_relaxed); }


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
