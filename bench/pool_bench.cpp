// pool_bench.cpp - what the pool costs a small call: three parallel passes of eight pieces of about 3 us each, as a
// z-normalisation of a small image makes, called again and again from one thread.
//
// Rows, each the median of --rounds rounds of --calls calls, in microseconds per call:
//   - one thread: the pieces alone, one after another (with_thread_limit(1));
//   - outside a public call: each pass reads the thread's CPUs and opens a width of its own;
//   - in a public call: the call reads its CPUs once, at its first pass, and its passes share one width, as a call
//     from Python does;
//   - in a public call, one arena entry: the three passes inside one entry into an arena of the pool's, the most that
//     keeping an arena reserved for the whole call could save over entering one per pass;
//   - z-normalising a 64^3 float32 image in a public call, a call from Python without the interpreter's part: three
//     passes over 1 MiB of values, where which thread reads which part of them counts too.
// Run it pinned to the CPUs to measure on, e.g. `taskset -c 0-3 build/bench/pool_bench`; the pool sizes itself to
// the main thread's CPUs when it first runs.
//
//   pool_bench [--calls 20000] [--rounds 9] [--piece-us 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "nifti/image/image.hpp"
#include "platform/threads/parallel.hpp"
#include "timing.hpp"
#include "transforms/intensity.hpp"

namespace {

using namespace quarn;

constexpr std::size_t kPasses = 3;
constexpr std::size_t kPieces = 8;

volatile std::uint64_t sink = 0;

// A piece of `iterations` steps of arithmetic, the same work on every thread.
void piece(std::uint64_t iterations) {
    std::uint64_t x = 0;
    for (std::uint64_t k = 0; k < iterations; ++k) x = x * 6364136223846793005u + k;
    sink = sink + x;
}

// Iterations that take about `micros` on one thread.
std::uint64_t iterations_for(double micros) {
    std::uint64_t iterations = 1000;
    for (;;) {
        const double seconds = bench::median_seconds(5, [&] { piece(iterations); });
        if (seconds * 1e6 >= micros) return static_cast<std::uint64_t>(iterations * micros / (seconds * 1e6));
        iterations *= 2;
    }
}

void passes(std::uint64_t iterations) {
    for (std::size_t pass = 0; pass < kPasses; ++pass)
        (void)parallel_for(kPieces, 1, [&](std::size_t, std::size_t) { piece(iterations); });
}

template <class Call>
double micros_per_call(int calls, int rounds, const Call& call) {
    for (int i = 0; i < calls / 10; ++i) call();  // warm-up: the workers started and the arenas made
    std::vector<double> per_call;
    for (int round = 0; round < rounds; ++round) {
        const double seconds = bench::seconds_of([&] {
            for (int i = 0; i < calls; ++i) call();
        });
        per_call.push_back(seconds * 1e6 / calls);
    }
    std::sort(per_call.begin(), per_call.end());
    return per_call[per_call.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 20000, rounds = 9;
    double piece_us = 3.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--calls") {
            calls = std::atoi(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        } else if (option == "--piece-us") {
            piece_us = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::uint64_t iterations = iterations_for(piece_us);
    constexpr std::uint64_t kSide = 64;
    std::vector<float> values(kSide * kSide * kSide);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i * 2654435761u % 1000) * 0.1f;
    Result<NdArray<float>> array =
        NdArray<float>::from_values_column_major(std::span<const float>(values), Shape{kSide, kSide, kSide});
    if (!array) {
        std::fprintf(stderr, "no memory for the image\n");
        return 1;
    }
    const NiftiImage image = NiftiImage::from_array(TypedArray(std::move(array).value()));
    std::printf("%zu passes of %zu pieces of %.1f us, %d calls a round, median of %d rounds; %u CPUs, pool of %u\n",
                kPasses, kPieces, piece_us, calls, rounds, thread_cpu_count(), pool_size());
    struct Row {
        const char* name;
        double micros;
    };
    const Row rows[] = {
        {"one thread", micros_per_call(calls, rounds, [&] { with_thread_limit(1, [&] { passes(iterations); }); })},
        {"outside a public call", micros_per_call(calls, rounds, [&] { passes(iterations); })},
        {"in a public call", micros_per_call(calls, rounds, [&] {
             const PublicCall call;
             passes(iterations);
         })},
        {"in a public call, one arena entry", micros_per_call(calls, rounds, [&] {
             const PublicCall call;
             parallel_detail::pool_entered([&] { passes(iterations); });
         })},
        {"z-normalising 64^3 in a public call", micros_per_call(calls, rounds, [&] {
             const PublicCall call;
             if (!transforms::intensity::z_normalize(image)) std::abort();
         })},
    };
    for (const Row& row : rows) std::printf("%-40s %8.2f us per call\n", row.name, row.micros);
}
