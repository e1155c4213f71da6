// loader_random.hpp - the loaders' draws from their 12-round generator: origins uniform in 0..=m, the volume shuffle.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "transforms/random.hpp"

namespace quarn::loader {

// The loaders' generator: keyed from `seed` by the PCG32 expansion, or from OS entropy (Io when it fails).
inline Result<ChaCha12Rng> loader_generator(std::optional<std::uint64_t> seed) {
    if (seed) return ChaCha12Rng(expand_seed_pcg32(*seed));
    QUARN_TRY(const ChaChaKey key, entropy_key());
    return ChaCha12Rng(key);
}

// Uniform in 0..=m from 64-bit values; when m + 1 wraps to 0 every value is allowed and one raw value is it.
inline std::uint64_t uniform_up_to(ChaCha12Rng& rng, std::uint64_t m) {
    const std::uint64_t r = m + 1;
    if (r == 0) return rng.next_u64();
    return rng.index_below(r);
}

// Uniform in [0, r), r >= 1, one 32-bit word per attempt: the shuffle's draw while its bound fits 32 bits.
inline std::uint32_t index_below_u32(ChaCha12Rng& rng, std::uint32_t r) {
    const std::uint32_t zone = (r << std::countl_zero(r)) - 1;
    for (;;) {
        const std::uint64_t product = std::uint64_t{rng.next_u32()} * r;
        if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
    }
}

// Shuffles from the last index down, each swapping with a uniform index at or below it.
template <class T>
void shuffle(ChaCha12Rng& rng, std::vector<T>& items) {
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint64_t bound = std::uint64_t{i} + 1;
        const std::uint64_t j = bound <= 0xffffffffu ? index_below_u32(rng, static_cast<std::uint32_t>(bound))
                                                     : rng.index_below(bound);
        std::swap(items[i], items[j]);
    }
}

}  // namespace quarn::loader
