// bounded_channel_test.cpp - the bounded channel: order, the capacity bound, direct hand-over, closing from either end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/bounded_channel.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Waits (without a time limit the test relies on) until `done` holds; yields meanwhile.
template <class Pred>
void wait_until(Pred done) {
    while (!done()) std::this_thread::sleep_for(1ms);
}

// Counts live instances, so tests see which items the channel destroyed.
struct Tracked {
    static inline std::atomic<int> live{0};
    int value = 0;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

TEST(BoundedChannel, DeliversInOrderThenReportsClosedOnceTheSendersAreGoneAndTheBufferIsEmpty) {
    auto [sender, receiver] = BoundedChannel<int>::create(8);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sender.send(i), SendStatus::Sent);
    sender.reset();  // buffered items still arrive after the last sender is gone
    std::optional<int> item;
    for (int i = 0; i < 5; ++i) {
        item.reset();
        ASSERT_EQ(receiver.receive(item), ReceiveStatus::Item);
        EXPECT_EQ(*item, i);
    }
    EXPECT_EQ(receiver.receive(item), ReceiveStatus::Closed);
    EXPECT_EQ(receiver.receive(item), ReceiveStatus::Closed);
}

TEST(BoundedChannel, ACopiedSenderKeepsTheChannelOpen) {
    auto [sender, receiver] = BoundedChannel<int>::create(1);
    ChannelSender<int> second = sender;
    sender.reset();
    std::optional<int> item;
    EXPECT_EQ(receiver.receive_for(item, 10ms), ReceiveStatus::TimedOut);
    ASSERT_EQ(second.send(7), SendStatus::Sent);
    second.reset();
    ASSERT_EQ(receiver.receive(item), ReceiveStatus::Item);
    EXPECT_EQ(*item, 7);
    EXPECT_EQ(receiver.receive(item), ReceiveStatus::Closed);
}

TEST(BoundedChannel, SendersWaitWhileTheBufferHoldsCapacityItems) {
    auto [sender, receiver] = BoundedChannel<int>::create(2);
    std::atomic<int> sent{0};
    std::thread producer([&, s = std::move(sender)]() mutable {
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(s.send(i), SendStatus::Sent);
            ++sent;
        }
    });
    wait_until([&] { return sent.load() == 2; });
    // Time for a producer that ignored the bound to run ahead; a correct one stays blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(receiver.buffered(), 2u);
    std::optional<int> item;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(receiver.receive(item), ReceiveStatus::Item);
        EXPECT_EQ(*item, i);
        EXPECT_LE(receiver.buffered(), 2u);
    }
    producer.join();
    EXPECT_EQ(receiver.receive(item), ReceiveStatus::Closed);
}

TEST(BoundedChannel, CapacityZeroReturnsFromSendOnlyOnceTheReceiverHasTheItem) {
    auto [sender, receiver] = BoundedChannel<int>::create(0);
    std::atomic<bool> returned{false};
    std::thread producer([&, s = std::move(sender)]() mutable {
        EXPECT_EQ(s.send(42), SendStatus::Sent);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    std::optional<int> item;
    ASSERT_EQ(receiver.receive(item), ReceiveStatus::Item);
    EXPECT_EQ(*item, 42);
    producer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(receiver.receive(item), ReceiveStatus::Closed);
}

TEST(BoundedChannel, DroppingTheReceiverDiscardsBufferedItemsAndFailsEveryWaitingSend) {
    for (std::uint64_t capacity : {0u, 1u, 3u}) {
        ASSERT_EQ(Tracked::live.load(), 0);
        auto [sender, receiver] = BoundedChannel<Tracked>::create(capacity);
        constexpr int kSenders = 4;
        std::atomic<int> gone{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < kSenders; ++t) {
            producers.emplace_back([&, s = sender]() mutable {
                // Sends until a send fails; with every sender blocked the buffer is full.
                for (int i = 0;; ++i) {
                    if (s.send(Tracked(i)) == SendStatus::ReceiverGone) break;
                }
                ++gone;
            });
        }
        sender.reset();
        // Full buffer (or, with capacity 0, one item waiting) and every producer blocked in a send.
        wait_until([&, &r = receiver] { return r.buffered() == std::max<std::uint64_t>(capacity, 1); });
        receiver.reset();
        for (auto& p : producers) p.join();
        EXPECT_EQ(gone.load(), kSenders) << capacity;
        EXPECT_EQ(Tracked::live.load(), 0) << "items left alive with capacity " << capacity;
    }
}

TEST(BoundedChannel, ManySendersDeliverEveryItemExactlyOnce) {
    for (std::uint64_t capacity : {0u, 1u, 3u, 1000u}) {
        auto [sender, receiver] = BoundedChannel<int>::create(capacity);
        constexpr int kSenders = 8;
        constexpr int kPerSender = 500;
        std::vector<std::thread> producers;
        for (int t = 0; t < kSenders; ++t) {
            producers.emplace_back([t, s = sender]() mutable {
                for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(s.send(t * kPerSender + i), SendStatus::Sent);
            });
        }
        sender.reset();
        std::multiset<int> seen;
        std::vector<int> last_of_sender(kSenders, -1);
        std::optional<int> item;
        while (receiver.receive(item) == ReceiveStatus::Item) {
            seen.insert(*item);
            // Each sender's own items keep their order.
            const int t = *item / kPerSender;
            EXPECT_GT(*item, last_of_sender[t]);
            last_of_sender[t] = *item;
        }
        for (auto& p : producers) p.join();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender)) << capacity;
        int expected = 0;
        for (int v : seen) EXPECT_EQ(v, expected++);
    }
}

TEST(BoundedChannel, ALargeCapacityAllocatesOnlyForItemsInFlight) {
    // A capacity no memory could hold up front is fine: storage follows the items.
    auto [sender, receiver] = BoundedChannel<std::unique_ptr<int>>::create(~std::uint64_t{0});
    ASSERT_EQ(sender.send(std::make_unique<int>(3)), SendStatus::Sent);
    std::optional<std::unique_ptr<int>> item;
    ASSERT_EQ(receiver.receive(item), ReceiveStatus::Item);
    EXPECT_EQ(**item, 3);
}

}  // namespace
}  // namespace quarn
