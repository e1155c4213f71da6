// block_cache_test.cpp - reuse of freed large blocks: size classes, the bound, clearing, threads and fork.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "array/nd_array.hpp"
#include "platform/block_cache.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Each test starts from an empty cache with the default bound.
class BlockCache : public testing::Test {
protected:
    void SetUp() override {
        clear_block_cache();
        set_block_cache_capacity(128 * kMiB);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(BlockCache, ReusesAFreedBlockOfTheSameSizeClassOnly) {
    struct Case {
        std::size_t freed, asked;
        bool reused;
    };
    const Case cases[] = {
        {3 * kMiB, 3 * kMiB, true},            // the same size
        {3 * kMiB, 4 * kMiB, true},            // both round up to 4 MiB
        {3 * kMiB, 4 * kMiB + 1, false},       // the next class
        {6 * kMiB, 3 * kMiB, false},           // a larger class is not cut down
        {2 * kMiB, 2 * kMiB, true},            // one huge page
        {1 * kMiB, 2 * kMiB, true},            // the smallest large block shares the first class
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        clear_block_cache();
        void* freed = allocate_large_block(c.freed);
        ASSERT_NE(freed, nullptr);
        std::memset(freed, 0x5a, c.freed);
        free_large_block(freed, c.freed);
        EXPECT_EQ(block_cache_stats().held_blocks, 1u);
        const std::uint64_t reused_before = block_cache_stats().reused;
        void* again = allocate_large_block(c.asked);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again == freed, c.reused);
        EXPECT_EQ(block_cache_stats().reused - reused_before, c.reused ? 1u : 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again) % (2 * kMiB), 0u);
        std::memset(again, 1, c.asked);  // the whole asked size is writable
        free_large_block(again, c.asked);
    }
}

TEST_F(BlockCache, StaysWithinItsBoundAndLetsGoOfTheOldestFirst) {
    set_block_cache_capacity(8 * kMiB);
    void* first = allocate_large_block(4 * kMiB);
    void* second = allocate_large_block(4 * kMiB);
    void* third = allocate_large_block(4 * kMiB);
    void* too_big = allocate_large_block(10 * kMiB);
    free_large_block(first, 4 * kMiB);
    free_large_block(second, 4 * kMiB);
    free_large_block(third, 4 * kMiB);  // the first goes
    free_large_block(too_big, 10 * kMiB);  // larger than the bound: never held
    EXPECT_EQ(block_cache_stats().held_blocks, 2u);
    EXPECT_EQ(block_cache_stats().held_bytes, 8 * kMiB);
    // The most recently freed one comes back first.
    void* a = allocate_large_block(4 * kMiB);
    void* b = allocate_large_block(4 * kMiB);
    EXPECT_EQ(a, third);
    EXPECT_EQ(b, second);
    free_large_block(a, 4 * kMiB);
    free_large_block(b, 4 * kMiB);

    set_block_cache_capacity(5 * kMiB);  // lowering the bound lets go at once
    EXPECT_EQ(block_cache_stats().held_bytes, 4 * kMiB);
    set_block_cache_capacity(0);
    EXPECT_EQ(block_cache_stats().held_blocks, 0u);
    void* c = allocate_large_block(2 * kMiB);
    free_large_block(c, 2 * kMiB);
    EXPECT_EQ(block_cache_stats().held_blocks, 0u);
}

TEST_F(BlockCache, HoldsAtMostEightBlocksOfAClassAndSixteenInAllAndClearingEmptiesIt) {
    set_block_cache_capacity(1024 * kMiB);  // only the counts bound here
    const auto allocate_and_free = [](const std::vector<std::size_t>& sizes) {
        std::vector<void*> blocks;
        for (const std::size_t bytes : sizes) blocks.push_back(allocate_large_block(bytes));
        for (std::size_t i = 0; i < sizes.size(); ++i) free_large_block(blocks[i], sizes[i]);
    };
    allocate_and_free(std::vector<std::size_t>(12, 2 * kMiB));
    EXPECT_EQ(block_cache_stats().held_blocks, 8u);
    EXPECT_EQ(block_cache_stats().held_bytes, 16 * kMiB);
    clear_block_cache();
    EXPECT_EQ(block_cache_stats().held_blocks, 0u);
    EXPECT_EQ(block_cache_stats().held_bytes, 0u);

    std::vector<std::size_t> three_classes(8, 2 * kMiB);
    three_classes.insert(three_classes.end(), 8, 4 * kMiB);
    three_classes.insert(three_classes.end(), 4, 6 * kMiB);
    allocate_and_free(three_classes);
    EXPECT_EQ(block_cache_stats().held_blocks, 16u);
    EXPECT_EQ(block_cache_stats().held_bytes, (4 * 2 + 8 * 4 + 4 * 6) * kMiB);  // four 2 MiB ones, freed first, went
}

// Arrays and byte buffers share the cache; each owner frees by the size it was made with.
TEST_F(BlockCache, ArraysAndBuffersGiveTheirLargeBlocksBack) {
    const std::size_t count = 3 * kMiB / sizeof(float);
    {
        auto array = NdArray<float>::uninit_column_major({count}).value();
        std::memset(array.block_data(), 0, 3 * kMiB);
    }
    EXPECT_EQ(block_cache_stats().held_blocks, 1u);
    {
        auto buffer = ByteBuffer::allocate(3 * kMiB).value();
        EXPECT_EQ(block_cache_stats().held_blocks, 0u);
    }
    {
        auto released = NdArray<float>::uninit_column_major({count}).value().release_block();
        const std::size_t bytes = released.size_bytes();
        ArrayBlock::free_released(released.release(), bytes);
    }
    {
        auto small = NdArray<float>::uninit_column_major({1000}).value();
        auto small_buffer = ByteBuffer::allocate(1000).value();
    }
    EXPECT_EQ(block_cache_stats().held_blocks, 1u);
    EXPECT_EQ(block_cache_stats().held_bytes, 4 * kMiB);
}

// Threads that each fill a block with their own byte and check it before freeing: a block handed to two
// owners at once shows as a changed byte.
TEST_F(BlockCache, ThreadsNeverShareABlock) {
    set_block_cache_capacity(16 * kMiB);
    std::vector<std::thread> threads;
    std::vector<int> faults(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &faults] {
            const std::size_t bytes = (2 + t % 3) * kMiB;
            for (int round = 0; round < 50; ++round) {
                auto* p = static_cast<unsigned char*>(allocate_large_block(bytes));
                if (p == nullptr) {
                    ++faults[t];
                    return;
                }
                std::memset(p, t, bytes);
                std::this_thread::yield();
                for (std::size_t i = 0; i < bytes; i += 4096)
                    if (p[i] != t) ++faults[t];
                free_large_block(p, bytes);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(faults[t], 0) << t;
    EXPECT_LE(block_cache_stats().held_bytes, 16 * kMiB);
}

// fork() while other threads use the cache: the child can still allocate and free (its mutex is not left
// held by a thread that does not exist there).
TEST_F(BlockCache, ChildOfAForkUsesTheCache) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) free_large_block(allocate_large_block(2 * kMiB), 2 * kMiB);
        });
    }
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            void* p = allocate_large_block(2 * kMiB);
            free_large_block(p, 2 * kMiB);
            clear_block_cache();
            ::_exit(p == nullptr ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
}

#ifdef QUARN_SANITIZER_BUILD
// Blocks outside the heap keep AddressSanitizer's checks: past the asked size, and after the free.
TEST_F(BlockCache, SanitizerCatchesWritesPastTheEndAndAfterTheFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile char* past = static_cast<char*>(allocate_large_block(3 * kMiB));
    EXPECT_DEATH(past[3 * kMiB] = 1, "use-after-poison");
    free_large_block(const_cast<char*>(past), 3 * kMiB);
    EXPECT_DEATH(past[0] = 1, "use-after-poison");
}
#endif

}  // namespace
}  // namespace quarn
