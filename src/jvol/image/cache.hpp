// cache.hpp - the process-wide cache of decoded .jvol images, keyed by file and requested datatype.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::jvol {

// A decoded file through the cache: a hit shares the cached voxel bytes; a miss decodes with the full
// load and stores the result under the identity the file had when it was opened. The key is the canonical
// path (or the path as given when it has none) and the requested datatype, absent for "as saved".
Result<NiftiImage> load_cached(const std::string& path, std::optional<std::uint16_t> requested);

// Capacity in images (0 stores nothing); lowering it evicts the least recently used entries.
void set_cache_size(std::uint64_t max_entries);
// Drops every entry; the capacity stays. Images handed out keep their voxels.
void clear_cache();

}  // namespace quarn::jvol
