// interruption_test.cpp - interrupted waits: asked again until the signal check or a stop ends their call.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/interruption.hpp"
#include "wait_on_pipe.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// The signal check the tests install: counts its calls and ends the call once told to.
std::atomic<int> checks{0};
std::atomic<bool> check_ends_calls{false};
bool counting_check() {
    ++checks;
    return check_ends_calls.load();
}

// Installs counting_check for one test, reset, and takes it away after.
struct InstalledCheck {
    InstalledCheck() {
        checks = 0;
        check_ends_calls = false;
        set_signal_check(&counting_check);
    }
    ~InstalledCheck() { set_signal_check(nullptr); }
};

// Interrupts the threads of `source` until `done()`: a signal sent just before a wait begins is lost on it.
template <class Done>
void interrupt_until(StopSource& source, Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        source.interrupt_workers();
        std::this_thread::sleep_for(5ms);
    }
}

// A thread that works for `source`, counts itself in `working`, and waits on the pipe; `ended_with` gets the errno
// its wait ended with.
std::thread waiting_thread(StopSource& source, const Pipe& pipe, std::atomic<int>& ended_with,
                           std::atomic<int>& working) {
    ended_with = -1;
    return std::thread([&] {
        StopScope scope(source);
        ++working;
        ended_with = wait_on_pipe(pipe);
    });
}

TEST(Interruption, ThereIsASignalToInterruptWaitsWith) { EXPECT_NE(wait_interrupting_signal(), 0); }

TEST(Interruption, AnInterruptedWaitIsAskedAgainUntilTheSignalCheckEndsItsCall) {
    InstalledCheck installed;
    Pipe pipe;
    StopSource source;
    std::atomic<int> ended_with{-1}, working{0};
    std::thread waiter = waiting_thread(source, pipe, ended_with, working);
    interrupt_until(source, [] { return checks.load() >= 3; });
    EXPECT_GE(checks.load(), 3);
    EXPECT_EQ(ended_with.load(), -1) << "a wait whose check lets it go on is asked again";
    EXPECT_FALSE(source.stop_requested());
    check_ends_calls = true;
    interrupt_until(source, [&] { return ended_with.load() != -1; });
    if (ended_with.load() == -1) (void)!::write(pipe.write_end.get(), "x", 1);  // fails the test, not hangs it
    waiter.join();
    EXPECT_EQ(ended_with.load(), EINTR);
    EXPECT_TRUE(source.stop_requested()) << "the check that ended the call stops the threads working for it too";
}

TEST(Interruption, WithoutACheckOrAStopAWaitGoesOn) {
    Pipe pipe;
    StopSource source;
    std::atomic<int> ended_with{-1}, working{0};
    std::thread waiter = waiting_thread(source, pipe, ended_with, working);
    for (int i = 0; i < 20; ++i) {
        source.interrupt_workers();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(ended_with.load(), -1);
    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    waiter.join();
    EXPECT_EQ(ended_with.load(), 0);
}

TEST(StopSource, ARequestedStopEndsTheWaitsOfEveryThreadWorkingForIt) {
    Pipe pipe;
    StopSource source;
    constexpr int kThreads = 3;
    std::vector<std::atomic<int>> ended_with(kThreads);
    std::atomic<int> working{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kThreads; ++t) waiters.push_back(waiting_thread(source, pipe, ended_with[t], working));
    while (working.load() < kThreads) std::this_thread::sleep_for(1ms);
    source.request_stop();
    source.wait_until_unworked(kSignalCheckInterval);  // sends again until each has left its wait
    for (std::thread& waiter : waiters) waiter.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ended_with[t].load(), EINTR) << "thread " << t;
}

TEST(StopSource, AStopInsideAnotherIsRequestedWithItAndScopesNest) {
    StopSource outer;
    StopSource inner(&outer);
    EXPECT_EQ(current_stop_source(), nullptr);
    {
        StopScope outer_scope(outer);
        {
            StopScope inner_scope(inner);
            EXPECT_EQ(current_stop_source(), &inner);
        }
        EXPECT_EQ(current_stop_source(), &outer);
    }
    EXPECT_EQ(current_stop_source(), nullptr);
    EXPECT_FALSE(inner.stop_requested());
    outer.request_stop();
    EXPECT_TRUE(inner.stop_requested());
    inner.wait_until_unworked(kSignalCheckInterval);  // nobody works for it: at once
}

// The interrupting signal as a set of one.
sigset_t interrupting_set() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, wait_interrupting_signal());
    return set;
}

// Whether the calling thread blocks the interrupting signal.
bool blocks_the_signal() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return ::sigismember(&mask, wait_interrupting_signal()) == 1;
}

// Real-time signals queue, and the queue is the user's, shared by all of its processes: a thread that has not taken
// the last one (it waits where no signal ends the wait, or blocks it) is sent no other, however often it is stopped.
TEST(StopSource, AThreadIsSentNoSignalWhileItsLastOneIsPending) {
    StopSource source;
    std::atomic<bool> joined{false}, counted{false};
    std::atomic<int> pending{-1};
    std::thread worker([&] {
        const sigset_t set = interrupting_set();
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
        {
            StopScope scope(source);
            joined = true;
            while (!counted.load()) std::this_thread::sleep_for(1ms);
            // Takes every signal queued for the thread, without a handler, and counts them.
            const timespec none{0, 0};
            int n = 0;
            while (::sigtimedwait(&set, nullptr, &none) == wait_interrupting_signal()) ++n;
            pending = n;
        }
    });
    while (!joined.load()) std::this_thread::sleep_for(1ms);
    source.request_stop();
    for (int i = 0; i < 20; ++i) source.interrupt_workers();
    counted = true;
    worker.join();
    EXPECT_EQ(pending.load(), 1);
}

// A signal the thread never took (the program ignored the signal for a moment, which throws a pending one away) does
// not keep it from being sent the next.
TEST(StopSource, ASignalThrownAwayWhilePendingIsSentAgain) {
    const int sig = wait_interrupting_signal();
    Pipe pipe;
    std::atomic<int> phase{0}, ended_with{-1};
    StopSource first, second;
    std::thread worker([&] {
        const sigset_t set = interrupting_set();
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
        {
            StopScope scope(first);
            phase = 1;
            while (phase.load() != 2) std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &set, nullptr), 0);
        StopScope scope(second);
        phase = 3;
        ended_with = wait_on_pipe(pipe);
    });
    while (phase.load() != 1) std::this_thread::sleep_for(1ms);
    first.request_stop();  // pending, as the thread blocks it
    struct sigaction ignored {}, ours {};
    ignored.sa_handler = SIG_IGN;
    ::sigemptyset(&ignored.sa_mask);
    ASSERT_EQ(::sigaction(sig, &ignored, &ours), 0);
    ASSERT_EQ(::sigaction(sig, &ours, nullptr), 0);
    phase = 2;
    while (phase.load() != 3) std::this_thread::sleep_for(1ms);
    second.request_stop();
    interrupt_until(second, [&] { return ended_with.load() != -1; });
    if (ended_with.load() == -1) (void)!::write(pipe.write_end.get(), "x", 1);
    worker.join();
    EXPECT_EQ(ended_with.load(), EINTR);
}

TEST(Interruption, AThreadOfQuarnsTakesTheSignalForLifeWhateverMaskItHad) {
    std::thread([] {
        const sigset_t set = interrupting_set();
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
        take_interruptions_for_life();
        EXPECT_FALSE(blocks_the_signal());
        take_interruptions_for_life();  // asked again, it changes nothing
        EXPECT_FALSE(blocks_the_signal());
    }).join();
}

// A program that puts a handler of its own on the signal, or ignores it, has taken it back: it is sent no more, so
// no handler of the program's runs for quarn's stops.
TEST(StopSource, ASignalTheProgramTookBackIsNotSent) {
    static std::atomic<int> handled{0};
    struct sigaction own {}, ours {};
    own.sa_handler = [](int) { ++handled; };
    ::sigemptyset(&own.sa_mask);
    Pipe pipe;
    StopSource source;
    std::atomic<int> ended_with{-1}, working{0};
    std::thread waiter = waiting_thread(source, pipe, ended_with, working);
    while (working.load() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::sigaction(wait_interrupting_signal(), &own, &ours), 0);
    source.request_stop();
    for (int i = 0; i < 5; ++i) {
        source.interrupt_workers();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(::sigaction(wait_interrupting_signal(), &ours, nullptr), 0);
    EXPECT_EQ(handled.load(), 0);
    source.wait_until_unworked(kSignalCheckInterval);  // quarn's again: the wait ends
    waiter.join();
    EXPECT_EQ(ended_with.load(), EINTR);
}

TEST(Interruption, OtherErrorsAreNeverAskedAgainAndErrnoIsKept) {
    InstalledCheck installed;
    errno = EIO;
    EXPECT_FALSE(goes_on_after(EIO));
    EXPECT_EQ(checks.load(), 0) << "only an interruption asks the check";
    errno = EINTR;
    EXPECT_TRUE(goes_on_after(EINTR));
    EXPECT_EQ(errno, EINTR);
    check_ends_calls = true;
    EXPECT_FALSE(goes_on_after(EINTR));
    EXPECT_EQ(errno, EINTR);
}

}  // namespace
}  // namespace quarn
