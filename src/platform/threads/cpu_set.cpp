// cpu_set.cpp - affinity masks read at the size the kernel asks for, and given to threads.
#include "platform/threads/cpu_set.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace quarn {

std::optional<CpuSet> CpuSet::of_calling_thread() {
    // A cpu_set_t covers 1024 CPUs; a kernel built for more refuses it (EINVAL), so the mask grows until it fits.
    for (std::size_t words = kWordsInPlace; words <= (std::size_t{1} << 16) / kWordBits; words *= 2) {
        CpuSet set;
        try {
            set.grow(words);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        if (::sched_getaffinity(0, set.size_ * sizeof(Word), reinterpret_cast<cpu_set_t*>(set.words())) == 0)
            return set;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

CpuSet CpuSet::only(int cpu) {
    CpuSet set;
    set.add(cpu);
    return set;
}

CpuSet CpuSet::none(int cpus) {
    CpuSet set;
    if (cpus > 0) set.grow((static_cast<std::size_t>(cpus) + kWordBits - 1) / kWordBits);
    return set;
}

void CpuSet::grow(std::size_t count) {
    if (count <= size_) return;
    if (count <= kWordsInPlace) {
        size_ = kWordsInPlace;
        return;
    }
    // Whole cpu_set_t's, which the system's calls accept from any program.
    count = (count + kWordsInPlace - 1) / kWordsInPlace * kWordsInPlace;
    std::vector<Word> larger(count, 0);
    std::copy(words(), words() + size_, larger.begin());
    large_ = std::move(larger);
    size_ = count;
}

std::size_t CpuSet::count() const noexcept {
    // glibc's count uses the processor's own instruction where it has one; the baseline build calls a loop per word.
    return static_cast<std::size_t>(CPU_COUNT_S(size_ * sizeof(Word), reinterpret_cast<const cpu_set_t*>(words())));
}

bool CpuSet::has(int cpu) const noexcept {
    if (cpu < 0 || cpu >= capacity()) return false;
    return (words()[static_cast<std::size_t>(cpu / kWordBits)] >> (cpu % kWordBits)) & 1;
}

void CpuSet::add(int cpu) {
    if (cpu < 0) return;
    const auto word = static_cast<std::size_t>(cpu / kWordBits);
    grow(word + 1);
    words()[word] |= Word{1} << (cpu % kWordBits);
}

void CpuSet::remove(int cpu) noexcept {
    if (cpu < 0 || cpu >= capacity()) return;
    words()[static_cast<std::size_t>(cpu / kWordBits)] &= ~(Word{1} << (cpu % kWordBits));
}

int CpuSet::capacity() const noexcept { return static_cast<int>(size_) * kWordBits; }

bool CpuSet::give_to(pthread_t thread) const noexcept {
    if (size_ == 0) return false;
    return ::pthread_setaffinity_np(thread, size_ * sizeof(Word), reinterpret_cast<const cpu_set_t*>(words())) == 0;
}

bool operator==(const CpuSet& a, const CpuSet& b) noexcept {
    const std::size_t common = std::min(a.size_, b.size_);
    if (!std::equal(a.words(), a.words() + common, b.words())) return false;
    const auto zero = [](CpuSet::Word word) { return word == 0; };
    return std::all_of(a.words() + common, a.words() + a.size_, zero) &&
           std::all_of(b.words() + common, b.words() + b.size_, zero);
}

}  // namespace quarn
