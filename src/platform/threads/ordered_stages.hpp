// ordered_stages.hpp - a pass of ordered stages: tokens produced in order, worked on in parallel and consumed in
// order, on the caller and stand-ins lent to it (its helpers), while the caller asks, a step at a time, whether signals
// end its call. The writers use it: chunks compressed in parallel, written in order. (The words are those of
// README.md in this folder.)
//
// Why helpers that leave: a consume may wait on a server that stopped answering for as long as it likes, so no
// stand-in waits here while another pass could use it.
//
// What holds:
//   - one thread at a time produces, and one at a time consumes; tokens are consumed in the order produced, at most
//     `tokens_in_flight_cap` are produced and not yet consumed, and a token's storage is reused once it is consumed
//     [OrderedStages.ConsumesInProductionOrderWithBoundedTokens];
//   - no more threads than the call's width has places work on tokens or consume them at once, the caller included
//     [ParallelCallers.ACallsWidthIsItsCallersCPUs];
//   - a helper plays the roles it finds vacant (produce the next token and work on it, or consume the oldest one
//     worked on) and leaves when it finds none; whoever makes a role vacant wakes the caller where it waits, or has a
//     helper lent for it, and a consume that hangs keeps its own thread alone, never a thread of the pool
//     [OrderedStages.TheCallerLeavesItsConsumesToStandIns, OrderedStages.AConsumeThatHangsKeepsNoPoolThread];
//   - the caller consumes (a write, which may wait on the system) only right after a check (check_between_waits),
//     asked before each consume of its own (where the call released the interpreter lock, each ask locks it again):
//     where no helper may run or be had, or once a token waited a step for one, and from then on for the rest of the
//     pass. Otherwise it leaves the consumes to the helpers
//     [ParallelCallers.ACallerBeginsNoWaitOnceSignalsEndedTheCall,
//     OrderedStages.TheCallerLeavesItsConsumesToStandIns,
//     OrderedStages.ACallerWokenBeforeItsStepEndsAsksTheCheckAgainBeforeItConsumes];
//   - once signals end the call, or the stop it works for is requested, the waits of the threads in a stage are
//     interrupted, the tokens left are dropped, and the pass fails with the failure of its first token in order that
//     failed, else EINTR
//     [OrderedStages.SignalsThatEndTheCallInterruptAConsumeWaitingOnAHelper,
//     OrderedStages.AStopThatLeavesATokenUnconsumedFailsTheCall,
//     OrderedStages.ACallWhoseStopWasRequestedFailsWhereverTheStopLands];
//   - once a stage fails, or throws, production stops and the tokens after the first failure are dropped; the pass
//     returns that failure [OrderedStages.FirstFailureStopsProductionAndIsReturned,
//     OrderedStages.ExceptionsInAnyStageBecomeErrors];
//   - a caller that goes on with the pass in a child forked by its check (a signal handler that forked and returned
//     there) ends it after that check, playing no role more, and fails it: the helpers stayed in the parent
//     [ParallelAfterFork.AChildThatGoesOnWithAPassWhoseStandInsWaitFailsIt];
// A `tokens_in_flight_cap` of 0 counts as 1 (not in the list: no test passes 0).
// Helpers are also no more than the threads of the pass (pass_threads() as it begins) less one, and no more than
// `tokens_in_flight_cap` less one (more would find no token); the pass returns only once no helper plays a role any
// more. Neither is in the list above: no test here counts the helpers (what one sees of the first is the bound on
// threads computing for the call and on tokens in flight), and the second is a lifetime that only a sanitizer sees.
// Nor is what the child's caller touches on its way out after a fork: it waits for no helper and touches neither the
// stand-ins nor their registry, but it still locks the pass's stop mutex for a moment, so a parent thread inside
// that short critical section at the fork would leave it blocked for good (a known gap, which no test can make
// happen on demand).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "platform/threads/body_status.hpp"

namespace quarn {

namespace parallel_detail {

// The stages of one pass, over tokens the pass knows only by their address.
class OrderedStagesBody {
public:
    // A token to produce into: a consumed one, else a new one; throws where none can be made.
    virtual void* acquire() = 0;
    // Returns to the free tokens one consumed, dropped, or that production did not fill.
    virtual void release(void* token) noexcept = 0;
    // Fills the next token; false where production has ended. May throw.
    virtual bool produce(void* token) = 0;
    virtual Status work(void* token) noexcept = 0;
    virtual Status consume(void* token) noexcept = 0;

protected:
    ~OrderedStagesBody() = default;
};

Status run_ordered_stages(std::size_t tokens_in_flight_cap, OrderedStagesBody& body);

// Token storage of a pass of ordered stages: a token is reused once consumed, so per-token state (buffers, compressor
// streams) is allocated about tokens_in_flight_cap times, not once per token.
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
    Status work(void* token) noexcept override { return run_body(work_, *static_cast<Token*>(token)); }
    Status consume(void* token) noexcept override { return run_body(consume_, *static_cast<Token*>(token)); }

private:
    TokenSlots<Token> tokens_;
    Produce& produce_;
    Work& work_;
    Consume& consume_;
};

}  // namespace parallel_detail

// A pass of ordered stages: `produce(Token&) -> bool` is called serially in order until it returns false;
// `work(Token&) -> Status` runs in parallel on up to `tokens_in_flight_cap` tokens; `consume(Token&) -> Status`
// runs serially in production order. The first failure stops production and is returned; no exception
// a stage throws escapes. (Used by the .nii.gz, Mgzip and jvol writers: chunks compressed in parallel, written in order.)
// Tokens are default-constructed and reused: `produce` receives a token that may keep an earlier
// token's state (its buffers keep their capacity), so it sets every field the later stages read.
// `work` and `consume` may also return void. Tokens after the first failure are not consumed; those produced
// already may still run `work`.
// The caller produces and works, leaves consuming to its helpers, and, with nothing to do, waits for the others in
// steps of kSignalCheckInterval, asking between them whether signals end its call, as described above.
template <class Token, class Produce, class Work, class Consume>
Status ordered_stages(std::size_t tokens_in_flight_cap, Produce&& produce, Work&& work, Consume&& consume) {
    parallel_detail::OrderedStagesOf<Token, std::remove_reference_t<Produce>, std::remove_reference_t<Work>,
                                     std::remove_reference_t<Consume>>
        body(produce, work, consume);
    return parallel_detail::run_ordered_stages(tokens_in_flight_cap, body);
}

}  // namespace quarn
