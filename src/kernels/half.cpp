// half.cpp - the half kernel family's variants, best last.
#include "kernels/half.hpp"

namespace quarn {

namespace {

KernelFamily<HalfKernels>& half_family() {
    static KernelFamily<HalfKernels> family{{Isa::Scalar, &kHalfScalar}, {Isa::F16c, &kHalfF16c}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<HalfKernels>& kMadeAtStart = half_family();

}  // namespace

const HalfKernels& half_kernels() { return half_family().in_force(); }

std::span<const KernelVariant<HalfKernels>> half_kernel_variants() { return half_family().variants(); }

}  // namespace quarn
