// cpu.cpp - run-time detection of SSE4.1, F16C and AVX2.
#include "platform/cpu.hpp"

#include <cpuid.h>

namespace quarn {

namespace {

bool os_saves_ymm() {
    // AVX state must be enabled by the OS (XCR0 bits 1 and 2), or AVX instructions fault.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE)) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
}

CpuFeatures detect() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        f.sse41 = (c & bit_SSE4_1) != 0;
        const bool ymm = os_saves_ymm();
        // F16C uses VEX encoding, so it needs the OS to save AVX state too.
        f.f16c = ymm && (c & bit_F16C) && (c & bit_AVX);
        if (ymm && __get_cpuid_count(7, 0, &a, &b, &c, &d)) f.avx2 = (b & bit_AVX2) != 0;
    }
    return f;
}

CpuFeatures& stored() {
    static CpuFeatures features = detected_cpu_features();
    return features;
}

}  // namespace

const CpuFeatures& cpu_features() { return stored(); }

const CpuFeatures& detected_cpu_features() {
    static const CpuFeatures real = detect();
    return real;
}

const CpuFeatures& override_cpu_features_for_testing(const CpuFeatures& features) {
    const CpuFeatures& real = detected_cpu_features();
    CpuFeatures& s = stored();
    // Never claim a feature the processor lacks.
    s.sse41 = features.sse41 && real.sse41;
    s.f16c = features.f16c && real.f16c;
    s.avx2 = features.avx2 && real.avx2;
    return s;
}

}  // namespace quarn
