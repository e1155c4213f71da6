// samples.hpp - a jvol file's physical sample values to and from the stored values of an image's element type.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "array/half.hpp"
#include "array/saturate.hpp"
#include "kernels/half.hpp"
#include "nifti/image/image.hpp"

namespace quarn::jvol {

// A stored value as a double, exactly (half types through their exact float widening).
template <class T>
double stored_as_f64(T v) {
    if constexpr (std::is_same_v<T, Float16>) {
        return f16_to_f64(v.bits);
    } else if constexpr (std::is_same_v<T, BFloat16>) {
        return static_cast<double>(bf16_to_f32(v.bits));
    } else {
        return static_cast<double>(v);
    }
}

// A jvol file's scaling, as both directions apply it. Slope and intercept are read by the rule every header's
// are read by (a slope of 0 as 1, one that is not finite as no scaling), so a loaded image's own scaling turns
// its stored values back into the file's samples, the sign of a zero included. The identity converts only, both
// ways: x * 1 + 0 and x - (-0.0) would turn -0.0 into +0.0 (and quiet a signalling NaN). Whether it is the
// identity is decided on the doubles, as for every image; the single-precision route computes with both rounded
// to float.
struct SampleScaling {
    double slope = 1.0, inter = 0.0;
    float slope_f = 1.0f, inter_f = 0.0f;
    bool identity = true;

    explicit SampleScaling(LinearScaling s)
        : slope(s.slope),
          inter(s.intercept),
          slope_f(static_cast<float>(s.slope)),
          inter_f(static_cast<float>(s.intercept)),
          identity(s.identity()) {}
    // The fields of a file as they are stored.
    SampleScaling(double file_slope, double file_inter) : SampleScaling(linear_scaling(file_slope, file_inter)) {}
};

// The physical value the file holds for a stored value: stored x slope + intercept in doubles.
template <class T>
double physical_from_stored(T v, const SampleScaling& s) {
    const double x = stored_as_f64(v);
    return s.identity ? x : x * s.slope + s.inter;
}

// x - inter, the first step back from a physical sample to a stored value. A zero intercept is not subtracted: that
// leaves every x as it is, except that x - (-0.0) turns -0.0 into +0.0, while the header's rule keeps the sign
// (stored x slope + (-0.0) is stored x slope). So x / slope is a stored value the rule turns back into x, zeros with
// their sign, whatever the slope's sign.
template <class F>
F minus_intercept(F x, F inter) {
    return inter == 0 ? x : x - inter;
}

// (x - inter) / slope in doubles: the stored value a physical sample stands for, before it takes its type.
inline double stored_quotient(double x, const SampleScaling& s) {
    return s.identity ? x : minus_intercept(x, s.inter) / s.slope;
}

// A stored value computed in doubles, as type T: rounded half away from zero and saturated (integers, NaN giving 0),
// rounded to nearest even (float), or narrowed from the double directly (half, bfloat16).
template <class T>
T stored_as(double v) {
    if constexpr (std::is_integral_v<T>) {
        return saturate_round<T>(v);
    } else if constexpr (std::is_same_v<T, Float16>) {
        return Float16{f64_to_f16(v)};
    } else if constexpr (std::is_same_v<T, BFloat16>) {
        return BFloat16{f64_to_bf16(v)};
    } else {
        return static_cast<T>(v);
    }
}

// The stored value of type T for a physical sample decoded in doubles.
template <class T>
T stored_from_physical(double x, const SampleScaling& s) {
    return stored_as<T>(stored_quotient(x, s));
}

// The same for a sample of a lossless file, given whether the file codes its samples as integers. An integer sample
// has no sign of zero, and the stored value it stands for is an integer's (integer images are the ones coded so),
// whose zero is +0: a zero quotient is +0 whatever the slope's sign, as an integer target gives it. (0 / -2 is -0.0,
// which the header's rule, stored x slope + (-0.0), would turn into +0.0 where the saved stored 0 gives -0.0.) A float
// sample keeps the sign of its zero, and the quotient carries it back.
template <class T>
T stored_from_lossless_sample(double x, bool integer_sample, const SampleScaling& s) {
    const double v = stored_quotient(x, s);
    return stored_as<T>(integer_sample && v == 0 ? 0.0 : v);
}

// The same for a sample decoded in single precision: in floats, except for a double target, which widens
// the sample and works in doubles.
template <class T>
T stored_from_physical(float x, const SampleScaling& s) {
    if constexpr (std::is_same_v<T, double>) {
        return stored_from_physical<double>(static_cast<double>(x), s);
    } else {
        const float v = s.identity ? x : minus_intercept(x, s.inter_f) / s.slope_f;
        if constexpr (std::is_integral_v<T>) {
            return saturate_round<T>(v);
        } else if constexpr (std::is_same_v<T, Float16>) {
            return Float16{f32_to_f16(v)};
        } else if constexpr (std::is_same_v<T, BFloat16>) {
            return BFloat16{f32_to_bf16(v)};
        } else {
            return v;
        }
    }
}

// An integer in integer type T, clamped to T's range: what rounding and saturating its exact double
// gives, without the rounding.
template <class T, class U>
T saturate_integer(U v) {
    if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Two stored values are the same value: equal, or both NaN (-0 and +0 count as equal).
template <class T>
bool same_stored_value(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return a == b;
    } else {
        const double x = stored_as_f64(a), y = stored_as_f64(b);
        return x == y || (x != x && y != y);
    }
}

}  // namespace quarn::jvol
