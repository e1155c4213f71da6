// cpu.hpp - processor features detected once per process, read by every thread.
#pragma once

namespace quarn {

struct CpuFeatures {
    bool sse41 = false;
    bool f16c = false;
    bool avx2 = false;
};

// Detected on first use; later calls read the stored answer.
const CpuFeatures& cpu_features();

// Tests force the scalar paths to compare every variant against them. Must be called before
// any kernel is chosen; returns the features in force afterwards.
const CpuFeatures& override_cpu_features_for_testing(const CpuFeatures& features);

}  // namespace quarn
