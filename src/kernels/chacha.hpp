// chacha.hpp - the ChaCha kernel family: the block function over runs of four-block groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/select.hpp"

namespace quarn {

// Writes 4 x `groups` consecutive ChaCha blocks (block counters counter, counter + 1, ..., wrapping at
// 2^64; stream number `stream`) of the keystream of `key` after `double_rounds` double rounds into out:
// block b's sixteen words go to out[16 b .. 16 b + 15]. Every variant gives the scalar table's words.
struct ChaChaKernels {
    void (*blocks)(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, unsigned double_rounds,
                   std::size_t groups, std::uint32_t* out);
};

// The table in force: AVX2 (eight blocks per step), else SSE4.1 (four), else scalar.
const ChaChaKernels& chacha_kernels();
// Every table this processor runs, the scalar one first.
std::span<const KernelVariant<ChaChaKernels>> chacha_kernel_variants();

extern const ChaChaKernels kChaChaScalar;  // kernels/scalar.cpp
extern const ChaChaKernels kChaChaSse41;   // kernels/x86/sse41.cpp
extern const ChaChaKernels kChaChaAvx2;    // kernels/x86/avx2.cpp

// The sixteen input words of block `counter`: "expand 32-byte k" as four little-endian words, the key,
// the counter in words 12 (low) and 13 (high), the stream in words 14 and 15.
void chacha_initial_state(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                          std::uint32_t state[16]);

}  // namespace quarn
