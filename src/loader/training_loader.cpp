// training_loader.cpp - origin planning, the patch cache with its look-ahead, and the statistics.
#include "loader/training_loader.hpp"

#include <algorithm>
#include <new>
#include <span>
#include <stdexcept>

#include "error/format.hpp"
#include "loader/loader_random.hpp"
#include "loader/volume_header.hpp"
#include "nifti/io/cropped.hpp"

namespace quarn::loader {

namespace {

// Volumes planned ahead at construction, at reset, and by the look-ahead.
constexpr std::uint64_t kPlannedAhead = 3;

// Appends origins of the grid until `origins` holds `count`: positions 0, s, 2s, ... up to the largest multiple
// of the stride s that is at most m per axis, combined with axis 0 outermost.
void add_grid_origins(const Extent3& m, const Extent3& stride, std::uint64_t count, std::vector<Extent3>& origins) {
    Extent3 positions{};
    for (int a = 0; a < 3; ++a) positions[a] = m[a] / stride[a] + 1;
    for (std::uint64_t i = 0; i < positions[0] && origins.size() < count; ++i)
        for (std::uint64_t j = 0; j < positions[1] && origins.size() < count; ++j)
            for (std::uint64_t k = 0; k < positions[2] && origins.size() < count; ++k)
                origins.push_back({i * stride[0], j * stride[1], k * stride[2]});
}

}  // namespace

std::string LoaderStats::text() const {
    return format("Training Data Loader Statistics:\n  Total volumes: {}\n  Current volume: {}/{}\n  Cached volumes: {}\n"
                  "  Patches processed: {}\n  Cache utilization: {}/{} patches\n",
                  total_volumes, current_volume + 1, total_volumes, cached_volumes, patches_processed, cached_patches,
                  cache_size);
}

Result<TrainingDataLoader> TrainingDataLoader::create(TrainingLoaderConfig config, std::optional<std::uint64_t> seed) {
    QUARN_CHECK(!config.volumes.empty(), Error::invalid_dimensions("No volumes provided"));
    QUARN_CHECK(config.patches_per_volume != 0, Error::invalid_dimensions("patches_per_volume must be positive"));
    QUARN_TRY(ChaCha12Rng generator, loader_generator(seed));
    TrainingDataLoader loader(std::move(config), generator);
    QUARN_TRY_STATUS(loader.preload());
    return loader;
}

Result<std::vector<Extent3>> TrainingDataLoader::plan_volume(const std::string& path) try {
    QUARN_TRY(const NiftiHeader header, read_volume_header(path));
    QUARN_CHECK(header.ndim >= 3, Error::invalid_dimensions("expected at least 3 spatial dimensions"));
    Extent3 m{};
    for (int a = 0; a < 3; ++a) {
        const auto dim = static_cast<std::uint64_t>(header.dim[a]);
        QUARN_CHECK(config_.patch_size[a] <= dim,
                    Error::invalid_dimensions(format("patch_size[{}]={} cannot exceed image dimension[{}]={}", a,
                                                     config_.patch_size[a], a, dim)));
        m[a] = dim - config_.patch_size[a];
    }
    const std::uint64_t count = config_.patches_per_volume;
    Extent3 stride{};
    if (!config_.randomize) {
        for (int a = 0; a < 3; ++a) {
            QUARN_CHECK(config_.patch_overlap[a] < config_.patch_size[a],
                        Error::invalid_dimensions("patch_size must be larger than patch_overlap in all dimensions"));
            stride[a] = config_.patch_size[a] - config_.patch_overlap[a];
        }
    }
    std::vector<Extent3> origins;
    origins.reserve(static_cast<std::size_t>(count));
    if (!config_.randomize) add_grid_origins(m, stride, count, origins);
    // Random mode, and the random origins that complete a grid too small for the count.
    while (origins.size() < count) {
        Extent3 origin{};
        for (int a = 0; a < 3; ++a) origin[a] = uniform_up_to(generator_, m[a]);
        origins.push_back(origin);
    }
    return origins;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed(format("cannot hold {} patch origins of {}", config_.patches_per_volume, path));
} catch (const std::length_error&) {
    return Error::allocation_failed(format("cannot hold {} patch origins of {}", config_.patches_per_volume, path));
}

Status TrainingDataLoader::preload() {
    const std::uint64_t count = std::min({config_.cache_size / config_.patches_per_volume,
                                          std::uint64_t{config_.volumes.size()}, kPlannedAhead});
    // Only the checks and the generator's advance matter: a volume is cut from a fresh plan at first use.
    for (std::uint64_t i = 0; i < count; ++i) QUARN_TRY_STATUS(plan_volume(config_.volumes[i]));
    return {};
}

Status TrainingDataLoader::cut_volume(std::uint64_t index) try {
    const std::string& path = config_.volumes[index];
    QUARN_TRY(const std::vector<Extent3> origins, plan_volume(path));
    std::vector<NiftiImage> patches;
    patches.reserve(origins.size());
    // gzip files come from the decompression cache after the first origin; others are mapped per origin.
    for (const Extent3& origin : origins) {
        Result<NiftiImage> patch = nifti::io::load_cropped(path, origin, config_.patch_size);
        if (!patch.ok()) return naming_loaded_file(std::move(patch).error(), path);
        patches.push_back(std::move(patch).value());
    }
    patch_cache_[index] = std::move(patches);
    return {};
} catch (const std::bad_alloc&) {
    return Error::allocation_failed(format("cannot hold the patches of {}", config_.volumes[index]));
}

Result<NiftiImage> TrainingDataLoader::next_patch() {
    if (pending_error_) {
        Error error = std::move(*pending_error_);
        pending_error_.reset();
        return error;
    }
    const std::uint64_t volumes = config_.volumes.size();
    while (current_volume_ < volumes) {
        auto entry = patch_cache_.find(current_volume_);
        if (entry == patch_cache_.end()) {
            // A failure leaves no entry, so the next call tries this volume again from a fresh plan.
            QUARN_TRY_STATUS(cut_volume(current_volume_));
            entry = patch_cache_.find(current_volume_);
        }
        std::vector<NiftiImage>& patches = entry->second;
        if (patches.empty()) {
            ++current_volume_;
            continue;
        }
        // First patch out, last patch into its place: p0, p3, p2, p1 for four origins.
        NiftiImage patch = std::move(patches.front());
        if (patches.size() > 1) patches.front() = std::move(patches.back());
        patches.pop_back();
        ++patches_processed_;
        if (patch_cache_.size() < kPlannedAhead && current_volume_ + 2 < volumes) {
            // The look-ahead only checks the volume after next early; its failure waits for the next call
            // so the patch just cut still reaches the caller.
            Result<std::vector<Extent3>> planned = plan_volume(config_.volumes[current_volume_ + 2]);
            if (!planned.ok()) pending_error_ = std::move(planned).error();
        }
        return patch;
    }
    return Error::iteration_exhausted("all patches processed");
}

Status TrainingDataLoader::reset() {
    patch_cache_.clear();
    current_volume_ = 0;
    patches_processed_ = 0;
    pending_error_.reset();
    return preload();
}

LoaderStats TrainingDataLoader::stats() const {
    LoaderStats stats;
    stats.total_volumes = config_.volumes.size();
    stats.current_volume = current_volume_;
    stats.cached_volumes = patch_cache_.size();
    stats.patches_processed = patches_processed_;
    for (const auto& [index, patches] : patch_cache_) stats.cached_patches += patches.size();
    stats.cache_size = config_.cache_size;
    return stats;
}

}  // namespace quarn::loader
