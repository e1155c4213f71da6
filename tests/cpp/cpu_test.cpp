// cpu_test.cpp - run-time processor feature detection against the compiler's own detection.
#include <gtest/gtest.h>

#include "platform/cpu.hpp"

namespace quarn {
namespace {

TEST(CpuFeatures, AgreeWithCompilerDetection) {
    __builtin_cpu_init();
    const CpuFeatures& f = cpu_features();
    EXPECT_EQ(f.sse41, __builtin_cpu_supports("sse4.1") != 0);
    EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
#if !defined(__clang__)  // clang 14 has no "f16c" feature name
    EXPECT_EQ(f.f16c, __builtin_cpu_supports("f16c") != 0);
#endif
    // One stored answer for the process.
    EXPECT_EQ(&cpu_features(), &f);
}

TEST(CpuFeatures, OverrideNeverClaimsMissingFeatures) {
    const CpuFeatures real = cpu_features();
    const CpuFeatures& none = override_cpu_features_for_testing(CpuFeatures{});
    EXPECT_FALSE(none.sse41 || none.f16c || none.avx2);
    const CpuFeatures& all = override_cpu_features_for_testing(CpuFeatures{true, true, true});
    EXPECT_EQ(all.sse41, real.sse41);
    EXPECT_EQ(all.f16c, real.f16c);
    EXPECT_EQ(all.avx2, real.avx2);
    override_cpu_features_for_testing(real);
}

}  // namespace
}  // namespace quarn
