// byte_buffer.cpp - heap byte buffers and read-only file memory maps.
#include "platform/byte_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "error/format.hpp"
#include "platform/block_cache.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/fork_safe_mutex.hpp"

namespace quarn {

namespace {

// Live maps by (device, inode) with their count, so writers never truncate a file under a map. The mutex
// is Inner: a map's destructor takes it wherever the last reference goes, under a cache's lock too.
struct MappedFileRegistry {
    ForkSafeMutex mutex{LockLevel::Inner};
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> counts;
};

MappedFileRegistry& mapped_files() {
    static MappedFileRegistry* registry = new MappedFileRegistry();  // never destroyed: maps may outlive statics
    return *registry;
}

// Made while the program starts, before any thread: a fork() while another thread was still making it
// would leave the child waiting for that thread's initialisation for good.
[[maybe_unused]] const MappedFileRegistry& kMadeAtStart = mapped_files();

// Takes back one record of a live map (shared or private) of the file (device, inode).
void forget_mapped_file(std::uint64_t device, std::uint64_t inode) {
    auto& registry = mapped_files();
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    const auto it = registry.counts.find({device, inode});
    if (it != registry.counts.end() && --it->second == 0) registry.counts.erase(it);
}

// The caches' releases: fixed slots of atomic pointers, so registering needs no lock and a fork finds
// nothing half done.
constinit std::atomic<CachedMapRelease> cached_map_releases[kMaxCachedMapReleases] = {};

// `path` made absolute against the current directory, so that it names the same file after a chdir;
// empty when the directory cannot be read (the file then cannot be found again by name).
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    return std::string(cwd) + "/" + path;
}

// Frees a buffer's storage of `capacity` bytes the way ByteBuffer::allocate took it.
void free_storage(std::uint8_t* data, std::size_t capacity) {
    if (capacity >= kLargeBlockBytes) {
        free_large_block(data, capacity);
    } else {
        std::free(data);
    }
}

}  // namespace

Result<std::shared_ptr<ByteBuffer>> ByteBuffer::allocate(std::size_t size) {
    std::uint8_t* block = nullptr;
    if (size >= kLargeBlockBytes) {
        block = static_cast<std::uint8_t*>(allocate_large_block(size));
    } else if (size > 0) {
        block = static_cast<std::uint8_t*>(std::malloc(size));  // uninitialised
    }
    if (size > 0 && block == nullptr) return Error::allocation_failed(format("cannot allocate {} bytes", size));
    try {
        return std::shared_ptr<ByteBuffer>(new ByteBuffer(block, size));
    } catch (const std::bad_alloc&) {
        free_storage(block, size);
        return Error::allocation_failed(format("cannot allocate {} bytes", size));
    }
}

ByteBuffer::~ByteBuffer() { free_storage(data_, capacity_); }

Result<std::shared_ptr<ByteBuffer>> ByteBuffer::copy_of(const std::uint8_t* data, std::size_t size) {
    QUARN_TRY(auto buffer, allocate(size));
    if (size) std::memcpy(buffer->data(), data, size);
    return buffer;
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::open(const std::string& path) {
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));  // the map keeps its own reference
    if (!file.valid()) return Error::io_errno_at(errno, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::io_errno_at(errno, path);
    return from_fd(file.get(), static_cast<std::size_t>(st.st_size), path);
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::from_fd(int fd, std::size_t size, const std::string& path) {
    std::shared_ptr<MemoryMap> map;
    try {
        map.reset(new MemoryMap());
        map->path_ = absolute_path(path);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("cannot allocate a memory map record");
    }
    // The length is measured, the file mapped and the map recorded under the registry lock: a writer that
    // empties files only under the same lock either sees this map or has emptied the file before we measure.
    auto& registry = mapped_files();
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::io_errno_at(errno, path);
    map->device_ = static_cast<std::uint64_t>(st.st_dev);
    map->inode_ = static_cast<std::uint64_t>(st.st_ino);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < size) size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::shared_ptr<const MemoryMap>(std::move(map));
    try {
        ++registry.counts[{map->device_, map->inode_}];
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("cannot record a memory map");
    }
    map->registered_ = true;  // the destructor, run after this lock is released, takes the record back
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return Error::io_errno_at(errno, path);
    ::madvise(p, size, MADV_SEQUENTIAL);
    map->data_ = static_cast<const std::uint8_t*>(p);
    map->size_ = size;
    return std::shared_ptr<const MemoryMap>(std::move(map));
}

bool register_cached_map_release(CachedMapRelease release) {
    for (auto& slot : cached_map_releases) {
        CachedMapRelease empty = nullptr;
        if (slot.compare_exchange_strong(empty, release)) return true;
    }
    return false;
}

Result<bool> MemoryMap::truncate_unless_mapped(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
    const auto device = static_cast<std::uint64_t>(st.st_dev), inode = static_cast<std::uint64_t>(st.st_ino);
    // Outside the registry lock: a cache's map released here takes that lock in its destructor.
    for (const auto& slot : cached_map_releases)
        if (const CachedMapRelease release = slot.load()) release(device, inode);
    auto& registry = mapped_files();
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    if (registry.counts.count({device, inode}) != 0) return false;
    if (::fstat(fd, &st) != 0) return Error::io_errno(errno);  // the length now, under the lock
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
    // A network file system's truncation can be interrupted.
    if (asked_until_answered([fd] { return ::ftruncate(fd, 0); }) != 0) return Error::io_errno(errno);
    return true;
}

MemoryMap::~MemoryMap() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (registered_) forget_mapped_file(device_, inode_);
}

Result<std::shared_ptr<PrivateFileRange>> MemoryMap::private_range(std::uint64_t offset, std::uint64_t length) const {
    if (path_.empty()) return Error::io_message(IoErrorKind::NotFound, "the mapped file's path is unknown");
    if (length == 0) return Error::io_message(IoErrorKind::InvalidInput, "an empty range cannot be mapped");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end) || end > size_)
        return Error::io_message(IoErrorKind::InvalidInput, "range lies outside the mapped file");
    std::shared_ptr<PrivateFileRange> range;
    try {
        range.reset(new PrivateFileRange());
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("cannot allocate a private map record");
    }
    const UniqueFd file(open_file(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::io_errno_at(errno, path_);
    // Checked, recorded and mapped under the registry lock, as for shared maps, so a writer cannot
    // empty the file between the length check and the mapping.
    auto& registry = mapped_files();
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::io_errno_at(errno, path_);
    // The shared map holds its inode alive, so an equal (device, inode) pair is the very file mapped,
    // not a later one that took the name (a save renames a new file over a mapped one).
    if (static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_)
        return Error::io_message(IoErrorKind::NotFound, "the mapped file is no longer at its path");
    if (static_cast<std::uint64_t>(st.st_size) < end)
        return Error::io_message(IoErrorKind::UnexpectedEof, "the mapped file has shrunk");
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset - offset % page;  // mmap offsets are whole pages
    const std::size_t mapping_length = static_cast<std::size_t>(end - start);
    void* p = ::mmap(nullptr, mapping_length, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.get(), static_cast<off_t>(start));
    if (p == MAP_FAILED) return Error::io_errno_at(errno, path_);
    try {
        ++registry.counts[{device_, inode_}];
    } catch (const std::bad_alloc&) {
        ::munmap(p, mapping_length);
        return Error::allocation_failed("cannot record a memory map");
    }
    range->device_ = device_;
    range->inode_ = inode_;
    range->mapping_ = static_cast<std::uint8_t*>(p);
    range->mapping_length_ = mapping_length;
    range->lead_ = static_cast<std::size_t>(offset - start);
    range->length_ = static_cast<std::size_t>(length);
    return range;
}

PrivateFileRange::~PrivateFileRange() {
    if (mapping_) {
        ::munmap(mapping_, mapping_length_);
        forget_mapped_file(device_, inode_);
    }
}

}  // namespace quarn
