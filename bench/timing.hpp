// timing.hpp - the timing rule of the C++ benchmarks: the best, or the median, wall time of N runs of a call.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace quarn::bench {

// Wall time of one call of `run`, in seconds.
template <class Run>
double seconds_of(const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `runs` calls, in seconds: the run least disturbed by the rest of the machine. `prepare` runs
// untimed before each call, for calls that work in place and need their input restored.
template <class Prepare, class Run>
double best_seconds(int runs, const Prepare& prepare, const Run& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        prepare();
        best = std::min(best, seconds_of(run));
    }
    return best;
}

template <class Run>
double best_seconds(int runs, const Run& run) {
    return best_seconds(runs, [] {}, run);
}

// The median of `runs` calls, in seconds.
template <class Run>
double median_seconds(int runs, const Run& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds_of(run));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace quarn::bench
