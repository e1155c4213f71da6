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
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/cpu_set.hpp"

namespace quarn {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_left_behind{false};

// Whether the thread is in one of the pool's arenas (PoolEntryScope).
constinit thread_local parallel_detail::PoolEntry t_pool_entry = parallel_detail::PoolEntry::outside;

// The pool's arenas, each lent to one thread at a time while it spawns and waits for its lanes: as many as the pool has
// threads, since a thread holds one only while it computes in parallel; a thread that finds none free computes alone,
// the CPUs being busy then. Each has oneTBB's own shape, one slot kept for the thread that enters and one for each
// worker, which, lent to one thread only, that thread always finds free (where none is, oneTBB hands the work to the
// arena's workers and waits). One arena with a slot kept for each thread that may enter made the workers look in every
// slot for tasks: z-normalising 64^3 values took 1.15x as long on 8 CPUs. The last one given back is lent first, so a
// thread calling alone, or threads that each make a call and end, use one arena, which its workers are in already.
// Made while the program starts and never destroyed, as the stand-ins' registry: threads may be inside one at exit.
// Constructing an arena only sets its shape; oneTBB builds it on first entry, after pool_left_behind_by_fork said no,
// so that no child forked meanwhile finds it half built.
class PoolArenas {
public:
    PoolArenas() {
        const std::size_t count = pool_size();
        all_.reserve(count);
        free_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) all_.push_back(std::make_unique<tbb::task_arena>());
        for (std::size_t i = count; i-- > 0;) free_.push_back(all_[i].get());
    }

    tbb::task_arena* take() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return nullptr;
        tbb::task_arena* const arena = free_.back();
        free_.pop_back();
        return arena;
    }

    void give(tbb::task_arena* arena) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(arena);  // room for every arena was made at the start
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<tbb::task_arena>> all_;
    std::vector<tbb::task_arena*> free_;
};

PoolArenas& pool_arenas() {
    static PoolArenas* const arenas = new PoolArenas;
    return *arenas;
}

[[maybe_unused]] PoolArenas& kMadeAtStart = pool_arenas();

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

tbb::task_arena* take_pool_arena() noexcept { return pool_arenas().take(); }

void give_pool_arena(tbb::task_arena* arena) noexcept { pool_arenas().give(arena); }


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
