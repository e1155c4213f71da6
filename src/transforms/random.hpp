// random.hpp - the seeded ChaCha random generator, its PCG32 seed expansion and the draw rules.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "error/error.hpp"
#include "kernels/chacha.hpp"

namespace quarn {

using ChaChaKey = std::array<std::uint32_t, 8>;

// The 256-bit key of a 64-bit seed: eight outputs of PCG32 (XSH RR) started at the seed, the state
// advanced before each output so that seed 0 is usable.
ChaChaKey expand_seed_pcg32(std::uint64_t seed);
// 32 bytes of OS entropy read as eight little-endian words; Io when the source fails.
Result<ChaChaKey> entropy_key();

// ChaCha with `Rounds` rounds, 64-bit block counter from 0, stream 0, read as 32-bit words through a
// buffer of four blocks. Every sequence a seeded operation produces rests on these draw rules bit for
// bit, so they are fixed: change none of them.
template <unsigned Rounds>
class ChaChaRng {
    static_assert(Rounds % 2 == 0 && Rounds > 0);

public:
    explicit ChaChaRng(const ChaChaKey& key) : key_(key) {}

    std::uint32_t next_u32() {
        if (index_ == kBufferWords) refill();
        return buffer_[index_++];
    }

    // Two words, low first; with one word left it is the low half and the refilled buffer's first
    // word the high half.
    std::uint64_t next_u64() {
        const std::uint64_t low = next_u32();
        const std::uint64_t high = next_u32();
        return low | (high << 32);
    }

    // (w >> 8) x 2^-24: a multiple of 2^-24 in [0, 1 - 2^-24].
    float unit_f32() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }

    // An event of probability p: p > unit_f32(), so p = 0 never happens and p = 1 always does.
    bool chance(float p) { return p > unit_f32(); }

    // Uniform in [0, r) by widening multiplication with rejection; r must be at least 1.
    std::uint64_t index_below(std::uint64_t r) {
        const std::uint64_t zone = (r << std::countl_zero(r)) - 1;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * r;
            if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
        }
    }

    // A float in [lo, hi] from 23 random mantissa bits. Requires lo <= hi and a finite hi - lo:
    // callers refuse other bounds before drawing.
    float uniform_f32_closed(float lo, float hi);

    // The next out.size() words, exactly as that many next_u32 calls would give them; whole buffers
    // are computed straight into `out`, many blocks per kernel call.
    void fill(std::span<std::uint32_t> out);

    // Block counter of the next refill (tests).
    std::uint64_t block_counter() const { return counter_; }

private:
    static constexpr unsigned kBufferWords = 64;

    void refill() {
        chacha_kernels().blocks(key_.data(), counter_, 0, Rounds / 2, 1, buffer_.data());
        counter_ += 4;
        index_ = 0;
    }

    ChaChaKey key_;
    std::uint64_t counter_ = 0;
    unsigned index_ = kBufferWords;  // a new generator is empty: its first draw computes blocks 0-3
    std::array<std::uint32_t, kBufferWords> buffer_{};
};

// The generator of transforms, crop planning and noise.
using SeededRng = ChaChaRng<8>;
// The generator of the loaders and of the per-thread generator behind unseeded noise.
using ChaCha12Rng = ChaChaRng<12>;

extern template class ChaChaRng<8>;
extern template class ChaChaRng<12>;

SeededRng rng_from_seed(std::uint64_t seed);
// Without a seed the key is OS entropy; Io when the entropy source fails.
Result<SeededRng> rng_from_seed(std::optional<std::uint64_t> seed);

// One 64-bit value from this thread's own 12-round generator, keyed from OS entropy on first use and
// re-keyed every 64 KiB of output; not reproducible. Io when the entropy source fails.
Result<std::uint64_t> thread_rng_next_u64();

}  // namespace quarn
