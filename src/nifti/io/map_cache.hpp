// map_cache.hpp - the process-wide cache of open .nii maps for cropped reads, checked against the file on every use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "nifti/io/nifti_files.hpp"
#include "nifti/io/path_cache.hpp"
#include "platform/file_access.hpp"

namespace quarn::nifti::io {

// Open maps by file identity, least recently used first out. A map holds its file's pages (and, once
// deleted or replaced, its disk space) until it goes, so the cache is bounded in maps and in mapped bytes.
// Not synchronised: its slot's mutex is held around every call.
class MapCache {
public:
    static constexpr std::uint64_t kDefaultMaxEntries = 16;
    static constexpr std::uint64_t kMaxMappedBytes = std::uint64_t{1} << 30;

    // The map of the file with this identity, if held.
    std::optional<MappedNifti> get(const FileIdentity& identity);
    // Stores the map of `path`, whose identity is `identity`: entries of the same path or inode under another
    // identity go (they are older versions of the file), then the least recently used ones until it fits.
    void insert(const std::string& path, const FileIdentity& identity, MappedNifti file);
    void set_max_entries(std::uint64_t max_entries);
    void clear() { entries_.clear(); }
    // Drops the maps of the file (device, inode), whatever its stamp.
    void drop_file(std::uint64_t device, std::uint64_t inode);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string path;
        FileIdentity identity;
        MappedNifti file;
        std::uint64_t last_used = 0;
    };
    void evict_down_to(std::uint64_t entries, std::uint64_t bytes);

    std::vector<Entry> entries_;
    std::uint64_t max_entries_ = kDefaultMaxEntries;
    std::uint64_t tick_ = 0;
};

using MapCacheSlot = CacheSlot<MapCache>;
MapCacheSlot& map_cache();

// The map and header of the .nii file at `path` through the cache: one stat per call checks that the file
// is still the one mapped, and a hit checks that the map still holds the header bytes it was parsed from; a
// miss (or a changed header) opens, maps and stores it. Maps are never made or read under the cache's lock.
Result<MappedNifti> cached_nifti_map(const std::string& path);

}  // namespace quarn::nifti::io
