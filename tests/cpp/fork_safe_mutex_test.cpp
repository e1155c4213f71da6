// fork_safe_mutex_test.cpp - fork-safe mutexes: a child forked while other threads hold them can take them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "platform/fork_safe_mutex.hpp"

namespace quarn {
namespace {

void hold_briefly() {
    volatile int x = 0;
    for (int k = 0; k < 2000; ++k) x = x + k;
}

TEST(ForkSafeMutex, ChildrenForkedWhileThreadsHoldNestedMutexesCanTakeThem) {
    // Made Inner first, so only the levels (not the order of construction) put Outer first in the fork
    // handler; taking Inner first there would deadlock against the nesting thread.
    ForkSafeMutex inner(LockLevel::Inner);
    ForkSafeMutex outer(LockLevel::Outer);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // Outer, then Inner under it
        while (!stop.load()) {
            std::lock_guard<ForkSafeMutex> a(outer);
            hold_briefly();
            std::lock_guard<ForkSafeMutex> b(inner);
            hold_briefly();
        }
    });
    threads.emplace_back([&] {  // Inner alone
        while (!stop.load()) {
            std::lock_guard<ForkSafeMutex> b(inner);
            hold_briefly();
        }
    });
    std::map<std::string, int> endings;  // how many children ended each way
    for (int i = 0; i < 100; ++i) {
        ++endings[fork_test::run_in_child([&] {
            std::lock_guard<ForkSafeMutex> a(outer);
            std::lock_guard<ForkSafeMutex> b(inner);
            return 0;
        })];
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(endings, (std::map<std::string, int>{{"exit 0", 100}}));
}

}  // namespace
}  // namespace quarn
