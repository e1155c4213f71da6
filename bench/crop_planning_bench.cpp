// crop_planning_bench.cpp - label-aware crop planning against one pass over the same label map.
//
// Label 256 x 256 x 176 float32, column-major (as decoded from a file), 1% foreground in blobs. Planning
// 100 regions (the default 1:1 positive/negative split) is timed against the cheapest full pass a planner
// must make: counting the foreground voxels on one thread. Planning runs on the pool (all cores) and, for
// comparison, limited to one thread. Each figure is the best of 9 runs.
#include <cstdio>
#include <random>
#include <vector>

#include "platform/threads/call_width.hpp"
#include "timing.hpp"
#include "transforms/crop_planning.hpp"

namespace {

using namespace quarn;
using quarn::bench::best_seconds;

constexpr std::uint64_t kDims[3] = {256, 256, 176};
constexpr std::uint64_t kVoxels = kDims[0] * kDims[1] * kDims[2];
constexpr int kRuns = 9;

}  // namespace

int main() {
    // Foreground: cubes of side 8 at random places until 1% of the voxels are set.
    std::vector<float> label(kVoxels, 0.0f);
    std::mt19937_64 gen(1);
    std::uint64_t set = 0;
    while (set < kVoxels / 100) {
        const std::uint64_t x = gen() % (kDims[0] - 8), y = gen() % (kDims[1] - 8), z = gen() % (kDims[2] - 8);
        for (std::uint64_t k = z; k < z + 8; ++k)
            for (std::uint64_t j = y; j < y + 8; ++j)
                for (std::uint64_t i = x; i < x + 8; ++i) {
                    float& v = label[i + kDims[0] * (j + kDims[1] * k)];
                    set += v == 0.0f;
                    v = 1.0f;
                }
    }
    const LabelVolumeF32 volume{label.data(), {kDims[0], kDims[1], kDims[2]},
                                {1, static_cast<std::int64_t>(kDims[0]), static_cast<std::int64_t>(kDims[0] * kDims[1])}};

    volatile std::uint64_t sink = 0;
    const double pass = best_seconds(kRuns, [&] {
        std::uint64_t n = 0;
        for (float v : label) n += v > 0.0f;
        sink = n;
    });
    LabelCropOptions options;
    options.patch_size = {96, 96, 96};
    const double plan = best_seconds(kRuns, [&] {
        auto regions = transforms::crop::compute_crop_regions(volume, 100, options);
        sink = regions.ok() ? regions->size() : 0;
    });
    const double plan_one_thread = with_thread_limit(1, [&] {
        return best_seconds(kRuns, [&] {
            auto regions = transforms::crop::compute_crop_regions(volume, 100, options);
            sink = regions.ok() ? regions->size() : 0;
        });
    });
    const double random_plan = best_seconds(kRuns, [&] {
        auto regions = transforms::crop::compute_random_spatial_crops(volume.shape, options.patch_size, 100, {});
        sink = regions.ok() ? regions->size() : 0;
    });
    std::printf("label %llu x %llu x %llu float32, %.2f%% foreground\n", static_cast<unsigned long long>(kDims[0]),
                static_cast<unsigned long long>(kDims[1]), static_cast<unsigned long long>(kDims[2]),
                100.0 * static_cast<double>(set) / static_cast<double>(kVoxels));
    std::printf("one pass (count foreground)      %8.2f ms\n", pass * 1e3);
    std::printf("plan 100 label-aware regions     %8.2f ms  (%.2fx the pass)\n", plan * 1e3, plan / pass);
    std::printf("  the same on one thread         %8.2f ms  (%.2fx the pass)\n", plan_one_thread * 1e3,
                plan_one_thread / pass);
    std::printf("plan 100 random regions          %8.4f ms\n", random_plan * 1e3);
    return 0;
}
