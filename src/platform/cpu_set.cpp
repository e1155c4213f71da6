// cpu_set.cpp - affinity masks read at the size the kernel asks for, and given to threads.
#include "platform/cpu_set.hpp"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

namespace quarn {

// Tries masks of 1024, 2048, … up to 65536 CPUs. Each try sizes the vector at cpus / kWordBits
// words (16 words for 1024 CPUs where Word has 64 bits). The first accepted size is kept. Any
// error other than EINVAL ends the search with nullopt.
std::optional<CpuSet> CpuSet::of_calling_thread() {
    // A cpu_set_t covers 1024 CPUs; a kernel built for more refuses it (EINVAL), so the mask grows until it fits.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 16); cpus *= 2) {
        CpuSet set;
        try {
            set.words_.assign(cpus / kWordBits, 0);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        const std::size_t bytes = set.words_.size() * sizeof(Word);
        if (::sched_getaffinity(0, bytes, reinterpret_cast<cpu_set_t*>(set.words_.data())) == 0) return set;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

CpuSet CpuSet::only(int cpu) {
    CpuSet set;
    if (cpu >= 0) set.add(cpu);
    return set;
}

// Adding and then removing the highest CPU sizes the vector without leaving a bit set. A count of
// 0 or less leaves it empty.
CpuSet CpuSet::none(int cpus) {
    CpuSet set;
    if (cpus > 0) {
        set.add(cpus - 1);
        set.remove(cpus - 1);
    }
    return set;
}

std::size_t CpuSet::count() const noexcept {
    std::size_t count = 0;
    for (const Word word : words_) count += static_cast<std::size_t>(std::popcount(word));
    return count;
}

bool CpuSet::has(int cpu) const noexcept {
    // CPUs outside the vector's room read as absent, with nothing allocated.
    if (cpu < 0 || cpu >= room()) return false;
    return (words_[static_cast<std::size_t>(cpu / kWordBits)] >> (cpu % kWordBits)) & 1;
}

void CpuSet::add(int cpu) {
    if (cpu < 0) return;
    // Whole cpu_set_t's, which the system's calls take from any program.
    constexpr std::size_t kWordsPerSet = sizeof(cpu_set_t) / sizeof(Word);
    const auto word = static_cast<std::size_t>(cpu / kWordBits);
    // Grows to a whole number of cpu_set_t's. Example: where kWordsPerSet is 16, word index 20
    // resizes to (20 / 16 + 1) * 16 = 32 words.
    if (word >= words_.size()) words_.resize((word / kWordsPerSet + 1) * kWordsPerSet, 0);
    words_[word] |= Word{1} << (cpu % kWordBits);
}

void CpuSet::remove(int cpu) noexcept {
    // A CPU beyond the room is already absent, so nothing is done and nothing allocated.
    if (cpu < 0 || cpu >= room()) return;
    words_[static_cast<std::size_t>(cpu / kWordBits)] &= ~(Word{1} << (cpu % kWordBits));
}

int CpuSet::room() const noexcept { return static_cast<int>(words_.size()) * kWordBits; }

bool CpuSet::give_to(pthread_t thread) const noexcept {
    // An empty vector is refused here, without a system call.
    if (words_.empty()) return false;
    return ::pthread_setaffinity_np(thread, words_.size() * sizeof(Word),
                                    reinterpret_cast<const cpu_set_t*>(words_.data())) == 0;
}

// Sets of different room compare equal when the longer one's extra words are all zero. Only the
// CPUs held matter, not the mask size.
bool operator==(const CpuSet& a, const CpuSet& b) noexcept {
    const std::size_t common = std::min(a.words_.size(), b.words_.size());
    if (!std::equal(a.words_.begin(), a.words_.begin() + static_cast<std::ptrdiff_t>(common), b.words_.begin()))
        return false;
    const auto zero = [](CpuSet::Word word) { return word == 0; };
    return std::all_of(a.words_.begin() + static_cast<std::ptrdiff_t>(common), a.words_.end(), zero) &&
           std::all_of(b.words_.begin() + static_cast<std::ptrdiff_t>(common), b.words_.end(), zero);
}

}  // namespace quarn
