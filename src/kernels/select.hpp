// select.hpp - the one run-time choice of kernels: per family, the best table this processor runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/cpu.hpp"

namespace quarn {

// The instruction sets kernel tables are built for. Each has one source file: kernels/scalar.cpp
// (plain x86-64) and kernels/x86/<isa>.cpp, compiled with that set's target flags.
enum class Isa : std::uint8_t { Scalar, Sse41, Avx2, F16c };

// "scalar", "sse4.1", "avx2", "f16c": test traces and benchmarks name variants by these.
const char* isa_name(Isa isa);

// Whether code built for `isa` may run on a processor with these features.
constexpr bool features_allow(Isa isa, const CpuFeatures& f) {
    switch (isa) {
        case Isa::Scalar: return true;
        case Isa::Sse41: return f.sse41;
        case Isa::Avx2: return f.avx2;
        case Isa::F16c: return f.f16c;
    }
    return false;
}

// One table of a kernel family and the instruction set it needs.
template <class Kernels>
struct KernelVariant {
    Isa isa;
    const Kernels* table;
};

namespace detail {

// Every family links itself into one list, so that tests can re-choose all of them at once.
class KernelFamilyLink {
public:
    KernelFamilyLink(const KernelFamilyLink&) = delete;
    KernelFamilyLink& operator=(const KernelFamilyLink&) = delete;
    virtual void reselect() = 0;

protected:
    KernelFamilyLink();
    ~KernelFamilyLink() = default;

private:
    friend void reselect_all_kernel_families();
    KernelFamilyLink* next_ = nullptr;
};

void reselect_all_kernel_families();

}  // namespace detail

// A family of kernels: a struct of function pointers (`Kernels`) with one table per instruction set,
// listed scalar first and best last. The table in force is the last one cpu_features() allows,
// chosen once, when the family is built. Build it as a function-local static (so it is whole whichever
// file's initialisers run first), and build that while the program starts, from the same file (which the
// linker keeps whenever the family is used): a fork() while another thread was still building it at its first
// use would leave the child waiting for that thread's initialisation for good.
//
//     KernelFamily<DecodeKernels>& decode_family() {
//         static KernelFamily<DecodeKernels> family{{Isa::Scalar, &kDecodeScalar}, {Isa::Sse41, &kDecodeSse41}};
//         return family;
//     }
//     [[maybe_unused]] const KernelFamily<DecodeKernels>& kMadeAtStart = decode_family();
//     const DecodeKernels& decode_kernels() { return decode_family().in_force(); }
template <class Kernels>
class KernelFamily final : public detail::KernelFamilyLink {
public:
    static constexpr std::size_t kMaxVariants = 8;

    KernelFamily(std::initializer_list<KernelVariant<Kernels>> variants) {
        for (const auto& v : variants) {
            if (count_ == kMaxVariants) break;
            all_[count_++] = v;
            // Asked of the processor itself, so a test override never hides a variant from the tests.
            if (features_allow(v.isa, detected_cpu_features())) runnable_[runnable_count_++] = v;
        }
        in_force_.store(choose(cpu_features()), std::memory_order_relaxed);
    }

    const Kernels& in_force() const { return *in_force_.load(std::memory_order_relaxed); }
    // Every variant this processor runs, the scalar one first (tests compare them all against it).
    std::span<const KernelVariant<Kernels>> variants() const { return {runnable_.data(), runnable_count_}; }

    void reselect() override { in_force_.store(choose(cpu_features()), std::memory_order_relaxed); }

private:
    const Kernels* choose(const CpuFeatures& features) const {
        const Kernels* best = all_[0].table;
        for (std::size_t i = 0; i < count_; ++i)
            if (features_allow(all_[i].isa, features)) best = all_[i].table;
        return best;
    }

    std::array<KernelVariant<Kernels>, kMaxVariants> all_{};
    std::size_t count_ = 0;
    std::array<KernelVariant<Kernels>, kMaxVariants> runnable_{};
    std::size_t runnable_count_ = 0;
    std::atomic<const Kernels*> in_force_{nullptr};
};

// Re-chooses the table in force of every family built so far from cpu_features(), after a test
// overrode the features; families built later choose from the override on their own.
inline void reselect_kernels_for_testing() { detail::reselect_all_kernel_families(); }

}  // namespace quarn
