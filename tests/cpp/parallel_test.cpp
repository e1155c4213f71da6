// parallel_test.cpp - the pool: piece boundaries, failures and exceptions, thread limits, the waiting items and the
// ordered stages, forks.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "platform/interruption.hpp"
#include "platform/threads/call_width.hpp"
#include "platform/threads/parallel.hpp"
#include "platform/threads/ordered_stages.hpp"
#include "platform/threads/stand_ins.hpp"
#include "platform/threads/waiting_items.hpp"
#include "wait_on_pipe.hpp"

namespace quarn {
namespace {

struct Piece {
    std::size_t begin, end;
    bool operator<(const Piece& o) const { return begin < o.begin || (begin == o.begin && end < o.end); }
    bool operator==(const Piece& o) const { return begin == o.begin && end == o.end; }
};

// How many times a test makes a call again where a thread came more than a step late or the system moved it, as the
// code allows: on CPUs that other processes all keep busy, some calls meet that, at times three in a row. A fault of
// the code meets it on every call, so the attempts still catch it.
constexpr int kAttempts = 10;

// The threads a pass of this thread may have, made outside any call: its CPUs, at most the pool's size.
unsigned pass_threads_here() { return static_cast<unsigned>(pass_threads()); }

// Spins for a while that depends on `i`, so pieces and tokens finish out of order.
void uneven_work(std::size_t i) {
    volatile std::uint64_t x = 0;
    for (std::size_t k = 0; k < ((i * 7919) % 13) * 20000; ++k) x = x + k;
}

TEST(ParallelFor, PiecesAreFixedByCountAndGrainAndCoverEachIndexOnce) {
    struct Case {
        std::size_t count, grain;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 4}, {1000, 1}, {1000, 7}, {1000, 1000}, {1000, 5000},
                          {17, 0}};  // grain 0 counts as 1
    for (unsigned threads : {1u, 8u}) {
        for (const auto& c : cases) {
            std::mutex mutex;
            std::vector<Piece> seen;
            std::vector<int> hits(c.count, 0);
            const Status st = with_thread_limit(threads, [&] {
                return parallel_for(c.count, c.grain, [&](std::size_t b, std::size_t e) {
                    uneven_work(b);
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back({b, e});
                    for (std::size_t i = b; i < e; ++i) ++hits[i];
                });
            });
            ASSERT_TRUE(st.ok());
            // Expected pieces, worked out independently of the pool.
            const std::size_t g = c.grain == 0 ? 1 : c.grain;
            std::vector<Piece> expected;
            for (std::size_t b = 0; b < c.count; b += g) expected.push_back({b, std::min(c.count, b + g)});
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, expected) << c.count << "/" << c.grain << " threads " << threads;
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(c.count));
        }
    }
}

TEST(ParallelFor, LowestFailingPieceWinsAndEveryPieceStillRuns) {
    for (unsigned threads : {1u, 8u}) {
        std::atomic<int> ran{0};
        const Status st = with_thread_limit(threads, [&] {
            return parallel_for(100, 1, [&](std::size_t b, std::size_t) -> Status {
                uneven_work(100 - b);  // later pieces tend to finish first
                ran.fetch_add(1);
                if (b == 97 || b == 41 || b == 63) return Error::invalid_dimensions(std::to_string(b));
                return {};
            });
        });
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), ErrorKind::InvalidDimensions);
        EXPECT_EQ(st.error().detail(), "41") << threads;
        EXPECT_EQ(ran.load(), 100);
    }
}

TEST(ParallelFor, ThrowingBodiesBecomeErrors) {
    struct NotAnException {};
    struct Case {
        const char* name;
        std::size_t count;  // 1: the single piece runs inline; 64: on the pool
        int kind;           // 0 bad_alloc, 1 runtime_error, 2 something not derived from std::exception
        ErrorKind expected_kind;
        const char* expected_detail;
    };
    const Case cases[] = {
        {"bad_alloc inline", 1, 0, ErrorKind::AllocationFailed, "std::bad_alloc"},
        {"bad_alloc pooled", 64, 0, ErrorKind::AllocationFailed, "std::bad_alloc"},
        {"runtime_error inline", 1, 1, ErrorKind::Io, "lane 0 broke"},
        {"runtime_error pooled", 64, 1, ErrorKind::Io, "lane 0 broke"},
        {"foreign type pooled", 64, 2, ErrorKind::Io, "unknown exception"},
    };
    for (const auto& c : cases) {
        const Status st = with_thread_limit(4, [&] {
            return parallel_for(c.count, 1, [&](std::size_t b, std::size_t) {
                if (b != 0) return;
                if (c.kind == 0) throw std::bad_alloc();
                if (c.kind == 1) throw std::runtime_error("lane 0 broke");
                throw NotAnException{};
            });
        });
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().kind(), c.expected_kind) << c.name;
        EXPECT_EQ(st.error().detail(), c.expected_detail) << c.name;
    }
}

TEST(ParallelForEachWaiting, EveryItemRunsOnceAndTheLowestFailureWins) {
    for (const std::size_t count : {1u, 2u, 7u, 100u}) {
        std::vector<std::atomic<int>> runs(count);
        const Status st = parallel_for_each_waiting(count, [&](std::size_t i) -> Status {
            uneven_work(i);
            ++runs[i];
            if (i % 3 == 2) return Error::invalid_dimensions("item " + std::to_string(i));
            return {};
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
        if (count > 2) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message(), "item 2");
        } else {
            EXPECT_TRUE(st.ok());
        }
    }
}

// Ends every call once asked.
bool signals_that_end_calls() { return true; }

TEST(ParallelForEachWaiting, SignalsThatEndTheCallInterruptTheWaitsOfItsStandIns) {
    const pthread_t caller = ::pthread_self();
    const struct {
        unsigned threads;
        std::size_t items;
        bool ends_ok;  // the item returns ok whatever ended its wait: the pass still fails with EINTR, its stop requested
    } cases[] = {{1, 2, false}, {2, 2, false}, {1, 1, true}, {2, 1, true}};
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.threads) + " threads, " + std::to_string(c.items) + " items" +
                                  (c.ends_ok ? ", ending ok" : "");
        Pipe pipe;
        std::atomic<int> waits{0}, on_caller{0};
        std::vector<int> ended_with(c.items, -1);
        Status st;
        // The items wait on the pipe on stand-ins, while the caller sleeps and asks the check between its steps; the
        // check's end interrupts their waits. A stand-in more than a step late finds the call ended (the caller's every
        // check ends it) and its items failed unrun: such a call is made again, up to kAttempts times.
        for (int attempt = 0; attempt < kAttempts && waits.load() == 0; ++attempt) {
            set_signal_check(&signals_that_end_calls);
            st = with_thread_limit(c.threads, [&] {
                return parallel_for_each_waiting(c.items, [&](std::size_t i) -> Status {
                    if (::pthread_equal(::pthread_self(), caller)) ++on_caller;
                    ++waits;
                    ended_with[i] = wait_on_pipe(pipe);
                    return c.ends_ok ? Status() : Status(Error::io_errno(ended_with[i]));
                });
            });
            set_signal_check(nullptr);
        }
        EXPECT_EQ(on_caller.load(), 0) << where;
        // The first item waits; the second waits too, or, where it was not begun before the stop, never runs.
        ASSERT_GE(waits.load(), 1) << where;
        EXPECT_EQ(ended_with[0], EINTR) << where;
        if (c.items > 1) {
            EXPECT_TRUE(ended_with[1] == EINTR || ended_with[1] == -1) << where << ": " << ended_with[1];
        }
        ASSERT_FALSE(st.ok()) << where;
        EXPECT_EQ(st.error().io().os_errno, EINTR) << where;
    }
}

// The call widths the tests below run on, those this machine gives.
std::vector<unsigned> widths_here() {
    std::vector<unsigned> widths;
    for (unsigned width : {1u, 2u, 4u}) {
        if (width <= pass_threads_here()) widths.push_back(width);
    }
    return widths;
}

// The caller sleeps while its items run, its CPU left to the call's other threads: as many threads as the call's width
// take items at once from the start, none of them the caller's. Each item waits until all have begun (for five seconds
// at most), so a call that gives its items one thread fewer leaves the last item to the caller, or never begins it,
// every time. A thread the machine starts more than a step late is taken for one busy elsewhere, and the caller joins
// in: such a call is made again, up to kAttempts times.
TEST(ParallelForEachWaiting, TheCallsWidthRunsItemsWhileTheCallerSleeps) {
    const pthread_t caller = ::pthread_self();
    for (const unsigned width : widths_here()) {
        unsigned on_caller = 0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::atomic<unsigned> begun{0}, ran_on_caller{0};
            const Status st = with_thread_limit(width, [&] {
                return parallel_for_each_waiting(width, [&](std::size_t) -> Status {
                    if (::pthread_equal(::pthread_self(), caller)) ++ran_on_caller;
                    ++begun;
                    for (int i = 0; i < 1000 && begun.load() < width; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return {};
                });
            });
            EXPECT_TRUE(st.ok()) << width;
            EXPECT_EQ(begun.load(), width) << width;
            on_caller = ran_on_caller.load();
            if (on_caller == 0) break;
        }
        EXPECT_EQ(on_caller, 0u) << "width " << width << ": the caller ran an item while stand-ins could";
    }
}

// However long the items take, no more threads than the call's width work for it at once, the caller included:
// a caller that finds items untaken after a step joins only while fewer work (items outlast a step, so a caller that
// joined anyway would make one more). And those threads outlive the call (the stand-ins): forty calls meet only a few
// of them.
TEST(ParallelForEachWaiting, AtMostTheCallsWidthWorksForItOnThreadsThatOutliveIt) {
    for (const unsigned width : widths_here()) {
        std::atomic<unsigned> at_work{0}, most{0};
        const Status st = with_thread_limit(width, [&] {
            return parallel_for_each_waiting(3 * width, [&](std::size_t) {
                const unsigned now = ++at_work;
                unsigned seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(kSignalCheckInterval + std::chrono::milliseconds(20));
                --at_work;
            });
        });
        EXPECT_TRUE(st.ok()) << width;
        // Fewer may overlap on a loaded machine, where a stand-in comes late; never more.
        EXPECT_LE(most.load(), width) << "width " << width;

        std::mutex mutex;
        std::set<std::thread::id> threads;
        for (int call = 0; call < 40; ++call) {
            const Status each = with_thread_limit(width, [&] {
                return parallel_for_each_waiting(2 * width, [&](std::size_t) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    threads.insert(std::this_thread::get_id());
                });
            });
            ASSERT_TRUE(each.ok()) << width;
        }
        EXPECT_LE(threads.size(), 2u * pass_threads_here()) << "width " << width;
    }
}

// The name of the calling thread.
std::string thread_name() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// The CPUs the calling thread may run on, and the first of them alone, to pin a thread to.
struct ThreadCpus {
    cpu_set_t all{};
    int first = -1;
    cpu_set_t first_only{};
};

ThreadCpus thread_cpus() {
    ThreadCpus cpus;
    if (::sched_getaffinity(0, sizeof cpus.all, &cpus.all) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &cpus.all)) cpus.first = cpu;
    }
    if (cpus.first >= 0) CPU_SET(cpus.first, &cpus.first_only);
    return cpus;
}

// Calls made on threads of their own whose items each wait on a pipe until they are let go: each item keeps the thread
// that took it, as a file on a server that stopped answering does. `items` are spread over calls of at most `width`.
class HungCalls {
public:
    HungCalls(std::size_t items, std::size_t width) : items_(items) {
        for (std::size_t left = items; left > 0;) {
            const std::size_t these = std::min(left, width);
            left -= these;
            calls_.emplace_back([this, these] {
                (void)parallel_for_each_waiting(these, [this](std::size_t) {
                    if (thread_name() == "quarn-stand-in") ++on_stand_ins_;
                    ++begun_;
                    (void)wait_on_pipe(pipe_);
                });
            });
        }
    }
    ~HungCalls() {
        let_go();
        for (std::thread& call : calls_) call.join();
    }
    HungCalls(const HungCalls&) = delete;
    HungCalls& operator=(const HungCalls&) = delete;

    // Lets every item go (once).
    void let_go() {
        if (!let_go_.exchange(true))
            for (std::size_t i = 0; i < items_; ++i) (void)!::write(pipe_.write_end.get(), "x", 1);
    }

    // Whether every item has begun, waiting five seconds at most.
    bool all_begun() const {
        for (int i = 0; i < 1000 && begun_.load() < items_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return begun_.load() == items_;
    }

    // Whether every item has begun, each on a stand-in: where one came more than a step late, its call's caller took
    // the item, and that stand-in is idle.
    bool stand_ins_kept() const { return all_begun() && on_stand_ins_.load() == items_; }

private:
    const std::size_t items_;
    Pipe pipe_;
    std::atomic<std::size_t> begun_{0}, on_stand_ins_{0};
    std::atomic<bool> let_go_{false};
    std::vector<std::thread> calls_;
};

// A call beside others that keep stand-ins on files that hang (on a pipe here, on a server that stopped answering
// elsewhere) is lent its own: it has its width of threads, its caller running none of its items. The hung items are one, or
// a whole call's width.
TEST(ParallelForEachWaiting, ACallBesideOthersWhoseFilesHangHasItsWidth) {
    const unsigned width = pass_threads_here();
    if (width < 2) GTEST_SKIP() << "one CPU: a single thread works for a call";
    for (const std::size_t hung_items : {std::size_t{1}, std::size_t{width}}) {
        Pipe pipe;
        std::atomic<std::size_t> begun_hung{0}, ended{0};
        // The items other than the hung ones end at once.
        std::thread hung_call([&] {
            (void)parallel_for_each_waiting(width, [&](std::size_t i) {
                if (i < hung_items) {
                    ++begun_hung;
                    (void)wait_on_pipe(pipe);
                }
                ++ended;
            });
        });
        for (int i = 0; i < 1000 && (begun_hung.load() < hung_items || ended.load() < width - hung_items); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(begun_hung.load(), hung_items);
        EXPECT_EQ(ended.load(), width - hung_items);

        const pthread_t caller = ::pthread_self();
        unsigned on_caller = 0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::atomic<unsigned> begun{0}, ran_on_caller{0};
            const Status st = parallel_for_each_waiting(width, [&](std::size_t) {
                if (::pthread_equal(::pthread_self(), caller)) ++ran_on_caller;
                ++begun;
                for (int i = 0; i < 1000 && begun.load() < width; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(begun.load(), width);
            on_caller = ran_on_caller.load();
            if (on_caller == 0) break;
        }
        for (std::size_t i = 0; i < hung_items; ++i) EXPECT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
        hung_call.join();
        EXPECT_EQ(on_caller, 0u) << hung_items << " hung: the caller ran items while stand-ins could";
    }
}

// A stand-in runs a call's items where the calling thread may run, whichever thread started it: a program's thread
// pinned to one CPU does not pin the stand-ins it starts for the calls of every other thread. And it leaves the signals
// sent to the process to the program's threads, whatever the thread that started it blocks.
TEST(ParallelForEachWaiting, StandInsRunOnTheCallersCPUsAndLeaveTheProcesssSignals) {
    const unsigned width = pass_threads_here();
    if (width < 2) GTEST_SKIP() << "one CPU";
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    const cpu_set_t &all = mine.all, &one = mine.first_only;
    unsigned on_stand_ins = 0;
    // Items that wait until all have begun, as many as the calling thread's width (one on the pinned thread), each
    // noting, where a stand-in runs it, whether it ran on `cpus` with SIGINT blocked.
    const auto call = [&](const cpu_set_t& cpus) {
        std::atomic<unsigned> begun{0}, seen{0}, wrong{0};
        const auto items = static_cast<unsigned>(pass_threads());
        const Status st = parallel_for_each_waiting(items, [&](std::size_t) {
            ++begun;
            for (int i = 0; i < 1000 && begun.load() < items; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            if (std::string(name) != "quarn-stand-in") return;
            ++seen;
            cpu_set_t runs_on;
            sigset_t blocked;
            if (::sched_getaffinity(0, sizeof runs_on, &runs_on) != 0 || !CPU_EQUAL(&runs_on, &cpus) ||
                ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || ::sigismember(&blocked, SIGINT) != 1)
                ++wrong;
        });
        EXPECT_TRUE(st.ok());
        on_stand_ins += seen.load();
        return wrong.load();
    };
    for (int round = 0; round < 3; ++round) {
        unsigned wrong_pinned = 0;
        std::thread pinned([&] {
            sigset_t term;
            ::sigemptyset(&term);
            ::sigaddset(&term, SIGTERM);
            ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
            ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
            wrong_pinned = call(one);
        });
        pinned.join();
        EXPECT_EQ(wrong_pinned, 0u) << "round " << round;
        EXPECT_EQ(call(all), 0u) << "round " << round;
    }
    EXPECT_GT(on_stand_ins, 0u) << "no item ran on a stand-in";
}

// A stand-in that slept is woken on its caller's CPU, its CPUs narrowed to that one while it sleeps: it runs the item
// on all the caller's CPUs again, also where the CPUs it last set for itself were those already (calls from one thread,
// each after a pause long enough for the stand-ins to sleep).
TEST(ParallelForEachWaiting, AStandInWokenOnItsCallersCPURunsOnAllTheCallersCPUs) {
    const unsigned width = pass_threads_here();
    if (width < 2) GTEST_SKIP() << "one CPU";
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    std::atomic<unsigned> seen{0}, wrong{0};
    for (int call = 0; call < 20; ++call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Status st = parallel_for_each_waiting(2, [&](std::size_t) {
            if (thread_name() != "quarn-stand-in") return;
            ++seen;
            cpu_set_t runs_on;
            if (::sched_getaffinity(0, sizeof runs_on, &runs_on) != 0 || !CPU_EQUAL(&runs_on, &mine.all)) ++wrong;
        });
        EXPECT_TRUE(st.ok());
    }
    EXPECT_GT(seen.load(), 0u) << "no item ran on a stand-in";
    EXPECT_EQ(wrong.load(), 0u) << "of " << seen.load() << " items run on stand-ins";
}

// A stand-in narrowed to its caller's CPU and withdrawn before it began (the call's other stand-ins took every item
// first) is left idle on the call's CPUs: left on that one CPU, the next call to lend it would wake it only there.
// Calls of items that end at once, each after a pause long enough for its first stand-in to be narrowed; once a call
// has returned, every stand-in it was lent has ended its loan.
TEST(ParallelForEachWaiting, AStandInWithdrawnBeforeItBeganIsLeftOnTheCallsCPUs) {
    const unsigned width = pass_threads_here();
    if (width < 2) GTEST_SKIP() << "one CPU";
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    std::mutex seen_mutex;
    std::set<pid_t> seen;  // the stand-ins that ran an item of these calls
    unsigned narrowed = 0;
    for (int call = 0; call < 50; ++call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const Status st = parallel_for_each_waiting(width, [&](std::size_t) {
            if (thread_name() != "quarn-stand-in") return;
            const std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(::gettid());
        });
        EXPECT_TRUE(st.ok());
        for (const pid_t tid : seen) {
            cpu_set_t cpus;
            if (::sched_getaffinity(tid, sizeof cpus, &cpus) == 0 && !CPU_EQUAL(&cpus, &mine.all)) ++narrowed;
        }
    }
    EXPECT_EQ(narrowed, 0u) << "idle stand-ins left on fewer CPUs than their call's, counted after each call";
}

// The stand-ins of one call start on CPUs of their own where the call has enough: woken where no CPU is idle, each
// wakes where it last ran, and two that last ran on one CPU would take turns there (the system leaves threads that
// just ran where they are) while another CPU of the call ran neither. Two stand-ins are first made to last run on one
// CPU, by a call whose items each narrow their thread to it while they run (a caller pinned there would have a width
// of one). Where the system moves one back before its item begins (CPUs busy elsewhere), or a stand-in came too late
// to run an item, the calls are made again, up to kAttempts times.
TEST(ParallelForEachWaiting, TheStandInsOfACallStartOnCPUsOfTheirOwn) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one CPU";
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    const cpu_set_t &all = mine.all, &one = mine.first_only;
    // Two items that wait until both have begun, noting the stand-in that runs each and its CPU as it begins.
    struct Begun {
        pid_t thread = 0;
        int cpu = -1;
    };
    const auto two_items = [&](std::array<Begun, 2>& begun, bool on_one) {
        std::atomic<unsigned> started{0};
        const Status st = parallel_for_each_waiting(2, [&](std::size_t i) {
            if (thread_name() == "quarn-stand-in") begun[i] = {::gettid(), ::sched_getcpu()};
            if (on_one) {
                ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
            }
            ++started;
            for (int k = 0; k < 1000 && started.load() < 2; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Given back the CPUs it had, where it stays until it next sleeps: on the one CPU.
            if (on_one) {
                ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
            }
        });
        EXPECT_TRUE(st.ok());
    };
    std::string failure = "no attempt";
    for (int attempt = 0; attempt < kAttempts && !failure.empty(); ++attempt) {
        std::thread caller([&] {
            std::array<Begun, 2> pinned{}, spread{};
            two_items(pinned, true);
            two_items(spread, false);
            const std::set<pid_t> before{pinned[0].thread, pinned[1].thread}, after{spread[0].thread, spread[1].thread};
            if (before.count(0) != 0 || before != after) {
                failure = "the stand-ins that ran on the one CPU were not those lent next";
            } else if (spread[0].cpu == spread[1].cpu) {
                failure = "both began on CPU " + std::to_string(spread[0].cpu);
            } else {
                failure.clear();
            }
        });
        caller.join();
    }
    EXPECT_EQ(failure, "");
}

// Counts the threads computing for a call at once, a thread counted once however deep its work nests.
class ComputingThreads {
public:
    void enter() {
        if (depth_++ > 0) return;
        const unsigned now = ++computing_;
        unsigned seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() {
        if (--depth_ == 0) --computing_;
    }
    unsigned most() const { return most_.load(); }

private:
    static thread_local unsigned depth_;
    std::atomic<unsigned> computing_{0}, most_{0};
};
thread_local unsigned ComputingThreads::depth_ = 0;

// An item's parallel work as the loads do it: pieces of their own, or pieces run under a thread count of their own
// (an Mgzip file's blocks), which may not widen the call either.
enum class NestedWork { Pieces, PiecesUnderALimit };

Status run_nested(NestedWork kind, ComputingThreads& threads, std::size_t pieces) {
    const auto nested = [&] {
        return parallel_for(pieces, 1, [&](std::size_t, std::size_t) {
            threads.enter();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            threads.leave();
        });
    };
    return kind == NestedWork::Pieces ? nested() : with_thread_limit(8, nested);
}

// What the items run in parallel shares the call's width: a thread that works for the call, on an item or on a piece of
// one, counts once, and no more than the width count at once. Threads of the call's that computed on their own would
// each draw the pool's idle workers in.
TEST(ParallelForEachWaiting, NestedParallelWorkSharesTheCallsWidth) {
    for (const NestedWork kind : {NestedWork::Pieces, NestedWork::PiecesUnderALimit}) {
        for (const unsigned width : widths_here()) {
            ComputingThreads threads;
            std::atomic<unsigned> begun{0};
            const Status st = with_thread_limit(width, [&] {
                return parallel_for_each_waiting(width, [&](std::size_t) {
                    threads.enter();
                    ++begun;
                    for (int i = 0; i < 1000 && begun.load() < width; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const Status inner = run_nested(kind, threads, 16 * width);
                    threads.leave();
                    return inner;
                });
            });
            EXPECT_TRUE(st.ok()) << width;
            EXPECT_LE(threads.most(), width) << "width " << width << ", kind " << static_cast<int>(kind);
        }
    }
}

// A caller that runs its items itself, every stand-in kept by calls whose files hang, computes within the call's
// width too, also as the threads that were busy come free while it works (those files let go, the pool's workers done
// with another thread's work): they take their places from it, whether they join the items' parallel work or take
// items.
TEST(ParallelForEachWaiting, ACallerRunningItsItemsSharesTheWidthWithTheirParallelWork) {
    const std::size_t width = pass_threads();
    if (width < 2) GTEST_SKIP() << "one CPU: a single thread works for a call";
    const pthread_t caller = ::pthread_self();
    for (const NestedWork kind : {NestedWork::Pieces, NestedWork::PiecesUnderALimit}) {
        std::optional<HungCalls> hung;
        for (int attempt = 0; attempt < kAttempts && !(hung && hung->stand_ins_kept()); ++attempt) {
            hung.reset();
            hung.emplace(parallel_detail::stand_in_cap(), width);
        }
        ASSERT_TRUE(hung->stand_ins_kept()) << "the hung calls keep every stand-in";
        std::thread other_work([] {
            (void)parallel_for(64, 1, [](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        });
        ComputingThreads threads;
        std::atomic<std::size_t> on_caller{0};
        const Status st = parallel_for_each_waiting(2 * width, [&](std::size_t) {
            if (::pthread_equal(::pthread_self(), caller) && ++on_caller == 2) hung->let_go();
            threads.enter();
            const Status inner = run_nested(kind, threads, 8 * width);
            threads.leave();
            return inner;
        });
        other_work.join();
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(on_caller.load(), 2 * width) << "no stand-in was left, so the caller runs every item";
        EXPECT_LE(threads.most(), width) << "kind " << static_cast<int>(kind);
    }
}

// What a signal check that calls into quarn sees: its own passes' threads, and the threads computing for the call.
struct CallFromTheCheck {
    std::atomic<bool> asked{false}, done{false};
    std::atomic<unsigned> begun{0};  // the outer pass's items begun
    unsigned items = 0;              // the outer pass's
    std::size_t pass_threads_seen = 0;
    ComputingThreads threads;
};
CallFromTheCheck* call_from_the_check = nullptr;

// The first ask, once the outer pass's items have all begun, makes a pass of waiting items of its own, as a Python
// signal handler calling into quarn from the caller's wait does.
bool check_that_calls_into_quarn() {
    CallFromTheCheck& c = *call_from_the_check;
    if (c.asked.exchange(true)) return false;
    for (int i = 0; i < 1000 && c.begun.load() < c.items; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.pass_threads_seen = pass_threads();
    std::atomic<unsigned> begun{0};
    (void)parallel_for_each_waiting(2, [&](std::size_t) {
        c.threads.enter();
        ++begun;
        for (int i = 0; i < 100 && begun.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.threads.leave();
    });
    c.done = true;
    return false;
}

// A caller asleep in a pass of waiting items has put its place back for the items; the signal check it asks between
// its steps runs on it, and a signal handler there may call into quarn. That call computes for the caller's width, in
// the caller's place, retaken for it: with the items' threads in the rest, it has no room of its own, and its threads
// and theirs are no more than the width. A call given the room of a place it had put back would count one thread too
// many, and its own pass of waiting items would put back a place it never had, which could leave the width's count
// wrapped around, with no room for any item for good.
TEST(ParallelForEachWaiting, ACallFromTheCallersSignalCheckComputesInTheCallersPlace) {
    for (const unsigned width : widths_here()) {
        if (width < 2) continue;
        CallFromTheCheck c;
        c.items = width - 1;
        call_from_the_check = &c;
        set_signal_check(&check_that_calls_into_quarn);
        std::size_t after = 0;
        const Status st = with_thread_limit(width, [&] {
            const Status items = parallel_for_each_waiting(c.items, [&](std::size_t) {
                c.threads.enter();
                ++c.begun;
                for (int i = 0; i < 1000 && !c.done.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                c.threads.leave();
            });
            after = pass_threads();
            return items;
        });
        set_signal_check(nullptr);
        call_from_the_check = nullptr;
        EXPECT_TRUE(st.ok()) << width;
        ASSERT_TRUE(c.done.load()) << "width " << width << ": the check was asked";
        EXPECT_EQ(c.pass_threads_seen, 1u) << "width " << width << ": the items' threads and the caller's fill it";
        EXPECT_LE(c.threads.most(), width) << "width " << width;
        EXPECT_EQ(after, width) << "width " << width << ": every place but the caller's free again";
    }
}

TEST(ParallelLimits, OneThreadRunsEverythingOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const int value = with_thread_limit(1, [&] {
        const Status st = parallel_for(256, 1, [&](std::size_t b, std::size_t) {
            uneven_work(b);
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_TRUE(st.ok());
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(threads, std::set<std::thread::id>{caller});
}

TEST(ParallelLimits, NestedPiecesInsidePoolWorkReturnTheirValues) {
    std::atomic<std::size_t> total{0};
    const Status st = parallel_for(8, 1, [&](std::size_t b, std::size_t) {
        std::atomic<std::size_t> sum{0};
        (void)parallel_for(100, 10, [&](std::size_t x, std::size_t y) { sum += y - x; });
        total += sum.load() + b;
    });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(total.load(), 8u * 100u + 28u);
}

// A thread waiting for its own pieces takes no piece of another thread's call meanwhile: that piece might wait for a
// mutex the waiting thread holds (pool work may start under one), or keep it long after its own pieces ended. One
// thread's pieces outlast the other's many short calls, so that it waits while they run.
TEST(ParallelLimits, AThreadWaitingForItsPiecesTakesNoOtherCallsPiece) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one CPU: every piece runs on its caller";
    std::atomic<bool> waiting_call_over{false};
    std::atomic<pthread_t> waiting_thread{};
    std::atomic<std::size_t> taken{0};
    std::thread other([&] {
        while (!waiting_call_over.load()) {
            (void)parallel_for(64, 1, [&](std::size_t, std::size_t) {
                if (::pthread_equal(::pthread_self(), waiting_thread.load())) ++taken;
            });
        }
    });
    std::thread waiting([&] {
        waiting_thread = ::pthread_self();
        for (int call = 0; call < 20; ++call) {
            (void)parallel_for(2 * pass_threads_here(), 1, [](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
        }
        waiting_call_over = true;
    });
    waiting.join();
    other.join();
    EXPECT_EQ(taken.load(), 0u);
}

// A caller that computes its pieces alone (no arena of the pool's free, or the thread refused) keeps no place for
// lanes that will not run: the call's other threads find the room, as a pass made in a piece does.
TEST(ParallelLimits, ACallerComputingAloneKeepsNoPlaceForLanes) {
    const unsigned width = std::min(4u, pass_threads_here());
    std::atomic<std::size_t> seen{0};
    const Status st = with_thread_limit(width, [&] {
        const parallel_detail::PoolEntryScope refused(parallel_detail::PoolEntry::refused);
        return parallel_for(8, 1, [&](std::size_t b, std::size_t) {
            if (b == 0) seen = pass_threads();
        });
    });
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(seen.load(), width);
}

TEST(ParallelLimits, ThreadCpuCountFollowsTheAffinityMask) {
    EXPECT_GE(thread_cpu_count(), 1u);
    // On a thread confined to one processor the count is 1, however many the machine has.
    unsigned confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        // Where narrowing is not permitted there is nothing to check.
        confined = sched_setaffinity(0, sizeof one, &one) == 0 ? thread_cpu_count() : 1u;
    }).join();
    EXPECT_EQ(confined, 1u);
}

// A token of the stages: its index, a value worked out in parallel, and how often this slot has been used.
struct Token {
    std::size_t index = 0;
    std::size_t squared = 0;
    int uses = 0;
};

struct StagesPass {
    std::size_t produced = 0;
    std::vector<std::size_t> consumed;
    std::set<const Token*> slots;
    std::atomic<int> in_work{0};
    std::atomic<int> max_in_work{0};
};

template <class WorkFail, class ConsumeFail>
Status run_stages(StagesPass& pass, std::size_t tokens, std::size_t in_flight, WorkFail work_fail,
                    ConsumeFail consume_fail) {
    return ordered_stages<Token>(
        in_flight,
        [&](Token& token) {
            if (pass.produced == tokens) return false;
            token.index = pass.produced++;
            ++token.uses;
            pass.slots.insert(&token);
            return true;
        },
        [&](Token& token) -> Status {
            const int now = pass.in_work.fetch_add(1) + 1;
            int seen = pass.max_in_work.load();
            while (now > seen && !pass.max_in_work.compare_exchange_weak(seen, now)) {
            }
            uneven_work(token.index);
            token.squared = token.index * token.index;
            pass.in_work.fetch_sub(1);
            return work_fail(token.index);
        },
        [&](Token& token) -> Status {
            EXPECT_EQ(token.squared, token.index * token.index);
            QUARN_TRY_STATUS(consume_fail(token.index));
            pass.consumed.push_back(token.index);
            return {};
        });
}

Status never(std::size_t) { return {}; }

TEST(OrderedStages, ConsumesInProductionOrderWithBoundedTokens) {
    for (unsigned threads : {1u, 8u}) {
        StagesPass pass;
        const Status st = with_thread_limit(threads, [&] { return run_stages(pass, 300, 6, never, never); });
        ASSERT_TRUE(st.ok());
        std::vector<std::size_t> expected(300);
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        EXPECT_EQ(pass.consumed, expected) << threads;
        EXPECT_LE(pass.max_in_work.load(), 6);
        EXPECT_LE(pass.slots.size(), 6u);  // token storage is reused
    }
    StagesPass empty;
    EXPECT_TRUE(run_stages(empty, 0, 4, never, never).ok());
    EXPECT_TRUE(empty.consumed.empty());
}

TEST(OrderedStages, FirstFailureStopsProductionAndIsReturned) {
    const auto fail_at = [](std::size_t at, const char* text) {
        return [=](std::size_t i) -> Status {
            if (i == at || i == at + 3) return Error::invalid_dimensions(text + std::to_string(i));
            return {};
        };
    };
    struct Case {
        const char* name;
        bool in_work;
        const char* detail;
    };
    const Case cases[] = {{"work", true, "work 20"}, {"consume", false, "consume 20"}};
    for (unsigned threads : {1u, 8u}) {
        for (const auto& c : cases) {
            StagesPass pass;
            const Status st = with_thread_limit(threads, [&] {
                return c.in_work ? run_stages(pass, 1000, 4, fail_at(20, "work "), never)
                                 : run_stages(pass, 1000, 4, never, fail_at(20, "consume "));
            });
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().detail(), c.detail) << c.name << " threads " << threads;
            std::vector<std::size_t> expected(20);
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
            EXPECT_EQ(pass.consumed, expected) << c.name;
            // Production stops within the tokens in flight when the failure is met.
            EXPECT_LE(pass.produced, 20u + 4u + 1u) << c.name;
        }
    }
}

TEST(OrderedStages, ExceptionsInAnyStageBecomeErrors) {
    struct Case {
        const char* name;
        int stage;  // 0 produce, 1 work, 2 consume
    };
    const Case cases[] = {{"produce", 0}, {"work", 1}, {"consume", 2}};
    for (const auto& c : cases) {
        std::vector<std::size_t> consumed;
        std::size_t produced = 0;
        const Status st = with_thread_limit(4, [&] {
            return ordered_stages<Token>(
                3,
                [&](Token& token) {
                    if (c.stage == 0 && produced == 5) throw std::runtime_error("stage threw");
                    token.index = produced++;
                    return produced <= 50;
                },
                [&](Token& token) {
                    if (c.stage == 1 && token.index == 5) throw std::runtime_error("stage threw");
                },
                [&](Token& token) {
                    if (c.stage == 2 && token.index == 5) throw std::runtime_error("stage threw");
                    consumed.push_back(token.index);
                });
        });
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().kind(), ErrorKind::Io) << c.name;
        EXPECT_EQ(st.error().detail(), "stage threw") << c.name;
        EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << c.name;
    }
}

// Waits until `flag` is set, for at most five seconds: long enough for any thread to get there, short enough that a
// broken hand-off fails the test rather than hanging it.
bool wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load();
}

// A write to a server that stopped answering, on a stand-in (a helper of the call), while the caller waits for it:
// signals that end the call must reach that write. The stages keep each thread until another has a token, so that a
// helper consumes while the caller works or waits.
TEST(OrderedStages, SignalsThatEndTheCallInterruptAConsumeWaitingOnAHelper) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one thread here: the caller runs every stage itself";
    Pipe pipe;
    const pthread_t caller = ::pthread_self();
    const auto on_caller = [&] { return ::pthread_equal(::pthread_self(), caller) != 0; };
    std::atomic<bool> helper_has_token{false}, caller_works{false}, helper_consumes{false};
    std::atomic<int> helper_ended_with{-1};
    std::size_t next = 0;
    // Lets the helper's wait go should the stop never come, so that the test fails instead of hanging.
    std::thread unblocker([&] {
        if (!wait_for(helper_consumes)) return;
        for (int i = 0; i < 2000 && helper_ended_with.load() == -1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (helper_ended_with.load() == -1) (void)!::write(pipe.write_end.get(), "x", 1);
    });
    set_signal_check(&signals_that_end_calls);
    const Status st = with_thread_limit(2, [&] {
        return ordered_stages<Token>(
            3,
            [&](Token& token) {
                if (next == 3) return false;
                token.index = next++;
                if (!on_caller()) helper_has_token = true;
                return true;
            },
            [&](Token& token) {
                if (on_caller() && token.index > 0) {
                    caller_works = true;
                    wait_for(helper_consumes);
                } else if (!on_caller()) {
                    wait_for(caller_works);
                }
            },
            [&](Token& token) -> Status {
                if (on_caller()) {
                    if (token.index == 0) wait_for(helper_has_token);
                    return {};
                }
                helper_consumes = true;
                helper_ended_with = wait_on_pipe(pipe);
                return Error::io_errno(helper_ended_with.load());
            });
    });
    set_signal_check(nullptr);
    unblocker.join();
    ASSERT_TRUE(helper_consumes.load()) << "no helper consumed a token";
    EXPECT_EQ(helper_ended_with.load(), EINTR);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().io().os_errno, EINTR);
}

// Signals that end the call after production has ended still leave tokens unconsumed: the call must fail, or a save
// would take a file without its tail for a whole one. Production ends at once (there is room for every token), and
// no consume on a stand-in ends before the stop the caller's first check requests, however late any thread is: the
// caller, with nothing to do, waits, and its first check ends the call.
TEST(OrderedStages, AStopThatLeavesATokenUnconsumedFailsTheCall) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one thread here: the caller runs every stage itself";
    const pthread_t caller = ::pthread_self();
    std::size_t next = 0;
    std::vector<std::size_t> consumed;
    set_signal_check(&signals_that_end_calls);
    const Status st = ordered_stages<Token>(
        9,  // room for the produce that ends production while no token is consumed
        [&](Token& token) {
            if (next == 8) return false;
            token.index = next++;
            return true;
        },
        [](Token&) {},
        [&](Token& token) {
            if (!::pthread_equal(::pthread_self(), caller)) {
                const StopSource* stop = current_stop_source();
                for (int i = 0; i < 1000 && !stop->stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            consumed.push_back(token.index);
        });
    set_signal_check(nullptr);
    ASSERT_LT(consumed.size(), 8u) << "the stop came after every token was consumed";
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().io().os_errno, EINTR);
}

// A consume that waits on the system (a write to a server that stopped answering) keeps its own thread alone, a
// stand-in (or the caller, where none may be had), never a pool worker: another thread's pool work runs meanwhile and
// is not caught waiting for the hung call.
TEST(OrderedStages, AConsumeThatHangsKeepsNoPoolThread) {
    Pipe pipe;
    std::atomic<bool> consuming{false};
    std::string hung_on;
    bool hung_on_saver = false;
    std::size_t next = 0;
    std::thread saver([&] {
        const pthread_t saver_thread = ::pthread_self();
        (void)ordered_stages<Token>(
            64,
            [&](Token& token) {
                if (next == 64) return false;
                token.index = next++;
                return true;
            },
            [](Token&) {},
            [&](Token& token) -> Status {
                if (token.index == 0) {
                    hung_on = thread_name();
                    hung_on_saver = ::pthread_equal(::pthread_self(), saver_thread) != 0;
                    consuming = true;
                    wait_on_pipe(pipe);
                }
                return {};
            });
    });
    ASSERT_TRUE(wait_for(consuming));
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int round = 0; round < 20; ++round) (void)parallel_for(1000, 1, [](std::size_t, std::size_t) {});
        done = true;
    });
    const bool finished = wait_for(done);
    (void)!::write(pipe.write_end.get(), "x", 1);
    other.join();
    saver.join();
    EXPECT_TRUE(finished) << "another thread's pool work waited for the hung call";
    EXPECT_TRUE(hung_on == "quarn-stand-in" || hung_on_saver) << "a pool worker waits in the hung call: " << hung_on;
}

// The caller of a save leaves its writes to a stand-in lent at once, woken directly: not to a pool worker, which on
// CPUs that other processes keep busy came seconds late, the caller writing itself after a step meanwhile. A stand-in
// more than a step late lets the caller write too, by design: such a call is made again, up to kAttempts times.
TEST(OrderedStages, TheCallerLeavesItsConsumesToStandIns) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one thread here: the caller runs every stage itself";
    std::size_t elsewhere = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::size_t next = 0;
        elsewhere = 0;
        const Status st = ordered_stages<Token>(
            4,
            [&](Token& token) {
                if (next == 32) return false;
                token.index = next++;
                return true;
            },
            [](Token& token) { uneven_work(token.index); },
            [&](Token&) {
                if (thread_name() != "quarn-stand-in") ++elsewhere;  // one thread at a time consumes
            });
        ASSERT_TRUE(st.ok());
        if (elsewhere == 0) break;
    }
    EXPECT_EQ(elsewhere, 0u) << "tokens consumed by other threads than stand-ins";
}

// A stand-in lent by a thread that goes on computing for the call (a save's caller compressing) starts on another of
// the call's CPUs where it was woken on the caller's while the caller computes: there the two would take turns on one
// CPU, which the system, with no CPU idle, keeps doing while another CPU of the call runs neither. The stand-in is
// first made to last run on the CPU the caller is then pinned to, so that it wakes there. Where the system moves it
// back before its first stage (CPUs busy elsewhere), the call is made again, up to kAttempts times.
TEST(OrderedStages, AStandInLentByAComputingCallerStartsOffItsCPU) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one CPU";
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    const cpu_set_t &all = mine.all, &one = mine.first_only;
    std::string failure = "no attempt";
    for (int attempt = 0; attempt < kAttempts && !failure.empty(); ++attempt) {
        std::thread caller([&] {
            // A waiting call of a thread pinned to one CPU leaves the stand-in that ran its item there, next to be
            // lent.
            ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
            pid_t last_on_cpu = 0;
            ASSERT_TRUE(parallel_for_each_waiting(1, [&](std::size_t) {
                            if (thread_name() == "quarn-stand-in") last_on_cpu = ::gettid();
                        }).ok());
            ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
            std::mutex mutex;
            pid_t helper = 0;
            int helper_cpu = -1;
            std::atomic<bool> helper_begun{false};
            const auto note_helper = [&] {
                if (thread_name() != "quarn-stand-in") return;
                const std::lock_guard<std::mutex> lock(mutex);
                if (helper == 0) {
                    helper = ::gettid();
                    helper_cpu = ::sched_getcpu();
                    helper_begun = true;
                }
            };
            std::size_t next = 0;
            const Status st = ordered_stages<Token>(
                2,
                [&](Token& token) {
                    note_helper();
                    // Pinned now, after the call took its CPUs and before it lends its first stand-in.
                    if (next == 0 && thread_name() != "quarn-stand-in") {
                        EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
                    }
                    if (next == 16) return false;
                    token.index = next++;
                    return true;
                },
                [&](Token& token) {
                    note_helper();
                    // The caller computes on its first token until the stand-in has begun (5 s at most): a caller
                    // that waits gives its CPU up, and the stand-in may take it.
                    if (token.index == 0 && thread_name() != "quarn-stand-in") {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                        while (!helper_begun.load() && std::chrono::steady_clock::now() < until) uneven_work(1);
                    }
                    uneven_work(token.index);
                },
                [&](Token&) { note_helper(); });
            ASSERT_TRUE(st.ok());
            if (last_on_cpu == 0 || helper != last_on_cpu) {
                failure = "the stand-in that ran on the CPU was not the one lent";
            } else if (helper_cpu == mine.first) {
                failure = "the stand-in began on its caller's CPU";
            } else {
                failure.clear();
            }
        });
        caller.join();
    }
    EXPECT_EQ(failure, "");
}

// Where a stop may land in an ordered_stages call, and what the call must then say: it fails with EINTR wherever the
// stop lands, for a call that returns success is taken for whole (a save commits). The stop is the outer one the call
// works for, requested from inside a stage at one moment of the pass.
TEST(OrderedStages, ACallWhoseStopWasRequestedFailsWhereverTheStopLands) {
    constexpr std::size_t kTokens = 12;
    enum class Stage { Produce, Work, Consume, Never };
    struct Case {
        const char* name;
        Stage stage;
        std::size_t token;  // the token whose stage requests the stop (kTokens: the produce that ends production)
    };
    const Case cases[] = {
        {"before production ends", Stage::Produce, 3},
        {"as production ends, tokens in work", Stage::Produce, kTokens},
        {"in the last token's work, earlier ones waiting to be consumed", Stage::Work, kTokens - 1},
        {"in the first consume, the others waiting", Stage::Consume, 0},
        {"after the last consume, before the call returns", Stage::Consume, kTokens - 1},
        {"never", Stage::Never, 0},
    };
    for (unsigned threads : {1u, 2u, 4u}) {
        for (const Case& c : cases) {
            StopSource outer;
            std::size_t next = 0;
            std::vector<std::size_t> consumed;
            const auto stop_at = [&](Stage stage, std::size_t token) {
                if (stage == c.stage && token == c.token) outer.request_stop();
            };
            const Status st = with_thread_limit(threads, [&] {
                StopScope scope(outer);
                return ordered_stages<Token>(
                    4,
                    [&](Token& token) {
                        stop_at(Stage::Produce, next);
                        if (next == kTokens) return false;
                        token.index = next++;
                        return true;
                    },
                    [&](Token& token) {
                        uneven_work(token.index);
                        stop_at(Stage::Work, token.index);
                    },
                    [&](Token& token) {
                        consumed.push_back(token.index);
                        stop_at(Stage::Consume, token.index);
                    });
            });
            const std::string where = std::string(c.name) + ", " + std::to_string(threads) + " threads";
            for (std::size_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], i) << where;
            if (c.stage == Stage::Never) {
                ASSERT_TRUE(st.ok()) << where;
                EXPECT_EQ(consumed.size(), kTokens) << where;
                continue;
            }
            ASSERT_FALSE(st.ok()) << where << ": " << consumed.size() << " of " << kTokens << " tokens consumed";
            EXPECT_EQ(st.error().io().os_errno, EINTR) << where;
        }
    }
}

// The signal check of the test below: says the call of `caller` ended once the test set `ended`, and notes that
// thread's asks, among them the first one after its work on the first token ended. The calls that keep stand-ins busy
// ask too, on threads of their own, and go on.
struct CheckAfterWork {
    std::mutex mutex;
    pthread_t caller{};
    int asks = 0;
    bool ended = false;
    std::optional<std::chrono::steady_clock::time_point> work_ended_at;
    int first_ask_after_work = 0;  // 0: none yet
    std::chrono::steady_clock::time_point first_ask_after_work_at{};

    void reset() {
        const std::lock_guard<std::mutex> lock(mutex);
        asks = first_ask_after_work = 0;
        ended = false;
        work_ended_at.reset();
    }
    bool ended_now() {
        const std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
};
CheckAfterWork check_after_work;

bool signals_that_end_calls_once_set() {
    CheckAfterWork& check = check_after_work;
    const std::lock_guard<std::mutex> lock(check.mutex);
    if (::pthread_equal(::pthread_self(), check.caller) == 0) return false;
    ++check.asks;
    if (check.work_ended_at && check.first_ask_after_work == 0) {
        check.first_ask_after_work = check.asks;
        check.first_ask_after_work_at = std::chrono::steady_clock::now();
    }
    return check.ended;
}

// Whether the thread `tid` of this process comes to sleep in a wait (state S in /proc) within five seconds.
bool comes_to_sleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 50000; ++i) {
        if (std::FILE* file = std::fopen(path.c_str(), "r")) {
            char stat[512] = {};
            const std::size_t n = std::fread(stat, 1, sizeof stat - 1, file);
            std::fclose(file);
            const char* name_end = n > 0 ? std::strrchr(stat, ')') : nullptr;
            if (name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// Keeps a stand-in busy with an item that waits on `pipe`, calling again until a stand-in, not the calling thread, takes
// the item (none may be idle yet), or until `give_up`.
void keep_a_stand_in(const Pipe& pipe, std::atomic<bool>& kept, const std::atomic<bool>& give_up) {
    while (!kept.load() && !give_up.load()) {
        (void)parallel_for_each_waiting(1, [&](std::size_t) {
            if (thread_name() != "quarn-stand-in") return;
            kept = true;
            (void)wait_on_pipe(pipe);
        });
        if (!kept.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A caller that asked the signal check, found nothing to do and waits is woken before its step ends by a helper that
// could have no other stand-in lent (every one in use), which makes the caller consume too: a signal that came during
// the wait interrupted nothing, so the caller asks again before it consumes, or it begins a write that may wait for
// good. Each round reaches that moment in a pass of three threads and three tokens: the caller works on the first
// token until one helper waits in the last produce and the test has taken the call's last free place, so that the
// helper lent for the first token's consume finds no place and leaves; the first ask after that work, at the step's
// end, lets the call go on; the test then keeps the two stand-ins left busy, and once the caller sleeps, the signal comes
// and the last produce ends. Where the caller asked again first, or the ask came a step after the work (the token may
// then have waited a step, and the caller consume right after that ask), the round sets no signal. The stand-ins and
// the place are the test's to take (every other stand-in is kept busy by hung calls, every place of a width of three). A
// pass of two threads has one helper at most, which lends none, so there the moment never comes.
TEST(OrderedStages, ACallerWokenBeforeItsStepEndsAsksTheCheckAgainBeforeItConsumes) {
    if (pass_threads_here() < 3) GTEST_SKIP() << "fewer than three threads: a pass has one helper at most";
    const std::size_t width = pass_threads();
    std::optional<HungCalls> hung;  // every stand-in but three
    for (int attempt = 0; attempt < kAttempts && !(hung && hung->stand_ins_kept()); ++attempt) {
        hung.reset();
        hung.emplace(parallel_detail::stand_in_cap() - 3, width);
    }
    ASSERT_TRUE(hung->stand_ins_kept()) << "the hung calls keep every stand-in but three";
    const pthread_t caller = ::pthread_self();
    const pid_t caller_tid = ::gettid();
    const auto on_caller = [&] { return ::pthread_equal(::pthread_self(), caller) != 0; };
    {
        const std::lock_guard<std::mutex> lock(check_after_work.mutex);
        check_after_work.caller = caller;
    }
    set_signal_check(&signals_that_end_calls_once_set);
    int signalled = 0;
    std::atomic<bool> began_after_end{false};
    for (int round = 0; round < kAttempts && !began_after_end.load(); ++round) {
        check_after_work.reset();
        std::atomic<bool> producing_last{false}, let_produce{false}, place_taken{false}, let_place_go{false},
            give_up{false};
        std::atomic<bool> kept[2] = {false, false};
        Pipe keeping;
        std::vector<std::thread> keepers;
        const parallel_detail::OpenedWidth opened;
        parallel_detail::CallWidth width_of_three = opened.inside(3, 1);
        const parallel_detail::ComputingFor computing(&width_of_three);
        // Takes the place of the call's width left once a helper waits in the last produce (the other helper gone).
        std::thread taker([&] {
            if (!wait_for(producing_last)) return;
            for (int i = 0; i < 50000 && !give_up.load(); ++i) {
                const parallel_detail::OccupiedPlace place(width_of_three);
                if (place) {
                    place_taken = true;
                    while (!let_place_go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        // Whether `flag` is set within five seconds, looked at more often than wait_for does: a step is short.
        const auto soon = [](const std::atomic<bool>& flag) {
            for (int i = 0; i < 50000 && !flag.load(); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            return flag.load();
        };
        std::thread signaller([&] {
            CheckAfterWork& check = check_after_work;
            std::optional<std::chrono::steady_clock::time_point> worked, asked;
            for (int i = 0; i < 50000 && !asked; ++i) {
                {
                    const std::lock_guard<std::mutex> lock(check.mutex);
                    worked = check.work_ended_at;
                    if (check.first_ask_after_work != 0) asked = check.first_ask_after_work_at;
                }
                if (!asked) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (asked && *asked - *worked < kSignalCheckInterval) {
                for (std::atomic<bool>& one : kept)
                    keepers.emplace_back(keep_a_stand_in, std::cref(keeping), std::ref(one), std::cref(give_up));
                if (soon(kept[0]) && soon(kept[1]) && comes_to_sleep(caller_tid)) {
                    const std::lock_guard<std::mutex> lock(check.mutex);
                    if (check.asks == check.first_ask_after_work) check.ended = true;
                }
            }
            let_produce = true;
        });
        std::size_t next = 0;
        (void)ordered_stages<Token>(
            3,
            [&](Token& token) {
                if (next == 3) return false;
                token.index = next++;
                if (token.index == 2) {
                    producing_last = true;
                    while (!let_produce.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return true;
            },
            [&](Token& token) {
                if (token.index == 0 && on_caller()) {
                    for (int i = 0; i < 1000 && !(producing_last.load() && place_taken.load()); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // Past the step's end, so that the ask comes as soon as the work ends.
                    std::this_thread::sleep_for(kSignalCheckInterval);
                    const std::lock_guard<std::mutex> lock(check_after_work.mutex);
                    check_after_work.work_ended_at = std::chrono::steady_clock::now();
                } else if (token.index == 2 && check_after_work.ended_now()) {
                    // The helper that produced it waits until the caller has consumed or the call is stopped, so
                    // that it does not take the first token's consume itself meanwhile.
                    const StopSource* stop = current_stop_source();
                    for (int i = 0; i < 1000 && !began_after_end.load() && !stop->stop_requested(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            },
            [&](Token&) {
                if (on_caller() && check_after_work.ended_now()) began_after_end = true;
            });
        signaller.join();
        give_up = true;
        (void)!::write(keeping.write_end.get(), "xx", 2);
        for (std::thread& keeper : keepers) keeper.join();
        let_place_go = true;
        taker.join();
        if (check_after_work.ended_now()) ++signalled;
    }
    set_signal_check(nullptr);
    EXPECT_FALSE(began_after_end.load()) << "the caller began a consume after the signal came, without asking again ("
                                         << signalled << " rounds signalled)";
    RecordProperty("rounds_signalled", signalled);  // where none was, the test saw nothing
}

// Ends every call from the `checks_end_from`-th ask on the thread `checks_thread`, and counts those asks; asks on
// other threads (the callers of calls kept hanging beside) end nothing.
std::atomic<int> checks_asked{0};
int checks_end_from = 1;
pthread_t checks_thread{};
bool signals_that_end_calls_counted() {
    return ::pthread_equal(::pthread_self(), checks_thread) && ++checks_asked >= checks_end_from;
}

// A signal that came while a call began (or while its caller computed) interrupted no wait: the caller must see it
// before it begins a wait of its own, or it waits for good. Whatever the call's width, neither call begins a wait on
// the calling thread once the check says the call ended; a helper's wait is interrupted. The signal comes before the
// first check, or after it, while the caller of the ordered stages consumed a token and made the next (at once, within
// a step of that check): the consume of that next token waits. Where every stand-in is kept by calls whose files hang,
// the caller of the waiting items runs them all, each right after a check: the signal comes while it ran the first,
// and the second waits.
TEST(ParallelCallers, ACallerBeginsNoWaitOnceSignalsEndedTheCall) {
    const pthread_t caller = ::pthread_self();
    checks_thread = caller;
    const struct {
        int checks_end_from;
        std::size_t first_waiting;  // item (where the caller runs them all) or token: it and those after it wait
        bool stand_ins_kept;        // every stand-in is kept by calls whose files hang, so none is lent
        const char* name;
    } cases[] = {
        {1, 0, false, "signals before the first check"},
        {2, 1, false, "signals after the first check, while the caller made the next token"},
        {2, 1, true, "signals after the first check, while the caller ran an item or made the next token"},
    };
    for (const auto& c : cases) {
        std::optional<HungCalls> hung;
        if (c.stand_ins_kept) {
            for (int attempt = 0; attempt < kAttempts && !(hung && hung->stand_ins_kept()); ++attempt) {
                hung.reset();
                hung.emplace(parallel_detail::stand_in_cap(), pass_threads_here());
            }
            ASSERT_TRUE(hung->stand_ins_kept()) << "the hung calls keep every stand-in";
        }
        for (unsigned threads : {1u, 2u, 4u}) {
            Pipe pipe;
            std::atomic<bool> caller_waited{false}, done{false};
            // Lets a wait that no stop ends go, so that the test fails instead of hanging.
            std::thread unblocker([&] {
                for (int i = 0; i < 2000 && !done.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!done.load()) (void)!::write(pipe.write_end.get(), "xxxxxxxx", 8);
            });
            const auto wait_here = [&](std::size_t i) -> Status {
                if (i < c.first_waiting) return {};
                if (::pthread_equal(::pthread_self(), caller)) caller_waited = true;
                const int err = wait_on_pipe(pipe);
                return err == 0 ? Status() : Status(Error::io_errno(err));
            };
            checks_end_from = c.checks_end_from;
            set_signal_check(&signals_that_end_calls_counted);
            // A caller whose check let the call go on may take an item after it, where a stand-in runs the first, and
            // wait: items only where the first check ends the call or the caller runs them all.
            std::optional<Status> each;
            if (c.checks_end_from == 1 || c.stand_ins_kept) {
                checks_asked = 0;
                each = with_thread_limit(threads, [&] {
                    return parallel_for_each_waiting(4, [&](std::size_t i) { return wait_here(i); });
                });
            }
            checks_asked = 0;
            std::size_t next = 0;
            const Status ordered = with_thread_limit(threads, [&] {
                return ordered_stages<Token>(
                    2,
                    [&](Token& token) {
                        if (next == 2) return false;
                        token.index = next++;
                        return true;
                    },
                    [](Token&) {},
                    [&](Token& token) { return wait_here(token.index); });
            });
            set_signal_check(nullptr);
            done = true;
            unblocker.join();
            EXPECT_FALSE(caller_waited.load()) << c.name << ", " << threads
                                               << " threads: the caller began a wait after the call ended";
            EXPECT_GE(checks_asked.load(), c.checks_end_from) << c.name << ", " << threads << " threads";
            for (const Status* st : {each ? &*each : static_cast<const Status*>(nullptr), &ordered}) {
                if (st == nullptr) continue;
                ASSERT_FALSE(st->ok()) << c.name << ", " << threads << " threads";
                EXPECT_EQ(st->error().io().os_errno, EINTR) << c.name << ", " << threads << " threads";
            }
        }
    }
}

// The process's resident memory in KiB, 0 where /proc does not say.
std::size_t resident_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// The threads the process has.
std::size_t process_threads() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// Calls made over and over, from one thread or from many, leave nothing behind: memory stays flat, and no thread is
// made per call. A pool that made an arena per call (a waiting call, a thread limit) kept them all: the process grew
// by kilobytes a call, and its workers searched them all, each call slower than the last (the rate over a million
// calls is the benchmark's, bench_load_multi.py --part steady).
TEST(ParallelCallers, ManyCallsLeaveNothingBehind) {
    enum class Kind { WaitingItem, OrderedStages, PiecesUnderALimit };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"a waiting call of one item", Kind::WaitingItem},
        {"ordered stages of four tokens", Kind::OrderedStages},
        {"pieces under a thread limit", Kind::PiecesUnderALimit},
    };
    const auto one_call = [](Kind kind) {
        switch (kind) {
            case Kind::WaitingItem:
                return parallel_for_each_waiting(1, [](std::size_t i) { uneven_work(i); });
            case Kind::OrderedStages: {
                std::size_t next = 0;
                return ordered_stages<Token>(
                    2,
                    [&](Token& token) {
                        token.index = next++;
                        return token.index < 4;
                    },
                    [](Token&) {}, [](Token&) {});
            }
            case Kind::PiecesUnderALimit:
                return with_thread_limit(2, [] { return parallel_for(4, 1, [](std::size_t, std::size_t) {}); });
        }
        return Status();
    };
    constexpr std::size_t kSlices = 10, kCallsPerSlice = 1000;
    for (const unsigned threads : {1u, 8u}) {
        for (const Case& c : cases) {
            const std::string where = std::string(c.name) + ", " + std::to_string(threads) + " threads";
            [[maybe_unused]] std::size_t kib_after_first = 0;  // unread under the sanitizers
            std::size_t threads_after_first = 0;
            for (std::size_t slice = 0; slice < kSlices; ++slice) {
                std::atomic<bool> failed{false};
                std::vector<std::thread> callers;
                for (unsigned t = 0; t < threads; ++t) {
                    callers.emplace_back([&] {
                        for (std::size_t i = 0; i < kCallsPerSlice / threads; ++i)
                            if (!one_call(c.kind).ok()) failed = true;
                    });
                }
                for (std::thread& caller : callers) caller.join();
                ASSERT_FALSE(failed.load()) << where;
                if (slice == 0) {
                    kib_after_first = resident_kib();
                    threads_after_first = process_threads();
                }
            }
            // The stand-ins the later slices started, beyond those of the first, are bounded by their limit.
            EXPECT_LE(process_threads(), threads_after_first + parallel_detail::stand_in_cap()) << where;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their own bookkeeping grows as it likes
            EXPECT_LE(resident_kib(), kib_after_first + 8 * 1024) << where << ": resident KiB after the first slice "
                                                                   << kib_after_first;
#endif
        }
    }
}

// Threads of the test's own that keep `cpus` CPUs busy while it lives, as other processes keep a training machine's.
class BusyLoops {
public:
    explicit BusyLoops(unsigned cpus) {
        for (unsigned i = 0; i < cpus; ++i)
            loops_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (std::thread& loop : loops_) loop.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// Threads that each make one call and end leave nothing behind either, also on CPUs that other work keeps busy. oneTBB
// gives a thread that spawns tasks outside any arena an arena of its own, kept after the thread ends until the pool's
// workers that joined it leave it, and on busy CPUs they leave late: the process grew by kilobytes a thread, and the
// workers searched every arena left. The calls are those of a load: pieces, and a waiting call (whose items run on
// stand-ins) followed by pieces on its caller.
TEST(ParallelCallers, ThreadsThatComeAndGoLeaveNothingBehind) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one CPU: no call runs on more than its caller";
    struct Case {
        const char* name;
        Status (*call)();
    };
    static const auto pieces = [] { return parallel_for(64, 1, [](std::size_t, std::size_t) {}); };
    const Case cases[] = {
        {"pieces", [] { return pieces(); }},
        {"a waiting call, then pieces", []() -> Status {
             QUARN_TRY_STATUS(parallel_for_each_waiting(2, [](std::size_t) { return pieces(); }));
             return pieces();
         }},
    };
    const BusyLoops busy(pass_threads_here());
    for (const Case& c : cases) {
        const auto threads_making_one_call = [&](std::size_t count) {
            std::atomic<bool> failed{false};
            for (std::size_t i = 0; i < count; ++i) {
                std::thread([&] {
                    if (!c.call().ok()) failed = true;
                }).join();
            }
            return !failed.load();
        };
        ASSERT_TRUE(threads_making_one_call(300)) << c.name;  // the stand-ins and the pool's threads started
        [[maybe_unused]] const std::size_t kib_before = resident_kib();  // unread under the sanitizers
        const std::size_t threads_before = process_threads();
        ASSERT_TRUE(threads_making_one_call(2000)) << c.name;
        EXPECT_LE(process_threads(), threads_before + parallel_detail::stand_in_cap()) << c.name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their own bookkeeping grows as it likes
        EXPECT_LE(resident_kib(), kib_before + 4 * 1024) << c.name << ": resident KiB before " << kib_before;
#endif
    }
}

// A call's width is the CPUs its caller may run on, as a thread limit's is: a thread narrowed to fewer CPUs than the
// pool has no more threads than those CPUs computing for its call at once, whether the call waits on items (whose own
// pieces share its width), runs ordered stages or runs pieces. Every piece of work waits a little for one more to have
// begun than the width allows, so that a call given more threads runs them at once.
TEST(ParallelCallers, ACallsWidthIsItsCallersCPUs) {
    const ThreadCpus mine = thread_cpus();
    ASSERT_GE(mine.first, 0);
    if (pass_threads_here() < 2) GTEST_SKIP() << "one CPU: the pool is no wider than any caller";
    std::vector<unsigned> narrowed{1};
    if (pass_threads_here() >= 4) narrowed.push_back(pass_threads_here() / 2);
    enum class Kind { WaitingItems, OrderedStages, Pieces, PiecesInPieces };
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::WaitingItems, "waiting items with pieces of their own"},
        {Kind::OrderedStages, "ordered stages"},
        {Kind::Pieces, "pieces"},
        {Kind::PiecesInPieces, "pieces with pieces of their own"},
    };
    for (const unsigned cpus : narrowed) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(cpus); ++cpu) {
            if (CPU_ISSET(cpu, &mine.all)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        for (const auto& [kind, name] : kinds) {
            ComputingThreads threads;
            std::atomic<unsigned> begun{0};
            const auto work = [&] {
                threads.enter();
                ++begun;
                for (int i = 0; i < 10 && begun.load() <= cpus; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                threads.leave();
            };
            Status st;
            std::thread caller([&] {
                ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
                switch (kind) {
                    case Kind::WaitingItems:
                        st = parallel_for_each_waiting(4 * cpus, [&](std::size_t) {
                            work();
                            return parallel_for(4 * cpus, 1, [&](std::size_t, std::size_t) { work(); });
                        });
                        break;
                    case Kind::OrderedStages: {
                        std::size_t next = 0;
                        st = ordered_stages<Token>(
                            4 * cpus,
                            [&](Token& token) {
                                token.index = next++;
                                return token.index < 8 * cpus;
                            },
                            [&](Token&) { work(); }, [&](Token&) { work(); });
                        break;
                    }
                    case Kind::Pieces:
                        st = parallel_for(8 * cpus, 1, [&](std::size_t, std::size_t) { work(); });
                        break;
                    case Kind::PiecesInPieces:
                        st = parallel_for(4 * cpus, 1, [&](std::size_t, std::size_t) {
                            work();
                            return parallel_for(4 * cpus, 1, [&](std::size_t, std::size_t) { work(); });
                        });
                        break;
                }
            });
            caller.join();
            EXPECT_TRUE(st.ok()) << name;
            EXPECT_LE(threads.most(), cpus) << name << ", a caller narrowed to " << cpus << " CPUs";
        }
    }
}

// Calls of parallel_for made in the group of a loop of oneTBB's, checked as they return: one that says ok ran every
// piece once, and none ran a piece twice.
class CheckedCalls {
public:
    // A round of calls in the group of `loop`, which the first piece of the call begun `cancelling`-th (from 0) cancels
    // while that call's other pieces wait for it, whichever threads took them; none does where no such call begins.
    void new_round(tbb::task_group_context& loop, std::size_t cancelling) {
        loop_ = &loop;
        cancelling_ = cancelling;
        begun_ = 0;
    }

    // parallel_for(pieces, 1, ...), piece(i) run for piece i.
    template <class Piece>
    Status call(std::size_t pieces, const Piece& piece) {
        const std::size_t index = begun_.fetch_add(1);
        const bool cancelled_before = loop_->is_group_execution_cancelled();
        std::vector<std::atomic<int>> runs(pieces);
        const Status st = parallel_for(pieces, 1, [&](std::size_t i, std::size_t) {
            ++runs[i];
            if (index == cancelling_) {
                if (i == 0) {
                    loop_->cancel_group_execution();
                } else {
                    while (!loop_->is_group_execution_cancelled()) std::this_thread::yield();
                }
            }
            return piece(i);
        });
        std::size_t unrun = 0, twice = 0;
        for (const std::atomic<int>& run : runs) {
            unrun += run.load() == 0;
            twice += run.load() > 1;
        }
        if (cancelled_before) {
            ++begun_cancelled_;
        } else if (loop_->is_group_execution_cancelled()) {
            ++cancelled_during_;
        }
        if ((st.ok() && unrun > 0) || twice > 0) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (wrong_++ == 0)
                first_wrong_ = "a call of " + std::to_string(pieces) + " pieces said " + (st.ok() ? "ok" : "failed") +
                               " with " + std::to_string(unrun) + " unrun and " + std::to_string(twice) +
                               " run twice";
        }
        return st;
    }

    // The calls begun in a cancelled group, and those cancelled while they ran.
    std::size_t begun_cancelled() const { return begun_cancelled_.load(); }
    std::size_t cancelled_during() const { return cancelled_during_.load(); }
    // The calls that said ok with pieces unrun, or ran a piece twice, and the first of them.
    std::size_t wrong() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return wrong_;
    }
    std::string first_wrong() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return first_wrong_;
    }

private:
    tbb::task_group_context* loop_ = nullptr;
    std::size_t cancelling_ = 0;
    std::atomic<std::size_t> begun_{0}, begun_cancelled_{0}, cancelled_during_{0};
    std::mutex mutex_;
    std::size_t wrong_ = 0;
    std::string first_wrong_;
};

// A call of parallel_for made inside a loop of oneTBB's own (a program's that calls quarn from its iterations) whose
// group is cancelled: oneTBB skips the tasks of a loop run inside a cancelled one and tells only the cancelled loop, so
// a call whose tasks were skipped must run their pieces itself, or fail: one that said ok with pieces unrun would hand
// back an image partly computed. The call is made in an iteration of the loop, in a piece of another call made there,
// or in an item of a waiting call made there (run by a stand-in, or by the iteration's thread); or the loop runs in a
// piece of a call, and its iterations' calls are made on threads of the pool, inside a call's width (on more than two
// CPUs with room for lanes of their own). The group is cancelled by an iteration before its call, or by the first piece
// of a call while its other pieces wait for that, so that it lands with pieces left. Calls made before it run whole;
// those of iterations run meanwhile on other threads are caught at any point, and iterations begun after it are
// skipped, or call in the cancelled group.
TEST(ParallelCallers, ACallInsideACancelledLoopOfOneTbbsRunsEveryPieceOrFails) {
    enum class Placement { InAnIteration, InAPieceOfAnotherCall, InAWaitingCallsItem, InALoopInAPiece };
    struct Case {
        const char* name;
        Placement placement;
        bool cancelled_before;  // by an iteration, before its call; else by a call's first piece
    };
    const Case cases[] = {
        {"in an iteration, cancelled by a piece", Placement::InAnIteration, false},
        {"in an iteration, cancelled before", Placement::InAnIteration, true},
        {"in a piece of another call, cancelled by a piece", Placement::InAPieceOfAnotherCall, false},
        {"in a piece of another call, cancelled before", Placement::InAPieceOfAnotherCall, true},
        {"in a waiting call's item, cancelled by a piece", Placement::InAWaitingCallsItem, false},
        {"in a waiting call's item, cancelled before", Placement::InAWaitingCallsItem, true},
        {"in a loop run in a piece, cancelled by a piece", Placement::InALoopInAPiece, false},
        {"in a loop run in a piece, cancelled before", Placement::InALoopInAPiece, true},
    };
    constexpr std::size_t kPieces = 64, kRounds = 20, kNone = ~std::size_t{0};
    // Every iteration makes a call at least, and every one runs until the group is cancelled, so the call or iteration
    // that cancels it always comes: the first, which the thread that runs the loop makes (oneTBB runs a loop's first
    // iteration on it), or one half way, while other threads make theirs.
    const std::size_t iterations = 2 * pass_threads_here();
    for (const Case& c : cases) {
        CheckedCalls checked;
        for (std::size_t round = 0; round < kRounds; ++round) {
            const std::size_t cancelling = round % 2 == 0 ? 0 : iterations / 2;
            tbb::task_group_context loop;
            checked.new_round(loop, c.cancelled_before ? kNone : cancelling);
            const auto call = [&](std::size_t) { return checked.call(kPieces, [](std::size_t) { return Status(); }); };
            const auto iteration = [&](std::size_t i) {
                if (c.cancelled_before && i == cancelling) loop.cancel_group_execution();
                switch (c.placement) {
                    case Placement::InAnIteration:
                    case Placement::InALoopInAPiece:
                        (void)call(0);
                        break;
                    case Placement::InAPieceOfAnotherCall:
                        // Two pieces: on more CPUs than two, the calls made in them have lanes of their own.
                        (void)checked.call(2, call);
                        break;
                    case Placement::InAWaitingCallsItem:
                        (void)parallel_for_each_waiting(2, call);
                        break;
                }
            };
            const char began = 0, ended = 0;  // addresses naming the loop's start and end for the sanitizer
            const auto run_loop = [&] {
                parallel_detail::happens_before(&began);
                tbb::parallel_for(
                    tbb::blocked_range<std::size_t>(0, iterations, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                        parallel_detail::happens_after(&began);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) iteration(i);
                        parallel_detail::happens_before(&ended);
                    },
                    tbb::simple_partitioner(), loop);
                parallel_detail::happens_after(&ended);
            };
            if (c.placement == Placement::InALoopInAPiece) {
                // The loop's tasks are the pool's, and the thread that runs it computes for the call: its iterations'
                // calls take their lanes from that call's width.
                ASSERT_TRUE(parallel_for(2, 1, [&](std::size_t b, std::size_t) {
                                if (b == 0) run_loop();
                            }).ok());
            } else {
                run_loop();
            }
            ASSERT_TRUE(loop.is_group_execution_cancelled()) << c.name;
        }
        EXPECT_EQ(checked.wrong(), 0u) << c.name << ": " << checked.first_wrong();
        if (c.cancelled_before) {
            EXPECT_GT(checked.begun_cancelled(), 0u) << c.name;
        } else {
            EXPECT_GT(checked.cancelled_during(), 0u) << c.name;
        }
    }
}

// What a child forked while other threads use the pool finds: 0 when everything ran on the calling thread
// with the results of the pool, else the number of the first check that failed.
int check_pool_in_forked_child() {
    if (!pool_left_behind_by_fork()) return 1;
    const std::thread::id caller = std::this_thread::get_id();
    std::set<std::thread::id> threads;
    std::vector<std::size_t> pieces;
    const Status all = with_thread_limit(4, [&] {
        return parallel_for(256, 1, [&](std::size_t b, std::size_t) -> Status {
            threads.insert(std::this_thread::get_id());
            pieces.push_back(b);
            if (b == 40 || b == 9) return Error::configuration(b == 9 ? "piece 9" : "piece 40");
            return {};
        });
    });
    std::vector<std::size_t> every(256);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    if (threads != std::set<std::thread::id>{caller} || pieces != every) return 2;
    if (all.ok() || all.error().message() != "piece 9") return 3;  // the lowest failing piece, as on the pool
    std::set<std::thread::id> waiting_threads;
    const Status waited =
        parallel_for_each_waiting(8, [&](std::size_t) { waiting_threads.insert(std::this_thread::get_id()); });
    if (!waited.ok() || waiting_threads != std::set<std::thread::id>{caller}) return 7;  // no stand-in in the child
    StagesPass pass;
    if (!run_stages(pass, 40, 6, never, never).ok() || pass.consumed.size() != 40) return 4;
    for (std::size_t i = 0; i < pass.consumed.size(); ++i)
        if (pass.consumed[i] != i) return 5;
    StagesPass failing;
    const Status st = run_stages(failing, 40, 6, [](std::size_t i) -> Status {
        return i == 7 ? Status(Error::configuration("token failed")) : Status();
    }, never);
    if (st.ok() || failing.consumed != std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}) return 6;
    return 0;
}

TEST(ParallelAfterFork, ChildOfABusyPoolRunsPoolWorkOnTheCaller) {
    const auto some_work = [] { return parallel_for(64, 1, [](std::size_t b, std::size_t) { uneven_work(b); }); };
    ASSERT_TRUE(some_work().ok());  // the pool has started before the first fork
    EXPECT_FALSE(pool_left_behind_by_fork());
    std::atomic<bool> stop{false};
    // The busy thread keeps the pool's threads and a stand-in at work while the children are forked.
    std::thread busy([&] {
        while (!stop.load()) {
            (void)some_work();
            (void)parallel_for_each_waiting(4, [](std::size_t i) { uneven_work(i); });
        }
    });
    std::map<std::string, int> endings;  // how many children ended each way
    for (int i = 0; i < 20; ++i) ++endings[fork_test::run_in_child(check_pool_in_forked_child)];
    stop.store(true);
    busy.join();
    EXPECT_EQ(endings, (std::map<std::string, int>{{"exit 0", 20}}));
    EXPECT_FALSE(pool_left_behind_by_fork());
}

// A signal handler that forks and returns in the child, which so goes on with the call the handler ran in: the
// installed check forks once a stand-in waits on the pipe, and in the parent waits for the child, then lets the
// stand-in's wait go.
struct ForkingCheck {
    static inline pid_t parent = 0;
    static inline const Pipe* pipe = nullptr;
    static inline std::atomic<bool> stand_in_waits{false};
    static inline std::atomic<int> ran_in_child{0};  // items or stages begun in the child
    static inline bool forked = false;
    static inline std::string child_ended;

    static bool in_child() { return ::getpid() != parent; }

    static bool check() {
        if (forked || in_child() || !stand_in_waits.load()) return false;
        forked = true;
        const pid_t pid = ::fork();
        if (pid == 0) return false;  // the child goes on with the pass
        child_ended = pid < 0 ? "fork failed" : fork_test::wait_for_child(pid);
        (void)!::write(pipe->write_end.get(), "xxxx", 4);  // more bytes than threads wait
        return false;
    }

    // The stage or item: waits on the pipe on a stand-in; on the caller, ends at once, so that it goes on asking the
    // check (a stand-in came more than a step late: the attempt is made again).
    static Status stage(const pthread_t caller) {
        if (in_child()) ++ran_in_child;
        if (::pthread_equal(::pthread_self(), caller)) return {};
        stand_in_waits = true;
        const int err = wait_on_pipe(*pipe);
        return err == 0 ? Status() : Status(Error::io_errno(err));
    }
};

// In the child, what the pass returned: 0 where it failed saying that the call's threads stayed in the parent, and
// nothing ran in the child.
int child_exit_code(const Status& st) {
    if (st.ok()) return 10;
    if (st.error().kind() != ErrorKind::Io || st.error().io().message.find("parent process") == std::string::npos)
        return 11;
    return ForkingCheck::ran_in_child.load() == 0 ? 0 : 12;
}

TEST(ParallelAfterFork, AChildThatGoesOnWithAPassWhoseStandInsWaitFailsIt) {
    if (pass_threads_here() < 2) GTEST_SKIP() << "one thread here: the caller runs every item itself";
    enum class Pass { WaitingItems, OrderedStages };
    struct Case {
        const char* name;
        Pass pass;
    };
    const Case cases[] = {{"waiting items", Pass::WaitingItems}, {"ordered stages", Pass::OrderedStages}};
    const pthread_t caller = ::pthread_self();
    for (const Case& c : cases) {
        Status st;
        for (int attempt = 0; attempt < kAttempts && !ForkingCheck::forked; ++attempt) {
            const Pipe pipe;
            ForkingCheck::parent = ::getpid();
            ForkingCheck::pipe = &pipe;
            ForkingCheck::stand_in_waits = false;
            set_signal_check(&ForkingCheck::check);
            st = with_thread_limit(2, [&] {
                if (c.pass == Pass::WaitingItems)
                    return parallel_for_each_waiting(2, [&](std::size_t) { return ForkingCheck::stage(caller); });
                std::size_t next = 0;
                return ordered_stages<Token>(
                    2,
                    [&](Token& token) {
                        if (next == 1) return false;
                        token.index = next++;
                        return true;
                    },
                    [](Token&) {}, [&](Token&) { return ForkingCheck::stage(caller); });
            });
            if (ForkingCheck::in_child()) ::_exit(child_exit_code(st));
            set_signal_check(nullptr);
        }
        ASSERT_TRUE(ForkingCheck::forked) << c.name << ": no stand-in waited in " << kAttempts << " attempts";
        EXPECT_EQ(ForkingCheck::child_ended, "exit 0") << c.name;
        // The parent's pass ended as though nothing had forked.
        EXPECT_TRUE(st.ok()) << c.name;
        ForkingCheck::forked = false;
    }
}

}  // namespace
}  // namespace quarn
