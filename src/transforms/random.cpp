// random.cpp - PCG32 seed expansion, entropy keys, the closed-range float draw, the per-thread generator.
#include "transforms/random.hpp"

#include <bit>
#include <cstring>

#include "platform/entropy.hpp"

namespace quarn {

// The loop runs PCG32 from the seed. Each word first takes one LCG step and then outputs from the
// new state. Seed 0 therefore starts from state = kIncrement, not from a zero state. The eight
// words fill the key in order, word 0 first.
ChaChaKey expand_seed_pcg32(std::uint64_t seed) {
    constexpr std::uint64_t kMultiplier = 6364136223846793005u;
    constexpr std::uint64_t kIncrement = 11634580027462260723u;
    ChaChaKey key{};
    std::uint64_t state = seed;
    for (std::uint32_t& word : key) {
        state = state * kMultiplier + kIncrement;
        // XSH: the state's high bits are folded into its low bits, and bits 27..58 of the result
        // are kept as the 32-bit output.
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        // RR: the rotation count is the state's top five bits (0..31), so it always lies within
        // the word's width.
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return key;
}

Result<ChaChaKey> entropy_key() {
    std::uint8_t bytes[32];
    QUARN_TRY_STATUS(read_os_entropy(bytes));
    ChaChaKey key{};
    // Bytes 4i..4i+3 form word i with the first byte lowest. The key is the same on any host byte
    // order.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                 static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    return key;
}

template <unsigned Rounds>
float ChaChaRng<Rounds>::uniform_f32_closed(float lo, float hi) {
    // 1 - 2^-23: the largest value (m - 1) can take below.
    const float max_rand = std::bit_cast<float>(0x3F7FFFFEu);
    // Division by 1 - 2^-23 makes the largest draw (m - 1 = max_rand) land on hi when nothing
    // rounds. If lo == hi, the scale is 0 and every draw returns lo.
    float scale = (hi - lo) / max_rand;
    // Rounding can carry the top of the range past hi; step the scale down until it does not.
    while (scale * max_rand + lo > hi) scale = std::bit_cast<float>(std::bit_cast<std::uint32_t>(scale) - 1);
    const std::uint32_t w = next_u32();
    // The top 23 bits of w become the mantissa and 0x3F800000 is the exponent of 1.0, so m is in
    // [1, 2). Then m - 1 is a multiple of 2^-23 in [0, max_rand], and the loop above keeps the
    // result at or below hi.
    const float m = std::bit_cast<float>((w >> 9) | 0x3F800000u);
    return (m - 1.0f) * scale + lo;
}

template <unsigned Rounds>
void ChaChaRng<Rounds>::fill(std::span<std::uint32_t> out) {
    std::size_t done = 0;
    while (done < out.size() && index_ < kBufferWords) out[done++] = buffer_[index_++];
    // Each group is one full buffer (four blocks, 64 words). The counter advances by 4 per group,
    // the same as a refill does, so later refills continue the same block sequence.
    const std::size_t groups = (out.size() - done) / kBufferWords;
    if (groups != 0) {
        chacha_kernels().blocks(key_.data(), counter_, 0, Rounds / 2, groups, out.data() + done);
        counter_ += 4 * groups;
        done += groups * kBufferWords;
    }
    while (done < out.size()) out[done++] = next_u32();
}

// These explicit instantiations pair with the extern declarations in the header. The out-of-line
// members above are compiled only here.
template class ChaChaRng<8>;
template class ChaChaRng<12>;

SeededRng rng_from_seed(std::uint64_t seed) { return SeededRng(expand_seed_pcg32(seed)); }

// Without a seed, the key comes from the OS rather than from PCG32 expansion, so the sequence is
// not reproducible.
Result<SeededRng> rng_from_seed(std::optional<std::uint64_t> seed) {
    if (seed) return rng_from_seed(*seed);
    QUARN_TRY(const ChaChaKey key, entropy_key());
    return SeededRng(key);
}

Result<std::uint64_t> thread_rng_next_u64() {
    // Re-keying bounds how much output one key gives (the 64 KiB of common thread generators).
    constexpr std::uint64_t kWordsPerKey = 64 * 1024 / 4;
    struct ThreadGenerator {
        std::optional<ChaCha12Rng> rng;
        std::uint64_t words_used = 0;
    };
    // Each thread has its own generator, built on the thread's first call.
    thread_local ThreadGenerator state;
    // The check runs before the draw, and a failed entropy read returns before anything changes,
    // so the next call tries again. At two words per call, re-keying happens after 8192 calls.
    if (!state.rng || state.words_used >= kWordsPerKey) {
        QUARN_TRY(const ChaChaKey key, entropy_key());
        state.rng.emplace(key);
        state.words_used = 0;
    }
    // next_u64 takes two 32-bit words, so the count advances by two.
    state.words_used += 2;
    return state.rng->next_u64();
}

}  // namespace quarn
