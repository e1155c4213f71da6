// training_loader.hpp - the planned patch loader: patch origins per volume (random or a grid with overlap), the
// patch cache keyed by volume, look-ahead planning and the statistics text. It runs on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "transforms/random.hpp"

namespace quarn::loader {

struct TrainingLoaderConfig {
    std::vector<std::string> volumes;  // never empty
    Extent3 patch_size{};              // each at least 1
    std::uint64_t patches_per_volume = 1;
    Extent3 patch_overlap{};           // below patch_size on every axis
    bool randomize = true;
    std::uint64_t cache_size = 1000;   // sets how many volumes are planned ahead; bounds nothing else
};

// The counters behind the statistics text, in the order it shows them.
struct LoaderStats {
    std::uint64_t total_volumes = 0;
    std::uint64_t current_volume = 0;  // 0-based
    std::uint64_t cached_volumes = 0;  // entries in the patch cache, emptied ones included
    std::uint64_t patches_processed = 0;
    std::uint64_t cached_patches = 0;  // patches still waiting in the cache
    std::uint64_t cache_size = 0;

    // "Training Data Loader Statistics:\n  Total volumes: ..." (the second line counts from 1).
    std::string text() const;
};

class TrainingDataLoader {
public:
    // Creates the generator (ChaCha with 12 rounds, from `seed` or OS entropy) and plans the first volumes
    // ahead (preload). InvalidDimensions "No volumes provided" / "patches_per_volume must be positive" before
    // anything is read; a failing preload fails construction.
    static Result<TrainingDataLoader> create(TrainingLoaderConfig config, std::optional<std::uint64_t> seed);

    // The next patch, cutting the current volume's patches at its first use. IterationExhausted "all patches
    // processed" once every volume is served, until reset. A failure of the look-ahead planning is reported
    // by the call after the one that served its patch, so no cut patch is lost.
    Result<NiftiImage> next_patch();

    // Starts over from the first volume: the cache is emptied, the counters and any pending look-ahead failure
    // cleared, and the first volumes planned again. The generator is not reseeded.
    Status reset();

    LoaderStats stats() const;
    const TrainingLoaderConfig& config() const { return config_; }

    // The origins planned for one volume file; draws from the generator.
    Result<std::vector<Extent3>> plan_volume(const std::string& path);

private:
    TrainingDataLoader(TrainingLoaderConfig config, ChaCha12Rng generator)
        : config_(std::move(config)), generator_(generator) {}

    Status preload();
    Status cut_volume(std::uint64_t index);

    TrainingLoaderConfig config_;
    ChaCha12Rng generator_;
    std::unordered_map<std::uint64_t, std::vector<NiftiImage>> patch_cache_;
    std::uint64_t current_volume_ = 0;
    std::uint64_t patches_processed_ = 0;
    std::optional<Error> pending_error_;  // a look-ahead failure not yet reported
};

}  // namespace quarn::loader
