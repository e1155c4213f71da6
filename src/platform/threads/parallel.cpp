// parallel.cpp - the pool's size as oneTBB counts it, its arenas and the threads that enter them.
#include "platform/threads/parallel.hpp"

#include <tbb/info.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quarn {

namespace {

// Whether the thread is in one of the pool's arenas (PoolEntryScope).
constinit thread_local parallel_detail::PoolEntry t_pool_entry = parallel_detail::PoolEntry::outside;

// The pool's arenas, each reserved to one thread at a time while it spawns and waits for its lanes: as many as the pool
// has threads, since a thread keeps one only while it computes in parallel; a thread that finds none free computes
// alone, the CPUs being busy then. Each has oneTBB's own shape, one slot kept for the thread that enters and one for
// each worker, which, reserved to one thread only, that thread always finds free (where none is, oneTBB hands the work
// to the arena's workers and waits); a single arena with a slot kept for every thread that may enter has the workers
// look in every slot for tasks (docs/ARCHITECTURE.md gives the cost). The last one unreserved is reserved first, so a
// thread calling alone, or threads that each make a call and end, use one arena, which its workers are in already.
// The registry is made while the program starts and never destroyed, as the stand-ins' is: threads may be inside an
// arena at exit. The arenas themselves are made when the pool first runs, once pool_left_behind_by_fork() said no:
// their count asks oneTBB for the pool's size, which it reads from the CPUs of the process's main thread then and
// keeps, and a child forked meanwhile never touches them.
class PoolArenas {
public:
    tbb::task_arena* reserve() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (all_.empty() && !make_locked()) return nullptr;
        if (free_.empty()) return nullptr;
        tbb::task_arena* const arena = free_.back();
        free_.pop_back();
        return arena;
    }

    void unreserve(tbb::task_arena* arena) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(arena);  // its capacity, made with the arenas, holds them all
    }

private:
    // Constructing an arena only sets its shape; oneTBB builds it on first entry. False where there was no memory for
    // them: the threads then compute alone, and the next reservation tries again.
    bool make_locked() noexcept {
        try {
            const std::size_t count = pool_size();
            std::vector<std::unique_ptr<tbb::task_arena>> all;
            std::vector<tbb::task_arena*> free;
            all.reserve(count);
            free.reserve(count);
            for (std::size_t i = 0; i < count; ++i) all.push_back(std::make_unique<tbb::task_arena>());
            for (std::size_t i = count; i-- > 0;) free.push_back(all[i].get());
            all_ = std::move(all);
            free_ = std::move(free);
            return true;
        } catch (...) {
            return false;
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<tbb::task_arena>> all_;
    std::vector<tbb::task_arena*> free_;
};

PoolArenas& pool_arenas() {
    static PoolArenas* const arenas = new PoolArenas;
    return *arenas;
}

[[maybe_unused]] PoolArenas& kMadeAtStart = pool_arenas();

}  // namespace

unsigned pool_size() {
    // Asked by every call that opens a width; asked of oneTBB once, when the pool first runs.
    static const unsigned size = static_cast<unsigned>(std::max(tbb::info::default_concurrency(), 1));
    return size;
}

namespace parallel_detail {

PoolEntry pool_entry() noexcept { return t_pool_entry; }

PoolEntryScope::PoolEntryScope(PoolEntry entry) noexcept : previous_(t_pool_entry) { t_pool_entry = entry; }
PoolEntryScope::~PoolEntryScope() { t_pool_entry = previous_; }

tbb::task_arena* reserve_pool_arena() noexcept { return pool_arenas().reserve(); }

void unreserve_pool_arena(tbb::task_arena* arena) noexcept { pool_arenas().unreserve(arena); }

}  // namespace parallel_detail

}  // namespace quarn
