// decompression_cache.hpp - the process-wide cache of decompressed .nii.gz files and the cached load.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "nifti/io/path_cache.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn::nifti::io {

// One decompressed file: the whole NIfTI byte stream and its parsed header. Images loaded from an entry
// share the buffer, so eviction never invalidates them.
struct DecompressedFile {
    SharedBytes bytes;
    NiftiHeader header;
};

using DecompressionCache = PathCache<DecompressedFile>;

// The process-wide cache with its mutex, made while the program starts.
using DecompressionCacheSlot = CacheSlot<DecompressionCache>;
DecompressionCacheSlot& decompression_cache();

// The key of a path: its canonical form (absolute, links and dot components resolved), or the path itself
// when that cannot be formed.
std::string cache_key(const std::string& path);

// A whole decompressed .nii.gz file through the cache: a hit shares the cached bytes; a miss reads,
// decompresses and stores them. Nothing but the lookup and the store runs under the cache's lock, so
// callers copy out of the shared bytes (crops on the pool) with no lock held.
Result<DecompressedFile> cached_gzip_file(const std::string& path);
// The same read and decompressed on every call, without the cache.
Result<DecompressedFile> read_gzip_file(const std::string& path);

// A .nii.gz file through the cache: a hit shares the cached buffer; a miss reads, decompresses and stores.
// The extension is not looked at.
Result<NiftiImage> load_cached(const std::string& path);

// load_cached for "gz" paths and the uncached memory map for every other path.
Result<NiftiImage> load_cached_or_mapped(const std::string& path);

// Capacity in files (0 stores nothing); lowering it evicts the least recently used entries.
void set_cache_size(std::uint64_t max_entries);
// Drops every entry; the capacity stays. The open maps of cropped reads and the freed large blocks kept for
// reuse go too.
void clear_decompression_cache();

}  // namespace quarn::nifti::io
