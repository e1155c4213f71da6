// map_cache.cpp - the cache of open .nii maps: lookups by file identity, bounds, the cached map of a path.
#include "nifti/io/map_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/byte_buffer.hpp"
#include "platform/file_descriptor.hpp"

namespace quarn::nifti::io {

std::optional<MappedNifti> MapCache::get(const FileIdentity& identity) {
    for (Entry& entry : entries_) {
        if (entry.identity == identity) {
            entry.last_used = ++tick_;
            return entry.file;
        }
    }
    return std::nullopt;
}

void MapCache::insert(const std::string& path, const FileIdentity& identity, MappedNifti file) {
    const std::uint64_t length = file.map->size();
    if (max_entries_ == 0 || length > kMaxMappedBytes) return;
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.path == path || (entry.identity.device == identity.device && entry.identity.inode == identity.inode);
    });
    evict_down_to(max_entries_ - 1, kMaxMappedBytes - length);
    entries_.push_back(Entry{path, identity, std::move(file), ++tick_});
}

void MapCache::drop_file(std::uint64_t device, std::uint64_t inode) {
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.identity.device == device && entry.identity.inode == inode;
    });
}

void MapCache::set_max_entries(std::uint64_t max_entries) {
    max_entries_ = max_entries;
    evict_down_to(max_entries, kMaxMappedBytes);
}

void MapCache::evict_down_to(std::uint64_t entries, std::uint64_t bytes) {
    const auto mapped = [&] {
        std::uint64_t total = 0;
        for (const Entry& entry : entries_) total += entry.file.map->size();
        return total;
    };
    while (!entries_.empty() && (entries_.size() > entries || mapped() > bytes)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->last_used < oldest->last_used) oldest = it;
        entries_.erase(oldest);
    }
}

MapCacheSlot& map_cache() {
    // Never destroyed: images cropped from a map may outlive static destruction.
    static MapCacheSlot* slot = new MapCacheSlot();
    return *slot;
}

namespace {
// Made while the program starts, before any thread: a fork() while another thread was still making it
// would leave the child waiting for that thread's initialisation for good.
[[maybe_unused]] const MapCacheSlot& kMadeAtStart = map_cache();

// A save that must empty a file in place first takes the file's maps out of the cache: a later crop maps it again.
void release_cached_maps(std::uint64_t device, std::uint64_t inode) {
    MapCacheSlot& slot = map_cache();
    std::lock_guard<ForkSafeMutex> lock(slot.mutex);
    slot.cache.drop_file(device, inode);
}
[[maybe_unused]] const bool kReleaseRegistered = register_cached_map_release(&release_cached_maps);
}  // namespace

Result<MappedNifti> cached_nifti_map(const std::string& path) try {
    MapCacheSlot& slot = map_cache();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::optional<MappedNifti> held;
        {
            std::lock_guard<ForkSafeMutex> lock(slot.mutex);
            held = slot.cache.get(identity_from_stat(st));
        }
        // Change times tick at the kernel's clock, so a rewrite in place soon after the map was made may leave
        // the identity as it was; the header is then checked against the bytes now in the map (outside the
        // lock: reading them may fault a page in). A changed header is parsed again from a new map, which
        // takes the old one's place.
        if (held && held->header_current()) return std::move(*held);
    }
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));  // the map holds the file on its own
    if (!file.valid()) return Error::io_errno_at(errno, path);
    // The identity of what was opened, which may be newer than what the stat above saw.
    if (::fstat(file.get(), &st) != 0) return Error::io_errno_at(errno, path);
    QUARN_TRY(MappedNifti mapped, map_nifti_fd(file.get(), path));
    // Only a map of the whole file is stored: one that a writer shortened in between is used once.
    if (S_ISREG(st.st_mode) && mapped.map->size() == static_cast<std::uint64_t>(st.st_size)) {
        std::lock_guard<ForkSafeMutex> lock(slot.mutex);
        slot.cache.insert(path, identity_from_stat(st), mapped);
    }
    return mapped;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("cannot record an open map");
}

}  // namespace quarn::nifti::io
