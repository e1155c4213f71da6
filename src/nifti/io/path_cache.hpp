// path_cache.hpp - a least-recently-used map from file path to a value, valid while the file's identity holds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/file_access.hpp"
#include "platform/fork_safe_mutex.hpp"

namespace quarn::nifti::io {

// The file a cache key names: the key itself for plain path keys; other key types provide an overload
// of cache_key_path found by argument-dependent lookup.
inline const std::string& cache_key_path(const std::string& key) { return key; }

// The state shared by the process-wide file caches: entries keyed by path (and whatever else the key
// holds), a capacity in files and a use counter. Not synchronised: its owner holds a mutex around every call.
template <class Value, class Key = std::string, class Hash = std::hash<Key>>
class PathCache {
public:
    static constexpr std::uint64_t kDefaultMaxEntries = 10;

    // The value stored for `key` when the file now at its path has the stored identity (the same inode, length,
    // modification and change time). A stale entry is dropped by the lookup that finds it.
    std::optional<Value> get(const Key& key) {
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        if (!(it->second.identity == file_identity(cache_key_path(key)))) {
            entries_.erase(it);
            return std::nullopt;
        }
        it->second.last_used = ++tick_;
        return it->second.value;
    }

    // Stores `value` with the identity the file had before it was read. A full cache first drops its least
    // recently used entry (also when `key` is present and is only replaced). Capacity 0 stores nothing.
    void insert(const Key& key, Value value, const FileIdentity& identity) {
        if (max_entries_ == 0) return;
        if (entries_.size() >= max_entries_) evict_least_recently_used();
        ++tick_;
        const auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->second = Entry{identity, std::move(value), tick_};
        } else {
            entries_.emplace(key, Entry{identity, std::move(value), tick_});
        }
    }

    // Lowers or raises the capacity, evicting least recently used entries one at a time down to it.
    void set_max_entries(std::uint64_t max_entries) {
        max_entries_ = max_entries;
        while (entries_.size() > max_entries_) evict_least_recently_used();
    }

    // Removes every entry; capacity and counter stay.
    void clear() { entries_.clear(); }

    std::size_t size() const { return entries_.size(); }
    bool contains(const Key& key) const { return entries_.count(key) != 0; }

private:
    struct Entry {
        FileIdentity identity;
        Value value;
        std::uint64_t last_used = 0;
    };

    void evict_least_recently_used() {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last_used < oldest->second.last_used) oldest = it;
        if (oldest != entries_.end()) entries_.erase(oldest);
    }

    std::unordered_map<Key, Entry, Hash> entries_;
    std::uint64_t max_entries_ = kDefaultMaxEntries;
    std::uint64_t tick_ = 0;
};

// A process-wide cache with its mutex. Hold `mutex` around every call on `cache`; never read or decode a
// file under it. Slots are created once and never destroyed, since images handed out may outlive
// static destruction. The mutex is Outer: dropping an entry may release the last reference to a
// memory map, whose destructor takes the mapped-file registry's lock.
template <class Cache>
struct CacheSlot {
    ForkSafeMutex mutex{LockLevel::Outer};
    Cache cache;

    void set_max_entries(std::uint64_t max_entries) {
        std::lock_guard<ForkSafeMutex> lock(mutex);
        cache.set_max_entries(max_entries);
    }
    void clear() {
        std::lock_guard<ForkSafeMutex> lock(mutex);
        cache.clear();
    }
};

}  // namespace quarn::nifti::io
