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
