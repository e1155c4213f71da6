// lane_pieces_test.cpp - the lanes' pieces of a pass, taken on threads of the test's own, without the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/threads/lane_pieces.hpp"

namespace quarn {
namespace {

using parallel_detail::LanePieces;

// The lanes of a pass take its pieces from blocks of their own, then from the backs of the others': however many
// lanes there are (more than blocks too), and whichever come, each piece is taken once and every one is taken. A lane
// past the last takes from the backs alone, as the caller does where the pool skipped its lanes.
TEST(LanePieces, EveryPieceIsTakenOnceWhicheverLanesCome) {
    struct Case {
        std::size_t pieces, lanes;
        std::vector<std::size_t> coming;  // the lanes that take part, each on a thread of its own
    };
    const Case cases[] = {
        {1, 2, {0, 1}},
        {5, 2, {0, 1}},
        {5, 2, {0}},        // the other lane never comes
        {64, 8, {0, 3, 7}},
        {7, 8, {0, 1, 2, 3, 4, 5, 6, 7}},  // fewer pieces than lanes
        {1000, 100, {0, 50, 99, 100}},     // more lanes than blocks, and one past the last
        {9, 3, {3}},                       // only the caller's leftover lane
    };
    for (const Case& c : cases) {
        LanePieces lanes(c.pieces, c.lanes);
        std::vector<std::atomic<int>> taken(c.pieces);
        std::vector<std::thread> threads;
        for (const std::size_t lane : c.coming) {
            threads.emplace_back([&, lane] {
                for (std::size_t i = lanes.next(lane); i != LanePieces::kNone; i = lanes.next(lane)) ++taken[i];
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (std::size_t i = 0; i < c.pieces; ++i)
            EXPECT_EQ(taken[i].load(), 1) << c.pieces << " pieces, " << c.lanes << " lanes: piece " << i;
    }
}

// Which piece each take gets, the takes made one after another on one thread: a lane's own block from the front, in
// order, then the backs of the others' blocks, in turn from the one after its own number (a lane past the blocks
// counts round them). Blocks split the pieces as evenly as they go: of 5 pieces in two blocks, [0, 2) and [2, 5).
TEST(LanePieces, ALaneTakesItsBlockInOrderThenTheOthersBacks) {
    struct Take {
        std::size_t lane, piece;  // piece kNone: nothing left
    };
    struct Case {
        const char* name;
        std::size_t pieces, lanes;
        std::vector<Take> takes;
    };
    constexpr std::size_t kNone = LanePieces::kNone;
    const Case cases[] = {
        {"one lane alone, blocks [0, 2) and [2, 5)", 5, 2, {{0, 0}, {0, 1}, {0, 4}, {0, 3}, {0, 2}, {0, kNone}}},
        {"two lanes in turn", 5, 2, {{0, 0}, {1, 2}, {0, 1}, {1, 3}, {0, 4}, {1, kNone}, {0, kNone}}},
        {"the lane past the last: backs only, from the block after its number's",
         6, 3, {{3, 3}, {3, 2}, {3, 5}, {0, 0}, {3, 4}, {3, 1}, {3, kNone}}},
        {"a lane whose block is taken from its back meanwhile",
         4, 2, {{0, 0}, {1, 2}, {1, 3}, {1, 1}, {0, kNone}, {1, kNone}}},
        {"more lanes than pieces: one block a piece", 2, 4, {{3, 0}, {3, 1}, {3, kNone}}},
    };
    for (const Case& c : cases) {
        LanePieces lanes(c.pieces, c.lanes);
        for (std::size_t t = 0; t < c.takes.size(); ++t)
            EXPECT_EQ(lanes.next(c.takes[t].lane), c.takes[t].piece) << c.name << ": take " << t;
    }
}

// A pass of more pieces than a block can count shares one counter: its pieces come in order, whichever lane asks.
TEST(LanePieces, TheLanesOfAHugePassShareOneCounter) {
    LanePieces lanes(std::size_t{1} << 33, 4);
    EXPECT_EQ(lanes.next(0), 0u);
    EXPECT_EQ(lanes.next(3), 1u);
    EXPECT_EQ(lanes.next(5), 2u);
}

}  // namespace
}  // namespace quarn
