// chacha.hpp - the ChaCha block function over runs of four-block groups: scalar, SSE2 and AVX2 forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn {

// Writes 4 x `groups` consecutive ChaCha blocks (block counters counter, counter + 1, ..., wrapping at
// 2^64; stream number `stream`) of the keystream of `key` after `double_rounds` double rounds into out:
// block b's sixteen words go to out[16 b .. 16 b + 15]. The 64-bit counter sits in state words 12 (low)
// and 13 (high), the stream in words 14 and 15. Every variant gives the same words.
struct ChaChaKernels {
    const char* name;
    void (*blocks)(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, unsigned double_rounds,
                   std::size_t groups, std::uint32_t* out);
};

// The form in force, chosen on first use: AVX2 (eight blocks per step) when the processor has it, else
// SSE2, which is part of the x86-64 baseline.
const ChaChaKernels& chacha_kernels();
// Every form this processor can run, the scalar one first (tests compare them all against it).
std::span<const ChaChaKernels* const> chacha_kernel_variants();

}  // namespace quarn
