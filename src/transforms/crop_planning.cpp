// crop_planning.cpp - random and label-aware crop-region planning on the seeded generator.
#include "transforms/crop_planning.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "array/saturate.hpp"
#include "error/format.hpp"
#include "nifti/image/image.hpp"
#include "platform/threads/parallel.hpp"
#include "transforms/random.hpp"

namespace quarn::transforms::crop {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

CropRegion region_from_start(const Extent3& start, const Extent3& shape, const Extent3& patch) {
    CropRegion r;
    for (std::size_t a = 0; a < 3; ++a) {
        r.start[a] = start[a];
        r.end[a] = std::min(shape[a], saturating_add(start[a], patch[a]));
        r.size[a] = r.end[a] - r.start[a];
    }
    return r;
}

// The caller's count is taken at its word, but a count no memory can hold is refused, not aborted on.
Result<std::vector<CropRegion>> reserved_regions(std::uint64_t count) {
    std::vector<CropRegion> regions;
    try {
        if (count > regions.max_size()) throw std::bad_alloc();
        regions.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("cannot reserve {} crop regions", count));
    }
    return regions;
}

// Voxels of one class (foreground or background) in index order (axis 0 slowest, axis 2 fastest),
// found by rank without listing them: a running count per unit of that order (one axis-2 run of at
// most kSegment voxels of one (i, j) line) locates the unit, and a scan of the unit finds the voxel.
// The rank-k voxel is the one a full voxel list would hold at position k, so draws pick the same
// voxels as with a list, with a table of a few bytes per line instead of 8-24 bytes per voxel.
class LabelClassRanks {
public:
    static constexpr std::uint64_t kSegment = 4096;

    std::uint64_t count() const { return prefix_.empty() ? 0 : prefix_.back(); }

    // The voxel of rank `rank` (< count()) of class `foreground` in index order.
    Extent3 voxel_of_rank(const LabelVolumeF32& label, bool foreground, float threshold, std::uint64_t rank) const {
        const auto unit_end = std::upper_bound(prefix_.begin() + 1, prefix_.end(), rank);
        const auto unit = static_cast<std::uint64_t>(unit_end - (prefix_.begin() + 1));
        std::uint64_t left = rank - prefix_[unit];
        const std::uint64_t line = unit / segments_, segment = unit % segments_;
        const std::uint64_t i = line / label.shape[1], j = line % label.shape[1];
        const float* row = label.first + static_cast<std::int64_t>(i) * label.strides[0] +
                           static_cast<std::int64_t>(j) * label.strides[1];
        const std::uint64_t k_end = std::min(label.shape[2], (segment + 1) * kSegment);
        for (std::uint64_t k = segment * kSegment; k < k_end; ++k) {
            const float v = row[static_cast<std::int64_t>(k) * label.strides[2]];
            if (in_class(v, foreground, threshold) && left-- == 0) return {i, j, k};
        }
        // Unreachable while the label is unchanged (counts and scan share one predicate); a mapped file
        // rewritten by another process meanwhile gets a voxel of the right unit instead of a crash.
        return {i, j, segment * kSegment};
    }

    static bool in_class(float v, bool foreground, float threshold) {
        return foreground ? v > threshold : v <= threshold;
    }

    // Both classes' ranks. Requires a non-empty label.
    static Result<std::array<LabelClassRanks, 2>> build(const LabelVolumeF32& label, float threshold);

private:
    std::uint64_t segments_ = 1;          // units per (i, j) line
    std::vector<std::uint64_t> prefix_;   // prefix_[u] = voxels of the class before unit u
};

// Where each unit's count lives: the table is laid out in the label's memory axis order, so the pass
// over the voxels, which follows memory, walks the table sequentially too.
struct UnitTable {
    std::array<std::size_t, 3> order;  // axes by decreasing stride magnitude: outer loop first
    Extent3 stride;                    // per axis; axis 2 counts in units of kSegment voxels
    std::uint64_t units;

    UnitTable(const LabelVolumeF32& label, std::uint64_t segments) : order{0, 1, 2} {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::llabs(label.strides[a]) > std::llabs(label.strides[b]);
        });
        const Extent3 len{label.shape[0], label.shape[1], segments};
        std::uint64_t s = 1;
        for (std::size_t r = 3; r-- > 0;) {
            stride[order[r]] = s;
            s *= len[order[r]];
        }
        units = s;
    }
    std::uint64_t coord(std::size_t axis, std::uint64_t index) const {
        return (axis == 2 ? index / LabelClassRanks::kSegment : index) * stride[axis];
    }
};

// The common case of a label stored with axis 0 or 1 fastest: voxels and counts both run in steps of
// one, a loop the compiler vectorises. Returns how many voxels satisfy `also`.
template <class In, class Also>
std::uint64_t count_contiguous_run(const float* __restrict values, std::uint64_t count,
                                   std::uint32_t* __restrict counts, const In& in, const Also& also) {
    std::uint64_t also_total = 0;
    for (std::uint64_t z0 = 0; z0 < count; z0 += std::uint64_t{1} << 30) {
        const std::uint64_t z1 = std::min(count, z0 + (std::uint64_t{1} << 30));
        std::uint32_t also_run = 0;
        for (std::uint64_t z = z0; z < z1; ++z) {
            counts[z] += in(values[z]);
            also_run += also(values[z]);
        }
        also_total += also_run;
    }
    return also_total;
}

// Adds to each unit's count the voxels with in(v) over the part of the label where the outer loop
// axis runs over [x0, x1) and the middle one over [y0, y1), in memory order; returns how many of those
// voxels satisfy also(v).
template <class In, class Also>
std::uint64_t count_block(const LabelVolumeF32& label, const UnitTable& table, std::uint32_t* counts,
                          std::array<std::uint64_t, 4> bounds, const In& in, const Also& also) {
    const Extent3& n = label.shape;
    const std::size_t a = table.order[0], b = table.order[1], c = table.order[2];
    const std::int64_t step = label.strides[c];
    std::uint64_t also_total = 0;
    for (std::uint64_t x = bounds[0]; x < bounds[1]; ++x) {
        for (std::uint64_t y = bounds[2]; y < bounds[3]; ++y) {
            const float* line = label.first + static_cast<std::int64_t>(x) * label.strides[a] +
                                static_cast<std::int64_t>(y) * label.strides[b];
            const std::uint64_t base = table.coord(a, x) + table.coord(b, y);
            if (c == 2) {
                // One unit per segment of the run: count in registers.
                for (std::uint64_t k0 = 0; k0 < n[2]; k0 += LabelClassRanks::kSegment) {
                    const std::uint64_t k1 = std::min(n[2], k0 + LabelClassRanks::kSegment);
                    std::uint32_t f = 0, g = 0;
                    for (std::uint64_t k = k0; k < k1; ++k) {
                        const float v = line[static_cast<std::int64_t>(k) * step];
                        f += in(v);
                        g += also(v);
                    }
                    counts[base + table.coord(2, k0)] += f;
                    also_total += g;
                }
            } else if (step == 1 && table.stride[c] == 1) {
                also_total += count_contiguous_run(line, n[c], counts + base, in, also);
            } else {
                for (std::uint64_t z = 0; z < n[c]; ++z) {
                    const float v = line[static_cast<std::int64_t>(z) * step];
                    counts[base + z * table.stride[c]] += in(v);
                    also_total += also(v);
                }
            }
        }
    }
    return also_total;
}

// count_block over the whole label, split on the pool along the outer or middle loop axis, whichever
// is not axis 2: distinct indices of axes 0 and 1 own distinct units, so pieces never share a count.
template <class In, class Also>
Result<std::uint64_t> count_per_unit(const LabelVolumeF32& label, const UnitTable& table, std::uint32_t* counts,
                                     const In& in, const Also& also) {
    const Extent3& n = label.shape;
    const bool split_outer = table.order[0] != 2;
    const std::uint64_t split_len = n[table.order[split_outer ? 0 : 1]];
    const std::uint64_t per_index = n[0] * n[1] * n[2] / split_len;
    // Pieces of about 2^18 voxels: long enough to amortise a task, short enough to balance.
    const std::size_t grain = static_cast<std::size_t>(std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / per_index));
    std::atomic<std::uint64_t> also_total{0};
    QUARN_TRY_STATUS(parallel_for(split_len, grain, [&](std::size_t begin, std::size_t end) {
        const std::array<std::uint64_t, 4> bounds =
            split_outer ? std::array<std::uint64_t, 4>{begin, end, 0, n[table.order[1]]}
                        : std::array<std::uint64_t, 4>{0, n[table.order[0]], begin, end};
        also_total.fetch_add(count_block(label, table, counts, bounds, in, also), std::memory_order_relaxed);
    }));
    return also_total.load();
}

Result<std::array<LabelClassRanks, 2>> LabelClassRanks::build(const LabelVolumeF32& label, float threshold) {
    const Extent3& n = label.shape;
    const std::uint64_t segments = (n[2] + kSegment - 1) / kSegment;
    // Units never outnumber voxels, whose count the label's array already checked.
    const UnitTable table(label, segments);
    const auto foreground = [threshold](float v) -> std::uint32_t { return v > threshold; };
    const auto background = [threshold](float v) -> std::uint32_t { return v <= threshold; };
    const auto none = [](float) -> std::uint32_t { return 0; };

    std::array<LabelClassRanks, 2> ranks;
    try {
        std::vector<std::uint32_t> fg(table.units, 0), bg(table.units, 0);
        // Background is counted per unit only when NaN voxels make it more than the complement of the
        // foreground; a label without NaN (the usual case) needs a single pass.
        QUARN_TRY(const std::uint64_t bg_total, count_per_unit(label, table, fg.data(), foreground, background));
        std::uint64_t fg_total = 0;
        for (std::uint32_t f : fg) fg_total += f;
        const bool complement = fg_total + bg_total == n[0] * n[1] * n[2];
        if (!complement) QUARN_TRY_STATUS(count_per_unit(label, table, bg.data(), background, none));

        for (std::size_t cls = 0; cls < 2; ++cls) {
            LabelClassRanks& r = ranks[cls];
            r.segments_ = segments;
            r.prefix_.resize(table.units + 1);
            r.prefix_[0] = 0;
            std::uint64_t u = 0;
            for (std::uint64_t i = 0; i < n[0]; ++i)
                for (std::uint64_t j = 0; j < n[1]; ++j)
                    for (std::uint64_t s = 0; s < segments; ++s, ++u) {
                        const std::uint64_t t = i * table.stride[0] + j * table.stride[1] + s * table.stride[2];
                        const std::uint64_t unit_len = std::min(kSegment, n[2] - s * kSegment);
                        const std::uint64_t c = cls == 0 ? fg[t] : complement ? unit_len - fg[t] : bg[t];
                        r.prefix_[u + 1] = r.prefix_[u] + c;
                    }
        }
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("cannot index a label of {} x {} x {} voxels", n[0], n[1], n[2]));
    }
    return ranks;
}

}  // namespace

CropRegion region_around_point(const Extent3& centre, const Extent3& shape, const Extent3& patch) {
    Extent3 start{};
    for (std::size_t a = 0; a < 3; ++a) {
        const std::uint64_t half = patch[a] / 2;
        start[a] = centre[a] < half ? 0 : centre[a] - half;
    }
    return region_from_start(start, shape, patch);
}

CropRegion center_crop_region(const Extent3& shape, const Extent3& patch) {
    Extent3 start{};
    for (std::size_t a = 0; a < 3; ++a) start[a] = shape[a] > patch[a] ? (shape[a] - patch[a]) / 2 : 0;
    return region_from_start(start, shape, patch);
}

Result<std::vector<CropRegion>> compute_random_spatial_crops(const Extent3& shape, const Extent3& patch,
                                                             std::uint64_t num_samples,
                                                             const RandomCropOptions& options) {
    for (std::size_t a = 0; a < 3; ++a) {
        if (shape[a] == 0) return std::vector<CropRegion>{};
        if (!options.allow_smaller && patch[a] > shape[a]) return std::vector<CropRegion>{};
    }
    SeededRng rng = rng_from_seed(options.seed.value_or(kDefaultCropSeed));
    QUARN_TRY(std::vector<CropRegion> regions, reserved_regions(num_samples));
    Extent3 range{};
    for (std::size_t a = 0; a < 3; ++a)
        range[a] = options.allow_smaller ? shape[a] : std::max<std::uint64_t>(shape[a] - patch[a], 1);
    for (std::uint64_t s = 0; s < num_samples; ++s) {
        Extent3 start{};
        for (std::size_t a = 0; a < 3; ++a) start[a] = rng.index_below(range[a]);
        regions.push_back(region_from_start(start, shape, patch));
    }
    return regions;
}

Result<std::vector<CropRegion>> compute_crop_regions(const LabelVolumeF32& label, std::uint64_t num_samples,
                                                     const LabelCropOptions& options) {
    const std::uint64_t n = num_samples;
    const Extent3& shape = label.shape;
    const Extent3& patch = options.patch_size;
    SeededRng rng = rng_from_seed(options.seed.value_or(kDefaultCropSeed));

    const bool empty = shape[0] == 0 || shape[1] == 0 || shape[2] == 0;
    std::array<LabelClassRanks, 2> ranks;
    if (!empty) {
        QUARN_TRY(ranks, LabelClassRanks::build(label, options.threshold));
    }
    const LabelClassRanks& foreground = ranks[0];
    const LabelClassRanks& background = ranks[1];
    if (foreground.count() == 0)
        return compute_random_spatial_crops(shape, patch, n, RandomCropOptions{options.seed, true});

    const auto sample = [&](const LabelClassRanks& cls, bool is_foreground) {
        const std::uint64_t rank = rng.index_below(cls.count());
        return region_around_point(cls.voxel_of_rank(label, is_foreground, options.threshold, rank), shape, patch);
    };

    QUARN_TRY(std::vector<CropRegion> regions, reserved_regions(n));
    // Truncated toward zero and saturated: a negative or NaN quotient gives 0, infinity the largest count.
    const auto num_pos = saturate_cast<std::uint64_t>(static_cast<float>(n) / (options.pos_neg_ratio + 1.0f));
    const std::uint64_t positives = std::min(n, std::max(num_pos, options.min_pos_samples));
    // Ratios in [-1, 0) can make num_pos exceed n: then there are no negative draws at all.
    const std::uint64_t negatives = num_pos < n ? n - num_pos : 0;
    try {
        for (std::uint64_t s = 0; s < positives; ++s) regions.push_back(sample(foreground, true));
        if (background.count() != 0)
            for (std::uint64_t s = 0; s < negatives; ++s) regions.push_back(sample(background, false));
        while (regions.size() < n) {
            if (rng.chance(0.5f)) {
                regions.push_back(sample(foreground, true));
            } else if (background.count() != 0) {
                regions.push_back(sample(background, false));
            }
        }
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("cannot hold {} crop regions", n));
    }
    regions.resize(static_cast<std::size_t>(n));
    return regions;
}

Result<std::vector<CropRegion>> compute_crop_regions(const NiftiImage& label, std::uint64_t num_samples,
                                                     const LabelCropOptions& options) {
    // Unscaled float32 voxels are read where they lie; anything else is converted once.
    NdArray<float> converted;
    NdView<float> view;
    if (auto direct = is_unscaled(label.header) ? label.as_f32_view() : std::nullopt) {
        view = std::move(*direct);
    } else {
        QUARN_TRY(converted, label.to_f32());
        view = NdView<float>{converted.first(), converted.shape(), converted.strides()};
    }
    if (view.shape.size() != 3) return std::vector<CropRegion>{};
    LabelVolumeF32 volume{view.first, {view.shape[0], view.shape[1], view.shape[2]},
                          {view.strides[0], view.strides[1], view.strides[2]}};
    return compute_crop_regions(volume, num_samples, options);
}

}  // namespace quarn::transforms::crop
