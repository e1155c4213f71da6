// byte_buffer.hpp - reference-counted read-only byte storage: heap buffers and file memory maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error/error.hpp"

namespace quarn {

// A heap block of bytes that is not zero-filled on allocation (decompressors overwrite it whole).
// Filled once by its creator, then shared read-only through SharedBytes. Large buffers come from and
// go back to the block cache (block_cache.hpp).
class ByteBuffer {
public:
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Uninitialised storage of `size` bytes; AllocationFailed when memory cannot be had.
    static Result<std::shared_ptr<ByteBuffer>> allocate(std::size_t size);
    // A buffer that takes over a copy of [data, data + size).
    static Result<std::shared_ptr<ByteBuffer>> copy_of(const std::uint8_t* data, std::size_t size);

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Bytes allocated; the logical size never exceeds it.
    std::size_t capacity() const { return capacity_; }
    // Shortens the logical size (never grows); only before the buffer is shared.
    void truncate(std::size_t size) {
        if (size < size_) size_ = size;
    }
    // Sets the logical size anywhere up to the capacity, so a pooled buffer can be reused; only while unshared.
    // Bytes beyond the previous size keep whatever they held.
    bool resize_within_capacity(std::size_t size) {
        if (size > capacity_) return false;
        size_ = size;
        return true;
    }

private:
    ByteBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size), capacity_(size) {}
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using SharedBytes = std::shared_ptr<const ByteBuffer>;

// A byte range of a mapped file mapped again privately and writable (copy-on-write): its pages are the
// file's until one is written, and a written page becomes this map's own, so writes reach neither the
// file nor any other map of it. Unmapped when the last holder goes.
class PrivateFileRange {
public:
    ~PrivateFileRange();
    PrivateFileRange(const PrivateFileRange&) = delete;
    PrivateFileRange& operator=(const PrivateFileRange&) = delete;

    // The first byte of the requested range (mappings start on a page, the range need not).
    std::uint8_t* data() const { return mapping_ + lead_; }
    std::size_t size() const { return length_; }

private:
    friend class MemoryMap;
    PrivateFileRange() = default;
    std::uint8_t* mapping_ = nullptr;
    std::size_t mapping_length_ = 0;
    std::size_t lead_ = 0;  // bytes between the page boundary and the range's start
    std::size_t length_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// A read-only shared memory map of a whole file, unmapped when the last holder goes.
class MemoryMap {
public:
    // Maps the whole file at `path` read-only with sequential-access advice.
    // An empty file gives a map of size 0 with a null data pointer.
    static Result<std::shared_ptr<const MemoryMap>> open(const std::string& path);
    // Maps the first `size` bytes of an already open descriptor (the caller keeps and closes it), or fewer
    // when the file has shrunk since the caller measured it: size() tells what is mapped. `path` is the
    // name the descriptor was opened by, kept so that private_range can map the same file again.
    static Result<std::shared_ptr<const MemoryMap>> from_fd(int fd, std::size_t size, const std::string& path);

    // Bytes [offset, offset + length) of the mapped file as a PrivateFileRange: no copy is made until a
    // page is written. The file is found again by its path and must still be the mapped one (same
    // device and inode, long enough); otherwise, or when it cannot be opened or mapped, an Io error.
    Result<std::shared_ptr<PrivateFileRange>> private_range(std::uint64_t offset, std::uint64_t length) const;

    ~MemoryMap();
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Empties the open file `fd` (opened for writing) unless a live map of this process reads it; returns
    // whether it was emptied (reading a truncated map's pages raises SIGBUS). The caches' own maps of the file
    // are dropped first (see CachedMapRelease), so only maps someone still uses keep it. Checking and
    // truncating happen under the lock that maps are made under, so no map can appear between the two and
    // then fault on the emptied file.
    static Result<bool> truncate_unless_mapped(int fd);

private:
    MemoryMap() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t device_ = 0;  // identity of the mapped file, for the registry of live maps
    std::uint64_t inode_ = 0;
    bool registered_ = false;
    std::string path_;  // absolute when mapped (the working directory may change later); may be empty
};

using SharedMap = std::shared_ptr<const MemoryMap>;

// Drops what a cache holds of the file (device, inode), so that a file only a cache maps can be emptied.
// Called with no lock of this file held; it may take its cache's (Outer) mutex.
using CachedMapRelease = void (*)(std::uint64_t device, std::uint64_t inode);
// Registers a cache's release; caches higher up register theirs while the program starts. At most
// kMaxCachedMapReleases; returns false when they are taken.
inline constexpr std::size_t kMaxCachedMapReleases = 4;
bool register_cached_map_release(CachedMapRelease release);

}  // namespace quarn
