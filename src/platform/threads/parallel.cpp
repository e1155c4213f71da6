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
// The arenas' record is made while the program starts and never destroyed, as the stand-ins' registry is: threads
// may be inside an arena at exit. The arenas themselves are made at the first reservation, which comes after the pool
// started (pool_left_behind_by_fork() said no): their count asks for the pool's size, and a child forked meanwhile
// never touches them.
class PoolArenas {
public:
    tbb::task_arena* reserve() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (all_.empty() && !make_locked()) return nullptr;
        if (free_count_ == 0) return nullptr;
        return free_[--free_count_];
    }

    void unreserve(tbb::task_arena* arena) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_[free_count_++] = arena;
    }

private:
    // Constructing an arena only sets its shape; oneTBB builds it on first entry. False where there was no memory for
    // them: the threads then compute alone, and the next reservation tries again.
    bool make_locked() noexcept {
        try {
            const std::size_t count = pool_size();
            std::vector<std::unique_ptr<tbb::task_arena>> all(count);
            std::vector<tbb::task_arena*> free(count);
            for (std::size_t i = 0; i < count; ++i) {
                all[i] = std::make_unique<tbb::task_arena>();
                free[count - 1 - i] = all[i].get();  // the first made is reserved first
            }
            all_ = std::move(all);
            free_ = std::move(free);
            free_count_ = count;
            return true;
        } catch (...) {
            return false;
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<tbb::task_arena>> all_;
    // The free ones, in its first free_count_ entries: one entry for each arena, so that unreserving never allocates.
    std::vector<tbb::task_arena*> free_;
    std::size_t free_count_ = 0;
};

PoolArenas& pool_arenas() {
    static PoolArenas* const arenas = new PoolArenas;
    return *arenas;
}

[[maybe_unused]] PoolArenas& kMadeAtStart = pool_arenas();

}  // namespace

unsigned pool_size() {
    // Asked at the opening of every width made from a thread's CPUs (call_width_most), by the arenas as they are made
    // and by the stand-ins' cap; asked of oneTBB once, as the pool starts.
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
