// ordered_stages.hpp - a chain of ordered stages: tokens produced in order, worked on in parallel and consumed in
// order, on the caller and stand-ins lent to it (its helpers), while the caller asks, a step at a time, whether signals
// end its call. The writers' pipelines: pieces compressed in parallel, written in order. (The words are those of
// stand_ins.hpp.)
//
// What holds:
//   - one thread at a time produces, and one at a time consumes; tokens are consumed in the order produced, and at most
//     `max_in_flight` are produced and not yet consumed;
//   - at most the call's width of threads (pool_width()) take part at once, the caller's place included, and at most
//     that width less one helpers (and `max_in_flight` less one);
//   - a helper takes part while it finds something to do (produce the next token and work on it, or consume the
//     oldest one worked on) and leaves when it finds nothing: no stand-in waits here while another call could use it,
//     since a consume may wait on a server that stopped answering for as long as it likes. Whoever opens a role nobody
//     holds wakes the caller where it waits, or has a helper lent for it;
//   - the caller consumes (a write, which may wait on the system) only right after a check (check_between_waits),
//     asked at most once a step (where the call released the interpreter lock, each ask takes it back): where no
//     helper may run or be had, or once a token waited a step for one. Otherwise it leaves the consumes to the helpers;
//   - once signals end the call, or the stop it works for is requested, the waits of the threads in a stage are
//     interrupted, the tokens left are dropped, and the call fails with EINTR unless a stage failed first;
//   - once a stage fails, production stops and the tokens after the first failure are dropped; the call returns that
//     failure;
//   - the call returns only once no helper takes part any more.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "platform/threads/task_status.hpp"

namespace quarn {

namespace parallel_detail {

// The stages of one call, over tokens the run knows only by their address.
class OrderedStagesBody {
public:
    // A token to produce into: a consumed one, else a new one; throws where none can be made.
    virtual void* acquire() = 0;
    // Gives back a token consumed, dropped, or that production did not fill.
    virtual void release(void* token) noexcept = 0;
    // Fills the next token; false where production has ended. May throw.
    virtual bool produce(void* token) = 0;
    virtual Status work(void* token) noexcept = 0;
    virtual Status consume(void* token) noexcept = 0;

protected:
    ~OrderedStagesBody() = default;
};

Status run_ordered_stages(std::size_t max_in_flight, OrderedStagesBody& body);

// Token storage of a chain of ordered stages: a token is reused once consumed, so per-token state (buffers, compressor
// streams) is allocated about max_in_flight times, not once per token.
template <class Token>
class TokenSlots {
public:
    Token* acquire() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (free_count_ > 0) return free_[--free_count_];
        free_.push_back(nullptr);  // an entry for the new token, made before it, so that release never allocates
        all_.push_back(std::make_unique<Token>());
        return all_.back().get();
    }
    void release(Token* token) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_[free_count_++] = token;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Token>> all_;
    std::vector<Token*> free_;  // the free tokens in its first free_count_ entries, at least one entry per token
    std::size_t free_count_ = 0;
};

template <class Token, class Produce, class Work, class Consume>
class OrderedStagesOf final : public OrderedStagesBody {
public:
    OrderedStagesOf(Produce& produce, Work& work, Consume& consume)
        : produce_(produce), work_(work), consume_(consume) {}

    void* acquire() override { return tokens_.acquire(); }
    void release(void* token) noexcept override { tokens_.release(static_cast<Token*>(token)); }
    bool produce(void* token) override { return produce_(*static_cast<Token*>(token)); }
    Status work(void* token) noexcept override { return run_task(work_, *static_cast<Token*>(token)); }
    Status consume(void* token) noexcept override { return run_task(consume_, *static_cast<Token*>(token)); }

private:
    TokenSlots<Token> tokens_;
    Produce& produce_;
    Work& work_;
    Consume& consume_;
};

}  // namespace parallel_detail

// A chain of ordered stages: `produce(Token&) -> bool` is called serially in order until it returns false;
// `work(Token&) -> Status` runs in parallel on up to `max_in_flight` tokens; `consume(Token&) -> Status`
// runs serially in production order. The first failure stops production and is returned; no exception
// escapes. (Used by the .nii.gz, Mgzip and jvol writers: pieces compressed in parallel, written in order.)
// Tokens are default-constructed and reused: `produce` receives a token that may hold an earlier
// token's state (its buffers keep their capacity), so it sets every field the later stages read.
// `work` and `consume` may also return void. Tokens after the first failure skip `work` and `consume`.
// The caller produces and works, leaves consuming to its helpers, and, with nothing to do, waits for the others in
// steps of kSignalCheckInterval, asking between them whether signals end its call, as described above.
template <class Token, class Produce, class Work, class Consume>
Status ordered_stages(std::size_t max_in_flight, Produce&& produce, Work&& work, Consume&& consume) {
    parallel_detail::OrderedStagesOf<Token, std::remove_reference_t<Produce>, std::remove_reference_t<Work>,
                                     std::remove_reference_t<Consume>>
        body(produce, work, consume);
    return parallel_detail::run_ordered_stages(max_in_flight, body);
}

}  // namespace quarn
