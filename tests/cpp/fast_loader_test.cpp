// fast_loader_test.cpp - the streaming loader's workers: one item per volume, failures as items, and the shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loader/fast_loader.hpp"
#include "platform/interruption.hpp"
#include "wait_on_pipe.hpp"

namespace quarn::loader {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> volume_names(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("volume" + std::to_string(i));
    return names;
}

std::vector<std::uint64_t> in_order(std::size_t n) {
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

// A placeholder patch whose shape carries the volume's index.
PatchResult patch_of(std::uint64_t index) {
    NiftiImage image;
    image.shape = {index};
    return image;
}

// Drains the loader: the indices of the patches and the texts of the errors, in arrival order.
struct Drained {
    std::vector<std::uint64_t> patches;
    std::vector<std::string> errors;
};
Drained drain(FastLoader& loader) {
    Drained out;
    std::optional<PatchResult> item;
    while (loader.next(item) == ReceiveStatus::Item) {
        if (item->ok()) {
            out.patches.push_back(item->value().shape.at(0));
        } else {
            out.errors.push_back(item->error().display());
        }
        item.reset();
    }
    return out;
}

TEST(FastLoader, EveryVolumeYieldsExactlyOneItemWhateverTheWorkersAndPrefetch) {
    struct Case {
        std::size_t volumes;
        std::uint64_t workers, prefetch;
    };
    const Case cases[] = {{10, 1, 16}, {10, 2, 0}, {10, 8, 1}, {3, 8, 16},  // more workers than volumes
                          {1, 1, 0},   {40, 8, 3}, {40, 3, 100}};
    for (const Case& c : cases) {
        std::vector<std::uint64_t> order = in_order(c.volumes);
        std::reverse(order.begin(), order.end());
        auto loader = FastLoader::start(volume_names(c.volumes), order, c.prefetch, c.workers,
                                        [](const std::string&, std::uint64_t index) { return patch_of(index); });
        ASSERT_TRUE(loader.ok());
        EXPECT_EQ((*loader)->num_volumes(), c.volumes);
        Drained d = drain(**loader);
        EXPECT_TRUE(d.errors.empty());
        if (c.workers == 1) {
            EXPECT_EQ(d.patches, order) << "one worker keeps the queue's order";
        }
        std::sort(d.patches.begin(), d.patches.end());
        EXPECT_EQ(d.patches, in_order(c.volumes)) << c.volumes << " volumes, " << c.workers << " workers";
        std::optional<PatchResult> item;
        EXPECT_EQ((*loader)->next(item), ReceiveStatus::Closed);
    }
}

TEST(FastLoader, WithoutWorkersTheChannelIsClosedAtOnce) {
    auto loader = FastLoader::start(volume_names(3), in_order(3), 16, 0,
                                    [](const std::string&, std::uint64_t index) { return patch_of(index); });
    ASSERT_TRUE(loader.ok());
    std::optional<PatchResult> item;
    EXPECT_EQ((*loader)->next(item), ReceiveStatus::Closed);
    EXPECT_EQ((*loader)->num_volumes(), 3u);
}

TEST(FastLoader, AFailedVolumeIsItsOwnItemAndTheWorkerGoesOn) {
    // Errors returned and exceptions thrown by the reader alike become that volume's item.
    const VolumeReader reader = [](const std::string& path, std::uint64_t index) -> PatchResult {
        if (index == 2) return Error::invalid_dimensions("broken " + path);
        if (index == 4) throw std::runtime_error("reader threw");
        if (index == 6) throw std::bad_alloc();
        return patch_of(index);
    };
    for (std::uint64_t workers : {1u, 4u}) {
        auto loader = FastLoader::start(volume_names(8), in_order(8), 2, workers, reader);
        ASSERT_TRUE(loader.ok());
        Drained d = drain(**loader);
        std::sort(d.patches.begin(), d.patches.end());
        EXPECT_EQ(d.patches, (std::vector<std::uint64_t>{0, 1, 3, 5, 7}));
        std::sort(d.errors.begin(), d.errors.end());
        ASSERT_EQ(d.errors.size(), 3u);
        EXPECT_EQ(d.errors[0], "I/O error: loading volume volume4: reader threw");
        EXPECT_EQ(d.errors[1], "invalid dimensions: broken volume2");
        EXPECT_EQ(d.errors[2], "memory allocation failed: loading volume volume6");
    }
}

// A reader that counts its calls and can hold every call until released.
struct GatedReader {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<const StopSource*> stop{nullptr};  // the stop the workers work for, once one has read

    VolumeReader reader() {
        return [this](const std::string&, std::uint64_t index) {
            stop = current_stop_source();
            ++started;
            {
                std::unique_lock<std::mutex> lock(mutex);
                opened.wait(lock, [&] { return open; });
            }
            ++finished;
            return patch_of(index);
        };
    }
    void set_open(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        open = value;
        opened.notify_all();
    }
};

TEST(FastLoader, ShutdownWithAFullChannelAndBlockedWorkersReturnsOnceEachFinishedItsVolume) {
    for (std::uint64_t prefetch : {0u, 2u}) {
        GatedReader gate;
        constexpr std::uint64_t kWorkers = 4;
        auto loader = FastLoader::start(volume_names(100), in_order(100), prefetch, kWorkers, gate.reader());
        ASSERT_TRUE(loader.ok());
        // Every worker blocked in a send: the channel holds `prefetch` items (one with capacity 0) and
        // each worker has finished one more volume.
        const int in_flight = static_cast<int>(std::max<std::uint64_t>(prefetch, 1) + kWorkers -
                                               (prefetch == 0 ? 1 : 0));
        while (gate.finished.load() < in_flight) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(gate.finished.load(), in_flight) << "the bound of prefetch plus one per worker holds";
        (*loader)->shutdown();
        EXPECT_EQ((*loader)->running_workers(), 0u);
        EXPECT_EQ(gate.started.load(), gate.finished.load());
        std::optional<PatchResult> item;
        EXPECT_EQ((*loader)->next(item), ReceiveStatus::Closed);
        (*loader)->shutdown();  // a second shutdown does nothing
    }
}

TEST(FastLoader, ShutdownWaitsForAVolumeInProgressAndStartsNoOther) {
    GatedReader gate;
    gate.set_open(false);
    auto loader = FastLoader::start(volume_names(50), in_order(50), 16, 3, gate.reader());
    ASSERT_TRUE(loader.ok());
    while (gate.started.load() < 3) std::this_thread::sleep_for(1ms);
    std::atomic<bool> returned{false};
    std::thread releaser([&] {
        (*loader)->shutdown();
        returned = true;
    });
    // The volumes are let go only once the stop was requested, however late the releasing thread runs.
    while (!gate.stop.load()->stop_requested()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(returned.load()) << "shutdown must wait for the volumes being read";
    gate.set_open(true);
    releaser.join();
    EXPECT_EQ(gate.started.load(), 3) << "no volume is started after the stop";
    EXPECT_EQ(gate.finished.load(), 3);
}

TEST(FastLoader, ShutdownEndsAWorkersWaitOnTheSystemWhateverMaskItWasStartedWith) {
    // A volume whose open never returns by itself (a pipe without a writer, a server that stopped answering). Workers
    // inherit the mask of the thread that starts them: a program that waits for signals on a thread of its own
    // blocks them in the others, the interrupting one included.
    for (const bool blocked : {false, true}) {
        Pipe pipe;
        std::atomic<bool> waiting{false};
        std::optional<Result<std::unique_ptr<FastLoader>>> loader;
        std::thread([&] {
            sigset_t set;
            ::sigemptyset(&set);
            ::sigaddset(&set, wait_interrupting_signal());
            if (blocked) {
                ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
            }
            loader = FastLoader::start(volume_names(2), in_order(2), 1, 1, [&](const std::string&, std::uint64_t) {
                waiting = true;
                return PatchResult(Error::io_errno(wait_on_pipe(pipe)));
            });
        }).join();
        ASSERT_TRUE(loader && loader->ok());
        while (!waiting.load()) std::this_thread::sleep_for(1ms);
        (**loader)->shutdown();
        EXPECT_EQ((**loader)->running_workers(), 0u) << "blocked " << blocked;
    }
}

TEST(FastLoader, ReleasedOnAnotherThreadMidStreamItJoinsEveryWorker) {
    GatedReader gate;
    auto loader = FastLoader::start(volume_names(100), in_order(100), 1, 4, gate.reader());
    ASSERT_TRUE(loader.ok());
    std::optional<PatchResult> item;
    ASSERT_EQ((*loader)->next(item), ReceiveStatus::Item);
    std::unique_ptr<FastLoader> owned = std::move(*loader);
    std::thread([l = std::move(owned)]() mutable { l.reset(); }).join();
    EXPECT_EQ(gate.started.load(), gate.finished.load());
    EXPECT_LT(gate.finished.load(), 100);
}

TEST(FastLoader, ShutdownAfterEveryItemWasReceivedReturnsAtOnce) {
    auto loader = FastLoader::start(volume_names(5), in_order(5), 16, 2,
                                    [](const std::string&, std::uint64_t index) { return patch_of(index); });
    ASSERT_TRUE(loader.ok());
    EXPECT_EQ(drain(**loader).patches.size(), 5u);
    (*loader)->shutdown();
    EXPECT_EQ((*loader)->running_workers(), 0u);
}

TEST(FastLoader, ATimedWaitReportsTimeOutWhileWorkersAreBusy) {
    GatedReader gate;
    gate.set_open(false);
    auto loader = FastLoader::start(volume_names(1), in_order(1), 1, 1, gate.reader());
    ASSERT_TRUE(loader.ok());
    std::optional<PatchResult> item;
    EXPECT_EQ((*loader)->next(item, 5ms), ReceiveStatus::TimedOut);
    gate.set_open(true);
    EXPECT_EQ((*loader)->next(item), ReceiveStatus::Item);
    EXPECT_EQ((*loader)->next(item), ReceiveStatus::Closed);       // once the worker has ended
    EXPECT_EQ((*loader)->next(item, 5ms), ReceiveStatus::Closed);  // a timed wait on a closed channel says so at once
}

}  // namespace
}  // namespace quarn::loader
