// augment_kernels.cpp - shift, scale, gamma and Gaussian-noise passes over float32 blocks.
#include "transforms/augment_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/float32_vector.hpp"
#include "platform/threads/parallel.hpp"
#include "transforms/random.hpp"

namespace quarn {

namespace {

// Element-wise maps have no carried state, so any split gives the same values; this grain only keeps
// pool tasks long enough to be worth scheduling.
constexpr std::size_t kMapGrain = 1 << 16;

template <class Op>
Status map_elements(std::span<float> out, std::span<const float> src, const Op& op) {
    const std::size_t n = std::min(out.size(), src.size());
    return parallel_for(n, kMapGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) out[k] = op(src[k]);
    });
}

void noise_block(float* out, const float* src, std::size_t count, float std, std::uint64_t seed) {
    // The single-precision value nearest 1e-10: keeps logf finite for the words whose top 24 bits are 0.
    constexpr float kSmallestU = 1e-10f;
    // The single-precision value nearest 2 pi.
    constexpr float kTwoPi = 6.2831855f;
    // Words are taken a few buffers at a time so the wide ChaCha kernel computes many blocks per call.
    constexpr std::size_t kWordsPerStep = 1024;
    std::uint32_t words[kWordsPerStep];
    SeededRng rng = rng_from_seed(seed);
    for (std::size_t k0 = 0; k0 < count; k0 += kWordsPerStep / 2) {
        const std::size_t voxels = std::min(count - k0, kWordsPerStep / 2);
        rng.fill(std::span<std::uint32_t>(words, 2 * voxels));
        for (std::size_t j = 0; j < voxels; ++j) {
            const std::uint32_t w1 = words[2 * j];
            const std::uint32_t w2 = words[2 * j + 1];
            float u1 = static_cast<float>(w1 >> 8) * 0x1p-24f;
            if (u1 < kSmallestU) u1 = kSmallestU;
            const float radius = std::sqrt(::logf(u1) * -2.0f);
            const float angle = static_cast<float>(w2 >> 8) * 0x1p-24f * kTwoPi;
            out[k0 + j] = ::cosf(angle) * radius * std + src[k0 + j];
        }
    }
}

}  // namespace

// Shift and scale are the intensity transforms' affine map: x * 1 is exact, and adding -0 keeps every
// product as it is (+0 would turn a -0 product into +0).
Status random_intensity_shift_chunks(std::span<float> out, std::span<const float> src, float offset) {
    return simd_scale_shift_f32(src.first(std::min(src.size(), out.size())), out, 1.0f, offset);
}

Status random_intensity_scale_chunks(std::span<float> out, std::span<const float> src, float factor) {
    return simd_scale_shift_f32(src.first(std::min(src.size(), out.size())), out, factor, -0.0f);
}

Status random_gamma_chunks(std::span<float> out, std::span<const float> src, float gamma) {
    return map_elements(out, src, [gamma](float x) { return ::powf(x > 0.0f ? x : 0.0f, gamma); });
}

Status random_gaussian_noise_chunks(std::span<float> out, std::span<const float> src, float std,
                                    std::uint64_t base) {
    const std::size_t n = std::min(out.size(), src.size());
    // One pool piece per block: piece boundaries are the block boundaries, so block c always draws from
    // base + c whatever the number of threads.
    return parallel_for(n, kNoiseBlock, [&](std::size_t begin, std::size_t end) {
        noise_block(out.data() + begin, src.data() + begin, end - begin, std, base + begin / kNoiseBlock);
    });
}

}  // namespace quarn
