// saturate.hpp - the one float-to-integer conversion: rounds as asked, clamps to the target, NaN -> 0.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace quarn {

// Converts an already-rounded (or truncating) float to integer type I, saturating at I's bounds.
// A plain cast of an out-of-range float is undefined behaviour, so every conversion goes through here.
template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F value) {
    if (std::isnan(value)) return I{0};
    // 2^digits is exact in F for every integer type here; compare against it, not against max(),
    // which may not be representable (e.g. 2^63 - 1 rounds up to 2^63 in double).
    constexpr F upper = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);  // 2^digits
    constexpr F lower = static_cast<F>(std::numeric_limits<I>::min());                  // 0 or -2^digits
    if (value >= upper) return std::numeric_limits<I>::max();
    if (value <= lower) return std::numeric_limits<I>::min();
    return static_cast<I>(value);  // truncates toward zero, in range
}

// Round half away from zero, then saturate.
template <std::integral I, std::floating_point F>
I saturate_round(F value) {
    return saturate_cast<I>(std::round(value));
}

}  // namespace quarn
