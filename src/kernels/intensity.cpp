// intensity.cpp - the intensity kernel family's variants, best last.
#include "kernels/intensity.hpp"

namespace quarn {

namespace {

KernelFamily<IntensityKernels>& intensity_family() {
    static KernelFamily<IntensityKernels> family{
        {Isa::Scalar, &kIntensityScalar}, {Isa::Sse41, &kIntensitySse41}, {Isa::Avx2, &kIntensityAvx2}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<IntensityKernels>& kMadeAtStart = intensity_family();

}  // namespace

const IntensityKernels& intensity_kernels() { return intensity_family().in_force(); }

std::span<const KernelVariant<IntensityKernels>> intensity_kernel_variants() { return intensity_family().variants(); }

}  // namespace quarn
