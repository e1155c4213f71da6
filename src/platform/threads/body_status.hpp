// body_status.hpp - the layer's rule for a failure on another thread: a body's Status, or its exception as an error,
// and the failure of the lowest-indexed piece or item of a pass. (The words are those of README.md in this folder.)
//
// What holds:
//   - no exception leaves a body: std::bad_alloc becomes AllocationFailed, another exception an Io error with its
//     what() text, anything else "unknown exception" [ParallelFor.ThrowingBodiesBecomeErrors,
//     OrderedStages.ExceptionsInAnyStageBecomeErrors];
//   - of the failures recorded, the lowest-indexed one is kept, whatever the order they came in
//     [ParallelFor.LowestFailingPieceWinsAndEveryPieceStillRuns,
//     ParallelForEachWaiting.EveryItemRunsOnceAndTheLowestFailureWins].
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "error/error.hpp"

namespace quarn::parallel_detail {

// The exception being handled as an error: std::bad_alloc -> AllocationFailed, another std::exception
// -> Io (other) with its what() text, anything else -> Io (other) "unknown exception". Call only inside
// a catch block.
Error error_from_current_exception() noexcept;

// Runs a body (a piece's, an item's, or the work or consume stage's: a Status- or void-returning callable); an
// exception becomes its error. (The produce stage returns a bool, and its pass catches what it throws.)
template <class F, class... Args>
Status run_body(F& f, Args&&... args) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
            f(std::forward<Args>(args)...);
            return {};
        } else {
            return f(std::forward<Args>(args)...);
        }
    } catch (...) {
        return error_from_current_exception();
    }
}

// Keeps the failure of the lowest-indexed piece (or item) seen so far.
class LowestFailure {
public:
    void record(std::size_t index, Error error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_ || index < index_) {
            index_ = index;
            error_ = std::move(error);
        }
    }
    // The failure kept, or ok; once every piece or item has ended.
    Status result() {
        if (error_) return std::move(*error_);
        return {};
    }

private:
    std::mutex mutex_;
    std::size_t index_ = 0;
    std::optional<Error> error_;
};

}  // namespace quarn::parallel_detail
