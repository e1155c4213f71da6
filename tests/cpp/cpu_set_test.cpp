// cpu_set_test.cpp - CPU sets: the calling thread's as the system gives it, sets past 1024 CPUs, equality across sizes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "platform/threads/cpu_set.hpp"

namespace quarn {
namespace {

TEST(CpuSet, TheCallingThreadsIsTheMaskTheSystemGives) {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const std::optional<CpuSet> mine = CpuSet::of_calling_thread();
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->count(), static_cast<std::size_t>(CPU_COUNT(&mask)));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) EXPECT_EQ(mine->has(cpu), CPU_ISSET(cpu, &mask) != 0) << cpu;
}

// Sets of other sizes: one kept in place, one past a cpu_set_t's 1024 CPUs, and the empty one. A set's capacity never
// makes it another set.
TEST(CpuSet, SetsAreEqualByTheirCPUsWhateverTheirCapacity) {
    CpuSet far = CpuSet::only(3000);
    EXPECT_TRUE(far.has(3000));
    EXPECT_GE(far.capacity(), 3001);
    EXPECT_EQ(far.count(), 1u);
    far.add(5);
    far.remove(3000);
    EXPECT_EQ(far, CpuSet::only(5)) << "one CPU, in sets of 3072 and of 1024";
    EXPECT_FALSE(far == CpuSet::only(6));
    far.remove(5);
    EXPECT_EQ(far, CpuSet::none(0));
    EXPECT_EQ(CpuSet::none(2048), CpuSet::none(0));
    EXPECT_GE(CpuSet::none(2048).capacity(), 2048);
    EXPECT_EQ(CpuSet::only(-1).count(), 0u);
    EXPECT_FALSE(CpuSet::only(7).has(-1));
    EXPECT_FALSE(CpuSet::only(7).has(1 << 20));
}

// A set given to a thread is the one it then runs on; an empty one is refused and changes nothing.
TEST(CpuSet, ASetGivenToAThreadIsTheOneItRunsOn) {
    const std::optional<CpuSet> mine = CpuSet::of_calling_thread();
    ASSERT_TRUE(mine.has_value());
    int first = 0;
    while (!mine->has(first)) ++first;
    std::optional<CpuSet> narrowed, after_empty;
    std::thread([&] {
        if (!CpuSet::only(first).give_to(::pthread_self())) return;
        narrowed = CpuSet::of_calling_thread();
        // Empty with space for CPUs (which the system refuses), and with none (refused here).
        for (const CpuSet& empty : {CpuSet::none(64), CpuSet::none(0), CpuSet::only(-1)})
            EXPECT_FALSE(empty.give_to(::pthread_self())) << empty.capacity();
        after_empty = CpuSet::of_calling_thread();
    }).join();
    ASSERT_TRUE(narrowed.has_value()) << "the system refused to narrow a thread to one of its CPUs";
    EXPECT_EQ(*narrowed, CpuSet::only(first));
    EXPECT_EQ(*after_empty, CpuSet::only(first));
}

}  // namespace
}  // namespace quarn
