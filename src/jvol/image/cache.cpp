// cache.cpp - the process-wide decoded-image cache: lookups and inserts under one mutex, decoding outside it.
#include "jvol/image/cache.hpp"

#include <functional>
#include <mutex>
#include <new>

#include "jvol/image/load.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/path_cache.hpp"
#include "platform/file_access.hpp"

namespace quarn::jvol {

namespace {

// The file and the datatype asked for; no datatype means "as saved", a key of its own.
struct CacheKey {
    std::string path;
    std::optional<std::uint16_t> datatype;
    bool operator==(const CacheKey&) const = default;
};

const std::string& cache_key_path(const CacheKey& key) { return key.path; }

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const {
        const std::size_t h = std::hash<std::string>()(key.path);
        return h ^ (std::hash<std::int32_t>()(key.datatype ? *key.datatype : -1) + 0x9E3779B97F4A7C15ull + (h << 6));
    }
};

// One decoded image: native-order voxel bytes (column-major, NIfTI order) and its header.
struct DecodedImage {
    SharedBytes voxels;
    NiftiHeader header;
};

NiftiImage image_over(const DecodedImage& decoded) {
    SharedBytesData data{decoded.voxels, 0, decoded.voxels->size()};
    return NiftiImage::from_parts(decoded.header, ImageData(std::move(data)));
}

using JvolCacheSlot = nifti::io::CacheSlot<nifti::io::PathCache<DecodedImage, CacheKey, CacheKeyHash>>;

JvolCacheSlot& jvol_cache() {
    // Never destroyed: images handed out may outlive static destruction.
    static JvolCacheSlot* slot = new JvolCacheSlot();
    return *slot;
}

// Made while the program starts, before any thread: a fork() while another thread was still making it
// would leave the child waiting for that thread's initialisation for good.
[[maybe_unused]] const JvolCacheSlot& kMadeAtStart = jvol_cache();

}  // namespace

Result<NiftiImage> load_cached(const std::string& path, std::optional<std::uint16_t> requested) try {
    const CacheKey key{nifti::io::cache_key(path), requested};
    auto& slot = jvol_cache();
    {
        std::lock_guard<ForkSafeMutex> lock(slot.mutex);
        if (auto hit = slot.cache.get(key)) return image_over(*hit);
    }
    struct stat opened {};
    QUARN_TRY(const NiftiImage image, load(path, requested.value_or(kSavedDatatype), &opened));
    QUARN_TRY(SharedBytes voxels, image.data_bytes());
    DecodedImage decoded{std::move(voxels), image.header};
    decoded.header.native_byte_order = true;
    {
        std::lock_guard<ForkSafeMutex> lock(slot.mutex);
        try {
            // The identity of the descriptor that was decoded, taken before reading: a file rewritten
            // meanwhile fails its next lookup instead of passing with the older content.
            slot.cache.insert(key, decoded, identity_from_stat(opened));
        } catch (const std::bad_alloc&) {
            // Not caching costs a later decode, nothing more.
        }
    }
    return image_over(decoded);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_jvol_cached");
}

void set_cache_size(std::uint64_t max_entries) { jvol_cache().set_max_entries(max_entries); }

void clear_cache() { jvol_cache().clear(); }

}  // namespace quarn::jvol
