// bounded_channel.hpp - a bounded many-senders, one-receiver channel between threads that must outlive a call.
//
// Capacity n lets senders run up to n items ahead of the receiver; capacity 0 hands every item over directly
// (a send returns once the receiver has taken it). Storage grows with the items actually in flight, so a
// large capacity costs nothing until it is used. The channel is closed to the receiver once every sender is
// gone and every buffered item was received; it is closed to the senders once the receiver is gone, which
// discards the buffered items and wakes every waiting sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace quarn {

template <class T>
class BoundedChannel;

enum class SendStatus {
    Sent,          // the receiver has the item (capacity 0) or it is buffered
    ReceiverGone,  // the item was dropped: nobody will ever receive it
    NoMemory,      // the item could not be queued; it is left with the caller
};

enum class ReceiveStatus {
    Item,      // an item was received
    Closed,    // every sender is gone and nothing is buffered
    TimedOut,  // a timed receive ran out of time
};

namespace channel_detail {

template <class T>
class State {
public:
    explicit State(std::uint64_t capacity) : capacity_(capacity) {}

    void add_sender() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--senders_ == 0) receiver_wait_.notify_all();
    }

    SendStatus send(T& item) {
        // The node is made before the lock is taken, so the only allocation of a send can fail without
        // touching the channel, and queueing it is a splice that cannot fail.
        std::list<Item> node;
        try {
            node.emplace_back(std::move(item));
        } catch (const std::bad_alloc&) {
            return SendStatus::NoMemory;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // With capacity 0 one item at a time waits in the channel for the receiver.
        const std::uint64_t room = capacity_ == 0 ? 1 : capacity_;
        sender_wait_.wait(lock, [&] { return !receiver_alive_ || items_.size() < room; });
        if (!receiver_alive_) return SendStatus::ReceiverGone;  // `node` drops the item outside the lock
        const std::uint64_t ticket = ++sent_;
        node.front().ticket = ticket;
        items_.splice(items_.end(), node);
        receiver_wait_.notify_one();
        if (capacity_ != 0) return SendStatus::Sent;
        sender_wait_.wait(lock, [&] { return !receiver_alive_ || taken_ >= ticket; });
        if (taken_ >= ticket) return SendStatus::Sent;
        return SendStatus::ReceiverGone;  // the receiver went before taking it; the item went with the buffer
    }

    // Waits until an item, the close, or `deadline` (none: no limit).
    template <class Clock, class Duration>
    ReceiveStatus receive(std::optional<T>& out, const std::optional<std::chrono::time_point<Clock, Duration>>& deadline) {
        std::list<Item> node;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto ready = [&] { return !items_.empty() || senders_ == 0; };
            if (deadline) {
                if (!receiver_wait_.wait_until(lock, *deadline, ready)) return ReceiveStatus::TimedOut;
            } else {
                receiver_wait_.wait(lock, ready);
            }
            if (items_.empty()) return ReceiveStatus::Closed;
            node.splice(node.end(), items_, items_.begin());
            taken_ = node.front().ticket;
            // A slot came free; with capacity 0 the item's own sender waits for its ticket too.
            sender_wait_.notify_all();
        }
        out.emplace(std::move(node.front().value));
        return ReceiveStatus::Item;
    }

    void drop_receiver() {
        std::list<Item> discarded;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            receiver_alive_ = false;
            discarded.swap(items_);
            sender_wait_.notify_all();
        }
        // Items are destroyed outside the lock: they may own large buffers.
    }

    std::size_t buffered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    struct Item {
        explicit Item(T&& v) : value(std::move(v)) {}
        T value;
        std::uint64_t ticket = 0;
    };

    std::mutex mutex_;
    std::condition_variable sender_wait_;    // room in the buffer, an item taken, or the receiver gone
    std::condition_variable receiver_wait_;  // an item, or the last sender gone
    std::list<Item> items_;
    const std::uint64_t capacity_;
    std::uint64_t senders_ = 0;
    bool receiver_alive_ = true;
    std::uint64_t sent_ = 0;   // tickets handed out, in queue order
    std::uint64_t taken_ = 0;  // ticket of the last item received
};

}  // namespace channel_detail

// One sending end. Copies are further senders; the channel closes to the receiver when the last is gone.
template <class T>
class ChannelSender {
public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() { reset(); }

    // Waits as long as the channel is full (with capacity 0: until the receiver takes the item); no time
    // limit. On ReceiverGone the item is dropped; on NoMemory it is left in `item`.
    SendStatus send(T& item) { return state_->send(item); }
    SendStatus send(T&& item) { return state_->send(item); }

    // Gives up this sending end now.
    void reset() {
        if (state_) {
            state_->drop_sender();
            state_.reset();
        }
    }

private:
    friend class BoundedChannel<T>;
    explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
        state_->add_sender();
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

// The only receiving end; its destruction (or reset) closes the channel to the senders.
template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { reset(); }

    // Waits, with no time limit, for an item or the close.
    ReceiveStatus receive(std::optional<T>& out) {
        return state_->receive(out, std::optional<std::chrono::steady_clock::time_point>{});
    }
    // Waits at most `timeout`, so a caller can look at other things (signals) between waits.
    ReceiveStatus receive_for(std::optional<T>& out, std::chrono::nanoseconds timeout) {
        return state_->receive(out, std::optional{std::chrono::steady_clock::now() + timeout});
    }

    // Items waiting in the channel (tests and statistics).
    std::size_t buffered() const { return state_->buffered(); }

    // Discards the buffered items and wakes every waiting sender, whose send then fails.
    void reset() {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class BoundedChannel<T>;
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class BoundedChannel {
public:
    // A channel of `capacity` items with its one receiver and a first sender. Only a small control block
    // is allocated here: std::bad_alloc can escape, callers of a core API catch it.
    static std::pair<ChannelSender<T>, ChannelReceiver<T>> create(std::uint64_t capacity) {
        auto state = std::make_shared<channel_detail::State<T>>(capacity);
        return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
    }
};

}  // namespace quarn
