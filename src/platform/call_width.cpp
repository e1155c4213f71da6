// call_width.cpp - a call's places, taken and given back here and in every outer width.
#include "platform/call_width.hpp"

#include <algorithm>

namespace quarn::parallel_detail {

namespace {

// The width the thread computes for (ComputingFor).
constinit thread_local CallWidth* t_width = nullptr;

}  // namespace

CallWidth::CallWidth(std::size_t most, CallWidth* outer, std::size_t held) noexcept
    : most_(std::max<std::size_t>(most, 1)), used_(held), outer_(outer) {}

// Reserves up to `wanted` places here with a compare-and-swap loop, then asks the outer width for
// the same count. If the outer grants fewer, the surplus is handed back here only, because the
// outer chain already took just what it granted. Example: most_ 4, used 1, wanted 5 gives got 3;
// if the outer grants 2, used_ drops by 1 and 2 is returned.
std::size_t CallWidth::take(std::size_t wanted) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    std::size_t got = 0;
    do {
        // A failed compare_exchange_weak reloads `used`, so this test runs again against the fresh
        // count.
        if (wanted == 0 || used >= most_) return 0;
        got = std::min(wanted, most_ - used);
    } while (!used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed));
    if (outer_ == nullptr) return got;
    const std::size_t outer_got = outer_->take(got);
    if (outer_got < got) used_.fetch_sub(got - outer_got, std::memory_order_relaxed);
    return outer_got;
}

void CallWidth::give(std::size_t count) noexcept {
    // Subtracts at every level of the chain, matching what take added there; a count of 0 touches
    // nothing.
    for (CallWidth* width = this; width != nullptr && count > 0; width = width->outer_)
        width->used_.fetch_sub(count, std::memory_order_relaxed);
}

void CallWidth::take_back_one() noexcept {
    // Adds one at every level without checking most_, so a width may stand one over its limit.
    for (CallWidth* width = this; width != nullptr; width = width->outer_)
        width->used_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t CallWidth::room() const noexcept {
    // The smallest free count along the chain, starting from this width's most_. A width over its
    // limit after take_back_one counts as 0 free.
    std::size_t room = most_;
    for (const CallWidth* width = this; width != nullptr; width = width->outer_) {
        const std::size_t used = width->used_.load(std::memory_order_relaxed);
        room = std::min(room, used < width->most_ ? width->most_ - used : 0);
    }
    return room;
}

CallWidth* current_width() noexcept { return t_width; }

ComputingFor::ComputingFor(CallWidth* width) noexcept : previous_(t_width) { t_width = width; }
ComputingFor::~ComputingFor() { t_width = previous_; }

}  // namespace quarn::parallel_detail
