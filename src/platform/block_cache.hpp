// block_cache.hpp - large heap blocks: 2 MiB-aligned anonymous maps asking for huge pages, and a bounded cache of freed ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

// Blocks of at least this many bytes are large: mapped on their own, 2 MiB aligned (the x86-64 transparent
// huge page), and kept for reuse when freed. A fresh block's pages are cleared by the kernel on first touch,
// which costs single-pass steps (a clamp, a crop, a cropped read) more than their own work; a block freed
// moments ago by the previous call of the same step already has its pages. Left to the C heap, blocks of a
// MiB or more freed in turn are faulted in afresh on every call, since the heap gives its free top back to
// the kernel whenever it exceeds twice the largest mapped block freed so far.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

// Uninitialised bytes for a block of `bytes` >= kLargeBlockBytes, starting on a 2 MiB boundary: a freed
// block of the same size class (`bytes` rounded up to 2 MiB) when one is held, else a new map. Null when
// memory cannot be had.
void* allocate_large_block(std::size_t bytes);
// Takes back a block from allocate_large_block with the `bytes` it was asked for: kept for reuse while
// the cache has room, else unmapped.
void free_large_block(void* data, std::size_t bytes);

// Unmaps every held block; the bound stays.
void clear_block_cache();
// The most bytes the cache holds (0 holds nothing); lowering it unmaps the oldest blocks.
void set_block_cache_capacity(std::size_t bytes);

struct BlockCacheStats {
    std::size_t held_blocks = 0;
    std::size_t held_bytes = 0;
    std::uint64_t reused = 0;  // allocations served from the cache since the process started
};
BlockCacheStats block_cache_stats();

}  // namespace quarn
