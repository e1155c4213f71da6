// cpu.hpp - processor features detected once per process, read by every thread.
#pragma once

namespace quarn {

struct CpuFeatures {
    bool sse41 = false;
    bool f16c = false;
    bool avx2 = false;
};

// The features code may use: detected on first use, later calls read the stored answer. Tests may
// narrow them (override_cpu_features_for_testing).
const CpuFeatures& cpu_features();
// What the processor itself offers, whatever a test override says.
const CpuFeatures& detected_cpu_features();

// Tests force the scalar paths to compare every variant against them; kernels chosen before the
// call follow it after reselect_kernels_for_testing(). Returns the features in force afterwards.
const CpuFeatures& override_cpu_features_for_testing(const CpuFeatures& features);

}  // namespace quarn
