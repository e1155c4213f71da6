// chacha.cpp - the ChaCha kernel family's variants, best last, and the block input state they share.
#include "kernels/chacha.hpp"

namespace quarn {

namespace {

KernelFamily<ChaChaKernels>& chacha_family() {
    static KernelFamily<ChaChaKernels> family{
        {Isa::Scalar, &kChaChaScalar}, {Isa::Sse41, &kChaChaSse41}, {Isa::Avx2, &kChaChaAvx2}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<ChaChaKernels>& kMadeAtStart = chacha_family();

}  // namespace

const ChaChaKernels& chacha_kernels() { return chacha_family().in_force(); }

std::span<const KernelVariant<ChaChaKernels>> chacha_kernel_variants() { return chacha_family().variants(); }

void chacha_initial_state(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                          std::uint32_t state[16]) {
    constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 4; ++i) state[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
    state[12] = static_cast<std::uint32_t>(counter);
    state[13] = static_cast<std::uint32_t>(counter >> 32);
    state[14] = static_cast<std::uint32_t>(stream);
    state[15] = static_cast<std::uint32_t>(stream >> 32);
}

}  // namespace quarn
