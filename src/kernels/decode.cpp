// decode.cpp - the decode kernel family's variants, best last.
#include "kernels/decode.hpp"

namespace quarn {

namespace {

KernelFamily<DecodeKernels>& decode_family() {
    static KernelFamily<DecodeKernels> family{
        {Isa::Scalar, &kDecodeScalar}, {Isa::Sse41, &kDecodeSse41}, {Isa::Avx2, &kDecodeAvx2}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<DecodeKernels>& kMadeAtStart = decode_family();

}  // namespace

const DecodeKernels& decode_kernels() { return decode_family().in_force(); }

std::span<const KernelVariant<DecodeKernels>> decode_kernel_variants() { return decode_family().variants(); }

}  // namespace quarn
