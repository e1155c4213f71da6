// output_size.hpp - checked element count of a transform's output, so a huge request fails instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "error/error.hpp"
#include "error/format.hpp"

namespace quarn::transforms {

// The number of elements of an output of `shape`. AllocationFailed when the count, or its size in bytes
// at `element_size` bytes each, does not fit in an address: such an array can never be allocated, and an
// unchecked product would wrap to a small buffer that the copy loops then overrun.
inline Result<std::uint64_t> checked_output_count(std::span<const std::uint64_t> shape, std::size_t element_size) {
    std::uint64_t count = 1;
    bool wrapped = false;
    for (std::uint64_t len : shape) wrapped |= __builtin_mul_overflow(count, len, &count);
    std::uint64_t bytes = 0;
    wrapped |= __builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size), &bytes);
    // Signed strides and offsets must reach every element too.
    if (wrapped || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Error::allocation_failed(
            format("an array of shape {} with {}-byte elements does not fit in memory", format_list(shape),
                   element_size));
    return count;
}

}  // namespace quarn::transforms
