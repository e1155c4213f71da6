// cpu_set.hpp - a set of CPUs as the kernel's affinity masks hold them, of whatever size the kernel's mask is: the CPUs a
// thread may run on, read, compared, changed and given to a thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace quarn {

class CpuSet {
public:
    // The CPUs the calling thread may run on, or nullopt where the system does not say (it refused every mask size up
    // to 65536 CPUs, or there was no memory for one).
    static std::optional<CpuSet> of_calling_thread();
    // The set of `cpu` alone; empty where `cpu` is negative.
    static CpuSet only(int cpu);
    // An empty set with room for `cpus` CPUs, so that adding one below it allocates nothing.
    static CpuSet none(int cpus);

    std::size_t count() const noexcept;
    bool has(int cpu) const noexcept;
    // Adds `cpu` (nothing where it is negative), making room for it where there is none.
    void add(int cpu);
    void remove(int cpu) noexcept;
    // One past the highest CPU number the set has room for: every CPU it holds is below it.
    int room() const noexcept;
    // Makes it the set of CPUs `thread` may run on; false where the system refuses (an empty set, or one that holds no
    // CPU the thread may be given).
    bool give_to(pthread_t thread) const noexcept;

    friend bool operator==(const CpuSet& a, const CpuSet& b) noexcept;

private:
    using Word = unsigned long;  // as the kernel's masks are made of (__cpu_mask)
    static constexpr int kWordBits = 8 * sizeof(Word);

    std::vector<Word> words_;
};

}  // namespace quarn
