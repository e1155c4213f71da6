// select.cpp - instruction-set names and the list of kernel families that tests re-choose.
#include "kernels/select.hpp"

#include <mutex>

#include "platform/fork_safe_mutex.hpp"

namespace quarn {

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Scalar: return "scalar";
        case Isa::Sse41: return "sse4.1";
        case Isa::Avx2: return "avx2";
        case Isa::F16c: return "f16c";
    }
    return "?";
}

namespace detail {

namespace {

// Families are function-local statics that live to the end of the process; the list only links them.
ForkSafeMutex& families_mutex() {
    static ForkSafeMutex m(LockLevel::Outer);
    return m;
}
KernelFamilyLink*& families_head() {
    static KernelFamilyLink* head = nullptr;
    return head;
}

}  // namespace

KernelFamilyLink::KernelFamilyLink() {
    std::lock_guard<ForkSafeMutex> lock(families_mutex());
    next_ = families_head();
    families_head() = this;
}

void reselect_all_kernel_families() {
    std::lock_guard<ForkSafeMutex> lock(families_mutex());
    for (KernelFamilyLink* f = families_head(); f != nullptr; f = f->next_) f->reselect();
}

}  // namespace detail

}  // namespace quarn
