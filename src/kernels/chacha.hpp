// chacha.hpp - the ChaCha block function, four blocks at a time, in a scalar and an SSE2 form.
#pragma once

#include <cstdint>
#include <span>

namespace quarn {

// Writes four consecutive ChaCha blocks (block counters counter .. counter + 3, wrapping at 2^64;
// stream number `stream`) of the keystream of `key` after `double_rounds` double rounds into out:
// block b's sixteen words go to out[16 b .. 16 b + 15]. The 64-bit counter sits in state words 12
// (low) and 13 (high), the stream in words 14 and 15. Every variant gives the same words.
struct ChaChaKernels {
    const char* name;
    void (*blocks4)(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                    unsigned double_rounds, std::uint32_t out[64]);
};

// The SSE2 form: SSE2 is part of the x86-64 baseline, so it is always the one in force.
const ChaChaKernels& chacha_kernels();
// Every form, the scalar one first (tests compare them all against it).
std::span<const ChaChaKernels* const> chacha_kernel_variants();

}  // namespace quarn
