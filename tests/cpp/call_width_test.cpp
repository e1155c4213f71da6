// call_width_test.cpp - a call's width: places taken, put back and retaken at every level, the room each has and how
// far a retake takes it past its most; a place occupied for a scope; a public call's CPUs read once.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <array>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "platform/threads/call_width.hpp"

namespace quarn {
namespace {

using parallel_detail::CallWidth;
using parallel_detail::OccupiedPlace;

// A width as it is opened: its most places, and those its opener takes.
struct Level {
    std::size_t most, opener_places;
};

// What a thread computing for one level of a chain does.
enum class Op { Take, PutBack, RetakeOne };

struct Step {
    Op op;
    std::size_t level;               // 0: the outermost
    std::size_t count;               // wanted (Take), or put back (PutBack)
    std::size_t got;                 // what a take returns
    std::vector<std::size_t> rooms;  // room() of every level after it, the outermost first
    std::vector<std::size_t> past{};  // retaken_past_most() of every level after it; none given: 0 at every level
};

struct Case {
    const char* name;
    std::vector<Level> levels;       // the outermost first, each opened inside the one before
    std::vector<std::size_t> rooms;  // room() of every level as opened
    std::vector<Step> steps;
};

// Opens the case's chain and runs its steps on one thread, checking what each take got and every level's room, and how
// far past its most a retake took it, after each. room() is the least free of a level and its outer ones, so a level's
// own count shows once the outer ones have more room than it: the cases put back places of an outer level to look at
// the inner ones.
void run_case(const Case& c) {
    std::array<std::optional<CallWidth>, 3> widths;
    ASSERT_LE(c.levels.size(), widths.size()) << c.name;
    for (std::size_t i = 0; i < c.levels.size(); ++i)
        widths[i].emplace(c.levels[i].most, i == 0 ? nullptr : &*widths[i - 1], c.levels[i].opener_places);
    const auto rooms = [&] {
        std::vector<std::size_t> each;
        for (std::size_t i = 0; i < c.levels.size(); ++i) each.push_back(widths[i]->room());
        return each;
    };
    const auto pasts = [&] {
        std::vector<std::size_t> each;
        for (std::size_t i = 0; i < c.levels.size(); ++i) each.push_back(widths[i]->retaken_past_most());
        return each;
    };
    EXPECT_EQ(rooms(), c.rooms) << c.name << ": as opened";
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        CallWidth& width = *widths[step.level];
        switch (step.op) {
            case Op::Take:
                EXPECT_EQ(width.take(step.count), step.got) << c.name << ": the take of step " << s;
                break;
            case Op::PutBack:
                width.put_back(step.count);
                break;
            case Op::RetakeOne:
                width.retake_one();
                break;
        }
        EXPECT_EQ(rooms(), step.rooms) << c.name << ": after step " << s;
        EXPECT_EQ(pasts(), step.past.empty() ? std::vector<std::size_t>(c.levels.size(), 0) : step.past)
            << c.name << ": past the most after step " << s;
    }
}

// A take from an inner width counts, at every level, only what every outer one granted: an inner count left at what
// the inner alone had room for would keep places nobody has, and the inner pass narrower until it ends. Putting back
// what a take got leaves every level as it stood before it.
TEST(CallWidth, ATakeThatAnOuterWidthPartlyGrantsCountsWhatItGranted) {
    const Case cases[] = {
        {"two levels, the outer granting one of three",
         {{4, 3}, {4, 1}},
         {1, 1},
         {
             {Op::Take, 1, 3, 1, {0, 0}},
             {Op::PutBack, 0, 2, 0, {2, 2}},  // two of the outer's threads leave: the inner has 2 of its 4
             {Op::Take, 0, 2, 2, {0, 0}},     // and come back
             {Op::PutBack, 1, 1, 0, {1, 1}},  // as opened
             {Op::PutBack, 0, 2, 0, {3, 3}},  // the inner has its opener's place alone
         }},
        {"three levels, the outermost granting one of three",
         {{6, 5}, {4, 1}, {4, 1}},
         {1, 1, 1},
         {
             {Op::Take, 2, 3, 1, {0, 0, 0}},
             {Op::PutBack, 0, 4, 0, {4, 2, 2}},
             {Op::PutBack, 2, 1, 0, {5, 3, 3}},
             {Op::Take, 0, 4, 4, {1, 1, 1}},  // as opened
         }},
        {"three levels, the middle granting one of five, the outermost having room for all",
         {{8, 2}, {3, 2}, {6, 1}},
         {6, 1, 1},
         {
             {Op::Take, 2, 5, 1, {5, 0, 0}},
             {Op::PutBack, 2, 1, 0, {6, 1, 1}},  // as opened
             {Op::PutBack, 1, 1, 0, {7, 2, 2}},  // the middle's opener frees one of its two
             {Op::Take, 1, 1, 1, {6, 1, 1}},
         }},
        {"an inner width that is full takes nothing of the outer",
         {{8, 2}, {2, 2}},
         {6, 0},
         {
             {Op::Take, 1, 3, 0, {6, 0}},
             {Op::PutBack, 1, 1, 0, {7, 1}},
         }},
        {"a take of none",
         {{4, 1}, {4, 1}},
         {3, 3},
         {
             {Op::Take, 1, 0, 0, {3, 3}},
         }},
    };
    for (const Case& c : cases) run_case(c);
}

// A caller that sleeps while others work for its pass puts its place back for them, and retakes it as the pass ends
// whatever the room: each thread that took the room meanwhile makes the width one more over its most, counted, until
// as many places are put back. Over its most, a width has no room, not a count wrapped around to a huge one, which
// would let every take through.
TEST(CallWidth, ASleepingCallerRetakesItsPlaceWhateverTheRoom) {
    const Case cases[] = {
        {"one level",
         {{2, 2}},
         {0},
         {
             {Op::PutBack, 0, 1, 0, {1}},  // the caller sleeps
             {Op::Take, 0, 1, 1, {0}},     // another thread takes the room
             {Op::RetakeOne, 0, 0, 0, {0}, {1}},
             {Op::Take, 0, 1, 0, {0}, {1}},
             {Op::PutBack, 0, 1, 0, {0}},  // the other leaves: at the most again
             {Op::PutBack, 0, 1, 0, {1}},
         }},
        {"the outer one over its most",
         {{3, 3}, {3, 1}},
         {0, 0},
         {
             {Op::PutBack, 1, 1, 0, {1, 1}},  // the caller of the inner pass sleeps
             {Op::Take, 0, 1, 1, {0, 0}},     // a thread of the outer width takes the room
             {Op::RetakeOne, 1, 0, 0, {0, 0}, {1, 0}},
             {Op::Take, 1, 1, 0, {0, 0}, {1, 0}},  // the inner has room of its own, the outer none
             {Op::PutBack, 0, 1, 0, {0, 0}},       // that thread leaves: at the most again
             {Op::PutBack, 0, 2, 0, {2, 2}},  // the outer's other two leave: the inner has its opener's place alone
         }},
        {"the inner one over its most",
         {{8, 2}, {2, 2}},
         {6, 0},
         {
             {Op::PutBack, 1, 1, 0, {7, 1}},
             {Op::Take, 1, 1, 1, {6, 0}},
             {Op::RetakeOne, 1, 0, 0, {5, 0}, {0, 1}},
             {Op::Take, 1, 5, 0, {5, 0}, {0, 1}},
             {Op::PutBack, 1, 1, 0, {6, 0}},
             {Op::PutBack, 1, 1, 0, {7, 1}},
         }},
        {"three sleeping callers of one width, whose room three others took",
         {{3, 3}},
         {0},
         {
             {Op::PutBack, 0, 1, 0, {1}},
             {Op::PutBack, 0, 1, 0, {2}},
             {Op::PutBack, 0, 1, 0, {3}},
             {Op::Take, 0, 3, 3, {0}},
             {Op::RetakeOne, 0, 0, 0, {0}, {1}},
             {Op::RetakeOne, 0, 0, 0, {0}, {2}},
             {Op::RetakeOne, 0, 0, 0, {0}, {3}},
             {Op::PutBack, 0, 1, 0, {0}, {2}},
             {Op::PutBack, 0, 2, 0, {0}},
             {Op::PutBack, 0, 1, 0, {1}},
         }},
        {"a sleeping caller retaking where there is room again",
         {{3, 1}},
         {2},
         {
             {Op::PutBack, 0, 1, 0, {3}},
             {Op::Take, 0, 1, 1, {2}},
             {Op::RetakeOne, 0, 0, 0, {1}},
         }},
    };
    for (const Case& c : cases) run_case(c);
}

// A put back of places not taken is a fault of the caller's count (a debug build stops there): a count wrapped around
// would leave the width no room for good, and every pass in it waiting. Elsewhere every level it reaches has none
// taken.
TEST(CallWidth, APutBackOfMoreThanWasTakenLeavesNoneTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CallWidth outer(3, nullptr, 0);
    CallWidth inner(2, &outer, 0);
    EXPECT_DEBUG_DEATH(inner.put_back(1), "places not taken");
    EXPECT_EQ(inner.room(), 2u);
    EXPECT_EQ(outer.room(), 3u);
    EXPECT_EQ(inner.take(5), 2u) << "the room is the inner's most, not a wrapped count's";
    EXPECT_EQ(outer.room(), 1u);
}

// A level's room is the least free of it and every outer level, each counting the places its opener took; a take gets
// no more than that. A most of 0 counts as 1.
TEST(CallWidth, RoomIsTheLeastFreeOfEveryLevel) {
    const Case cases[] = {
        {"the outermost least free",
         {{4, 3}, {8, 1}, {8, 1}},
         {1, 1, 1},
         {
             {Op::Take, 2, 5, 1, {0, 0, 0}},
             {Op::PutBack, 2, 1, 0, {1, 1, 1}},
         }},
        {"the middle least free",
         {{8, 2}, {3, 2}, {8, 1}},
         {6, 1, 1},
         {
             {Op::Take, 2, 5, 1, {5, 0, 0}},
         }},
        {"the innermost least free",
         {{8, 2}, {8, 2}, {3, 2}},
         {6, 6, 1},
         {
             {Op::Take, 2, 5, 1, {5, 5, 0}},
         }},
        {"every level full as opened", {{2, 2}, {3, 3}, {1, 1}}, {0, 0, 0}, {{Op::Take, 2, 1, 0, {0, 0, 0}}}},
        {"a most of 0", {{0, 0}}, {1}, {{Op::Take, 0, 3, 1, {0}}}},
        {"an inner most of 0", {{8, 1}, {0, 1}}, {7, 0}, {}},
    };
    for (const Case& c : cases) run_case(c);
}

// A place occupied for a scope is taken only where the width has room, is put back once, early or as the scope ends,
// and has the thread compute for the width meanwhile: a pass made then takes its threads from that width.
TEST(CallWidth, AnOccupiedPlaceIsTakenWhereThereIsRoomAndPutBackOnce) {
    CallWidth width(3, nullptr, 1);
    const std::size_t outside = pass_threads();
    {
        OccupiedPlace first(width);
        ASSERT_TRUE(first);
        EXPECT_EQ(width.room(), 1u);
        EXPECT_EQ(pass_threads(), 2u) << "the thread computes for the width: itself and the room";
        {
            const OccupiedPlace second(width);
            ASSERT_TRUE(second);
            EXPECT_EQ(width.room(), 0u);
            const OccupiedPlace third(width);
            EXPECT_FALSE(third) << "no room";
            EXPECT_EQ(pass_threads(), 1u);
        }
        EXPECT_EQ(width.room(), 1u) << "the second put back, the third had none to put back";
        first.put_back();
        EXPECT_EQ(width.room(), 2u);
        EXPECT_EQ(pass_threads(), 3u) << "computing for the width until the scope ends";
    }
    EXPECT_EQ(width.room(), 2u) << "put back once";
    EXPECT_EQ(pass_threads(), outside);
}

// A public call reads its thread's CPUs where it first needs them, a pass or a count of them, and keeps what it read
// and the width it opened until it ends: a thread narrowed meanwhile sees its old CPUs until then, and its new ones
// after. A call made inside another adds nothing. The thread is narrowed to one CPU at the moment each case names.
TEST(PublicCall, ReadsItsThreadsCPUsOnceWhereItFirstNeedsThem) {
    const std::optional<CpuSet> mine = CpuSet::of_calling_thread();
    ASSERT_TRUE(mine.has_value());
    const unsigned all = cpu_count(mine);
    if (all < 2 || pool_size() < 2) GTEST_SKIP() << "one CPU: narrowing changes nothing";
    int first = 0;
    while (!mine->has(first)) ++first;
    enum class Narrowed { BeforeTheFirstNeed, AfterACount, AfterAPass, InsideACallMadeInside };
    struct Case {
        const char* name;
        Narrowed when;
        unsigned seen;  // the count, and the threads of a pass, the call sees after the narrowing
    };
    const Case cases[] = {
        {"before its first need", Narrowed::BeforeTheFirstNeed, 1},
        {"after a count", Narrowed::AfterACount, all},
        {"after a pass", Narrowed::AfterAPass, all},
        {"inside a call made inside it", Narrowed::InsideACallMadeInside, all},
    };
    for (const Case& c : cases) {
        unsigned count = 0, after = 0;
        std::size_t threads = 0, threads_after = 0;
        std::thread([&] {
            const auto narrow = [&] { ASSERT_TRUE(CpuSet::only(first).give_to(::pthread_self())); };
            {
                const PublicCall call;
                if (c.when == Narrowed::BeforeTheFirstNeed) narrow();
                if (c.when == Narrowed::AfterACount) {
                    (void)thread_cpu_count();
                    narrow();
                }
                if (c.when == Narrowed::AfterAPass || c.when == Narrowed::InsideACallMadeInside) {
                    (void)pass_threads();
                    narrow();
                }
                std::optional<PublicCall> inner;
                if (c.when == Narrowed::InsideACallMadeInside) inner.emplace();
                count = thread_cpu_count();
                threads = pass_threads();
            }
            after = thread_cpu_count();
            threads_after = pass_threads();
        }).join();
        EXPECT_EQ(count, c.seen) << c.name;
        EXPECT_EQ(threads, std::min<std::size_t>(c.seen, pool_size())) << c.name;
        EXPECT_EQ(after, 1u) << c.name << ": the call kept its CPUs after it ended";
        EXPECT_EQ(threads_after, 1u) << c.name << ": the call kept its width after it ended";
    }
}

}  // namespace
}  // namespace quarn
