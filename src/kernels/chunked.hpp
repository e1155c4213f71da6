// chunked.hpp - per-chunk results of a reduction computed on the pool, for folding in chunk order.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "error/error.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn {

// One value-initialised result per chunk of `count` values (the last chunk shorter); AllocationFailed
// when they cannot be held.
template <class T>
Result<std::vector<T>> chunk_result_slots(std::size_t count, std::size_t chunk) {
    try {
        return std::vector<T>(count / chunk + (count % chunk != 0 ? 1 : 0));
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("cannot hold the partial results of a reduction");
    }
}

// result_of_chunk(begin, end) for every chunk [c * chunk, min(count, (c + 1) * chunk)), element c of
// the result. Chunk boundaries depend only on count and chunk, so folding the results in order gives
// the same value for any number of threads. AllocationFailed when the results cannot be held.
template <class T, class ChunkFn>
Result<std::vector<T>> per_chunk_results(std::size_t count, std::size_t chunk, ChunkFn&& result_of_chunk) {
    QUARN_TRY(std::vector<T> results, chunk_result_slots<T>(count, chunk));
    // The pool's pieces are exactly the chunks.
    QUARN_TRY_STATUS(parallel_for(count, chunk, [&](std::size_t begin, std::size_t end) {
        results[begin / chunk] = result_of_chunk(begin, end);
    }));
    return results;
}

}  // namespace quarn
