// kernel_harness.hpp - runs a check of every kernel variant this processor has against the scalar one.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "kernels/select.hpp"

namespace quarn::testing {

// Calls check(scalar, variant) for every variant of a family that this processor runs, the scalar
// one included, with the variant's instruction set in the failure trace. A new kernel family adds
// one test that hands its *_kernel_variants() and its comparison here.
template <class Kernels, class Check>
void for_each_variant_against_scalar(std::span<const KernelVariant<Kernels>> variants, const Check& check) {
    ASSERT_FALSE(variants.empty());
    ASSERT_EQ(variants[0].isa, Isa::Scalar) << "the scalar variant comes first";
    const Kernels& scalar = *variants[0].table;
    for (const KernelVariant<Kernels>& variant : variants) {
        SCOPED_TRACE(isa_name(variant.isa));
        check(scalar, *variant.table);
    }
}

}  // namespace quarn::testing
