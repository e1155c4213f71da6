// cpu_set.hpp - the CPUs a thread may run on, as the kernel's affinity masks have them, of whatever size the kernel's
// masks are: read, compared, changed and given to a thread. (The words are those of README.md in this folder.)
//
// What holds:
//   - the calling thread's set is the mask the system gives for it [CpuSet.TheCallingThreadsIsTheMaskTheSystemGives];
//   - sets are equal by the CPUs they have, whatever their capacity, past a cpu_set_t's 1024 CPUs too; a negative CPU
//     is in no set and added to none [CpuSet.SetsAreEqualByTheirCPUsWhateverTheirCapacity];
//   - a set given to a thread is the one it then runs on; an empty set is refused, and changes nothing
//     [CpuSet.ASetGivenToAThreadIsTheOneItRunsOn].
#pragma once

#include <pthread.h>

#include <array>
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
    // An empty set with space for `cpus` CPUs, so that adding one below it allocates nothing.
    static CpuSet none(int cpus);

    std::size_t count() const noexcept;
    bool has(int cpu) const noexcept;
    // Adds `cpu` (nothing where it is negative), making space for it where there is none.
    void add(int cpu);
    void remove(int cpu) noexcept;
    // One past the highest CPU number the set has space for: every CPU it has is below it.
    int capacity() const noexcept;
    // Makes it the set of CPUs `thread` may run on; false where it is empty, or the system refuses it (no CPU the
    // thread may be given).
    bool give_to(pthread_t thread) const noexcept;

    friend bool operator==(const CpuSet& a, const CpuSet& b) noexcept;

private:
    using Word = unsigned long;  // as the kernel's masks are made of (__cpu_mask)
    static constexpr int kWordBits = 8 * sizeof(Word);
    // A cpu_set_t's worth (1024 CPUs) is kept inside the object: the calls that read a mask each time allocate nothing
    // for it.
    static constexpr std::size_t kWordsInPlace = 1024 / kWordBits;

    const Word* words() const noexcept { return large_.empty() ? small_.data() : large_.data(); }
    Word* words() noexcept { return large_.empty() ? small_.data() : large_.data(); }
    // Makes space for at least `count` words; throws where there is no memory for them.
    void grow(std::size_t count);

    std::array<Word, kWordsInPlace> small_{};
    std::vector<Word> large_;  // in use once more than kWordsInPlace words are needed
    std::size_t size_ = 0;  // words in use: 0 for a set never given space, else kWordsInPlace or large_.size()
};

}  // namespace quarn
