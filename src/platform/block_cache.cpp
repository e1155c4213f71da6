// block_cache.cpp - large blocks mapped on their own and the process-wide cache of freed ones.
#include "platform/block_cache.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/fork_safe_mutex.hpp"

namespace quarn {

namespace {

// At most this many blocks are held, so a run of small large blocks cannot fill the cache with entries
// that a search then walks.
constexpr std::size_t kMaxHeldBlocks = 16;
// A repeated step, or a loader's patches in flight (eight of a volume at a time from the training loader),
// cycles through a few blocks of one size; more of them freed together are a burst whose surplus would only
// sit in the cache.
constexpr std::size_t kMaxBlocksPerClass = 8;
// Two 256x256x176 float32 volumes (44 MiB each) fit: a step repeated on such volumes, whose previous
// result is freed after the next one is made, keeps reusing one block.
constexpr std::size_t kDefaultCapacityBytes = std::size_t{128} << 20;

// The x86-64 transparent huge page: the alignment of large blocks and the step of their size classes.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t size_class(std::size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

struct HeldBlock {
    void* data = nullptr;
    std::size_t length = 0;  // the size class: the mapped length
    std::uint64_t freed_at = 0;
};

// The cache's state behind its one mutex, held across fork() (the child's blocks stay valid copies). It is
// Inner: blocks are freed by owners that other caches drop under their own (Outer) mutexes, and nothing
// else is locked while it is held.
struct BlockCache {
    ForkSafeMutex mutex{LockLevel::Inner};
    std::array<HeldBlock, kMaxHeldBlocks> held{};
    std::size_t held_blocks = 0;
    std::size_t held_bytes = 0;
    std::size_t capacity = kDefaultCapacityBytes;
    std::uint64_t clock = 0;
    std::uint64_t reused = 0;
};

BlockCache& block_cache() {
    // Never destroyed: blocks are freed by arrays that may outlive static destruction.
    static BlockCache* cache = new BlockCache();
    return *cache;
}

// Made while the program starts, before any thread: a fork() while another thread was still making it
// would leave the child waiting for that thread's initialisation for good.
[[maybe_unused]] const BlockCache& kMadeAtStart = block_cache();

// Removes and returns held block `i` (the caller holds the lock).
HeldBlock take_held(BlockCache& cache, std::size_t i) {
    const HeldBlock block = cache.held[i];
    cache.held[i] = cache.held[--cache.held_blocks];
    cache.held_bytes -= block.length;
    return block;
}

// Held blocks are taken out, oldest first, until `length` more bytes fit within the capacity and, for a block
// of that length to be added, a slot is free and its class holds fewer than kMaxBlocksPerClass; returns how
// many were put in `out` (the caller unmaps them after releasing the lock).
std::size_t evict_for(BlockCache& cache, std::size_t length, bool adding, std::array<HeldBlock, kMaxHeldBlocks>& out) {
    std::size_t evicted = 0;
    for (;;) {
        const std::size_t n = cache.held_blocks;
        std::size_t same_class = 0, oldest = n, oldest_of_class = n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t age = cache.held[i].freed_at;
            if (oldest == n || age < cache.held[oldest].freed_at) oldest = i;
            if (cache.held[i].length != length) continue;
            ++same_class;
            if (oldest_of_class == n || age < cache.held[oldest_of_class].freed_at) oldest_of_class = i;
        }
        if (adding && same_class >= kMaxBlocksPerClass) {
            out[evicted++] = take_held(cache, oldest_of_class);
        } else if (n > 0 && ((adding && n == kMaxHeldBlocks) || cache.held_bytes + length > cache.capacity)) {
            out[evicted++] = take_held(cache, oldest);
        } else {
            return evicted;
        }
    }
}

// Under AddressSanitizer a block's bytes past the asked size, and a held block whole, are poisoned, so that
// writes past the end and uses after the free are still caught as they are for heap blocks. (No-ops otherwise.)
void hand_out(void* data, std::size_t bytes, std::size_t length) {
    ASAN_UNPOISON_MEMORY_REGION(data, bytes);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(data) + bytes, length - bytes);
}

void unmap_block(void* data, std::size_t length) {
    ASAN_UNPOISON_MEMORY_REGION(data, length);
    ::munmap(data, length);
}

void unmap_all(const std::array<HeldBlock, kMaxHeldBlocks>& blocks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) unmap_block(blocks[i].data, blocks[i].length);
}

// A new map of `length` bytes (a multiple of 2 MiB) starting on a 2 MiB boundary: mapped 2 MiB longer,
// then trimmed at both ends.
void* map_aligned(std::size_t length) {
    const std::size_t padded = length + kHugePageBytes;
    void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = aligned + length;
    if (start + padded > end) ::munmap(reinterpret_cast<void*>(end), start + padded - end);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* allocate_large_block(std::size_t bytes) {
    if (bytes > SIZE_MAX - kHugePageBytes * 2) return nullptr;
    const std::size_t length = size_class(bytes);
    {
        BlockCache& cache = block_cache();
        std::lock_guard<ForkSafeMutex> lock(cache.mutex);
        // The most recently freed block of the class: its pages are the likeliest to be in the CPU's caches.
        std::size_t best = cache.held_blocks;
        for (std::size_t i = 0; i < cache.held_blocks; ++i)
            if (cache.held[i].length == length && (best == cache.held_blocks || cache.held[i].freed_at > cache.held[best].freed_at))
                best = i;
        if (best != cache.held_blocks) {
            ++cache.reused;
            void* reused = take_held(cache, best).data;
            hand_out(reused, bytes, length);
            return reused;
        }
    }
    void* p = map_aligned(length);
    if (p == nullptr) return nullptr;
    // Advice only (it fails harmlessly without transparent huge pages), and only over whole huge pages of
    // the block, so the tail past `bytes` stays in small pages that are never touched.
    ::madvise(p, bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
    hand_out(p, bytes, length);
    return p;
}

void free_large_block(void* data, std::size_t bytes) {
    if (data == nullptr) return;
    const std::size_t length = size_class(bytes);
    std::array<HeldBlock, kMaxHeldBlocks> evicted;
    std::size_t evicted_count = 0;
    bool kept = false;
    {
        BlockCache& cache = block_cache();
        std::lock_guard<ForkSafeMutex> lock(cache.mutex);
        if (length <= cache.capacity) {
            evicted_count = evict_for(cache, length, true, evicted);
            ASAN_POISON_MEMORY_REGION(data, length);
            cache.held[cache.held_blocks++] = HeldBlock{data, length, ++cache.clock};
            cache.held_bytes += length;
            kept = true;
        }
    }
    unmap_all(evicted, evicted_count);
    if (!kept) unmap_block(data, length);
}

void clear_block_cache() {
    std::array<HeldBlock, kMaxHeldBlocks> taken;
    std::size_t count = 0;
    {
        BlockCache& cache = block_cache();
        std::lock_guard<ForkSafeMutex> lock(cache.mutex);
        while (cache.held_blocks > 0) taken[count++] = take_held(cache, cache.held_blocks - 1);
    }
    unmap_all(taken, count);
}

void set_block_cache_capacity(std::size_t bytes) {
    std::array<HeldBlock, kMaxHeldBlocks> evicted;
    std::size_t count = 0;
    {
        BlockCache& cache = block_cache();
        std::lock_guard<ForkSafeMutex> lock(cache.mutex);
        cache.capacity = bytes;
        count = evict_for(cache, 0, false, evicted);
    }
    unmap_all(evicted, count);
}

BlockCacheStats block_cache_stats() {
    BlockCache& cache = block_cache();
    std::lock_guard<ForkSafeMutex> lock(cache.mutex);
    return BlockCacheStats{cache.held_blocks, cache.held_bytes, cache.reused};
}

}  // namespace quarn
