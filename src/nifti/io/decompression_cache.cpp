// decompression_cache.cpp - the process-wide decompression cache and loads through it.
#include "nifti/io/decompression_cache.hpp"

#include <cstdlib>
#include <new>

#include "nifti/io/map_cache.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/block_cache.hpp"
#include "platform/file_access.hpp"
#include "platform/file_name.hpp"

namespace quarn::nifti::io {

namespace {

// An image over a whole decompressed file, its data block where the header places it.
NiftiImage image_over(SharedBytes bytes, NiftiHeader header) {
    const auto offset = static_cast<std::uint64_t>(header.vox_offset);
    const std::uint64_t length = header.data_size_bytes();
    return NiftiImage::from_parts(std::move(header), ImageData(SharedBytesData{std::move(bytes), offset, length}));
}

}  // namespace

DecompressionCacheSlot& decompression_cache() {
    // Never destroyed: images handed out may outlive static destruction.
    static DecompressionCacheSlot* slot = new DecompressionCacheSlot();
    return *slot;
}

std::string cache_key(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string key(resolved);
    std::free(resolved);
    return key;
}

namespace {

// Made while the program starts, before any thread: a fork() while another thread was still making it
// would leave the child waiting for that thread's initialisation for good.
[[maybe_unused]] const DecompressionCacheSlot& kMadeAtStart = decompression_cache();

// Reads and decompresses a whole .nii.gz file, the compressed bytes gone on return; `identity` gets the
// file's identity as it was read.
Result<DecompressedFile> read_and_decompress(const std::string& path, FileIdentity& identity) {
    QUARN_TRY(FileContents file, read_whole_file(path));
    identity = file.identity;
    QUARN_TRY(DecompressedNifti decompressed,
              decompress_gzip(std::span<const std::uint8_t>(file.bytes->data(), file.bytes->size()), false));
    return DecompressedFile{std::move(decompressed.buffer), std::move(decompressed.header)};
}

}  // namespace

Result<DecompressedFile> read_gzip_file(const std::string& path) try {
    FileIdentity identity;
    return read_and_decompress(path, identity);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("read_gzip_file");
}

Result<DecompressedFile> cached_gzip_file(const std::string& path) try {
    const std::string key = cache_key(path);
    auto& slot = decompression_cache();
    {
        std::lock_guard<ForkSafeMutex> lock(slot.mutex);
        if (auto hit = slot.cache.get(key)) return std::move(*hit);
    }
    FileIdentity identity;
    QUARN_TRY(DecompressedFile entry, read_and_decompress(path, identity));
    {
        std::lock_guard<ForkSafeMutex> lock(slot.mutex);
        try {
            slot.cache.insert(key, entry, identity);
        } catch (const std::bad_alloc&) {
            // Not caching costs a later decompression, nothing more.
        }
    }
    return entry;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_cached");
}

Result<NiftiImage> load_cached(const std::string& path) {
    QUARN_TRY(DecompressedFile file, cached_gzip_file(path));
    return image_over(std::move(file.bytes), std::move(file.header));
}

Result<NiftiImage> load_cached_or_mapped(const std::string& path) {
    if (file_extension(path) == "gz") return load_cached(path);
    return load_nii_mmap(path);
}

void set_cache_size(std::uint64_t max_entries) { decompression_cache().set_max_entries(max_entries); }

void clear_decompression_cache() {
    decompression_cache().clear();
    map_cache().clear();
    clear_block_cache();
}

}  // namespace quarn::nifti::io
