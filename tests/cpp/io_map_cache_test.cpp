// io_map_cache_test.cpp - the cache of open .nii maps: its bounds, what a new version of a file drops, header checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "io_test_support.hpp"
#include "nifti/io/cropped.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/map_cache.hpp"
#include "platform/file_descriptor.hpp"

namespace quarn::nifti::io {
namespace {

using testing_io::TempDir;

// A map of a small file at `path` with the identity the file has now (the cache does not look inside).
struct Version {
    FileIdentity identity;
    MappedNifti file;
};
Version version_of(const std::string& path, std::size_t bytes) {
    testing_io::write_file_bytes(path, testing_io::patterned_bytes(bytes));
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return Version{identity_from_stat(st), MappedNifti{MemoryMap::open(path).value(), NiftiHeader{}, HeaderBytes{}}};
}

TEST(MapCache, KeepsTheMostRecentlyUsedMapsUpToItsBound) {
    TempDir dir;
    MapCache cache;
    std::vector<Version> versions;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir.file(std::to_string(i) + ".nii");
        versions.push_back(version_of(path, 400 + static_cast<std::size_t>(i)));
        cache.insert(path, versions.back().identity, versions.back().file);
        if (i == 0) continue;
        ASSERT_TRUE(cache.get(versions.front().identity));  // the first stays in use
    }
    EXPECT_EQ(cache.size(), MapCache::kDefaultMaxEntries);
    EXPECT_FALSE(cache.get(versions[1].identity));  // the least recently used went first
    EXPECT_TRUE(cache.get(versions[19].identity));
    cache.set_max_entries(2);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.get(versions[19].identity));
    cache.set_max_entries(0);
    cache.insert(dir.file("0.nii"), versions[0].identity, versions[0].file);
    EXPECT_EQ(cache.size(), 0u);
}

// A new version of a file (written again, or another file renamed over its path) takes the place of the
// old one, whose map would otherwise hold an old inode or stale header.
TEST(MapCache, ANewVersionOfAFileDropsTheOldOne) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    MapCache cache;
    const Version first = version_of(path, 400);
    cache.insert(path, first.identity, first.file);
    const Version rewritten = version_of(path, 500);  // same inode, new length
    ASSERT_NE(rewritten.identity, first.identity);
    cache.insert(path, rewritten.identity, rewritten.file);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.get(first.identity));

    const Version other = version_of(dir.file("b.nii"), 300);
    ASSERT_EQ(::rename(dir.file("b.nii").c_str(), path.c_str()), 0);
    cache.insert(path, other.identity, other.file);  // another inode under the same path
    EXPECT_EQ(cache.size(), 1u);
    ASSERT_TRUE(cache.get(other.identity));
    EXPECT_EQ(cache.get(other.identity)->map.get(), other.file.map.get());
}

// A .nii file of 4 x 4 x 4 voxels: int16 of slope 1 or uint16 of slope 3, the same length either way.
NiftiImage sixteen_bit_volume(bool unsigned_scaled) {
    std::vector<std::int16_t> values(64);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 7);
    NiftiImage image = NiftiImage::from_array(
        TypedArray(NdArray<std::int16_t>::from_values_column_major(values, {4, 4, 4}).value()));
    if (unsigned_scaled) {
        image = image.with_dtype(DataType::U16).value();
        image.header.scl_slope = 3.0;
    }
    return image;
}

// A hit whose map no longer starts with the bytes its header was parsed from (a rewrite within one tick of the
// change time keeps the identity) is parsed again from a new map, which takes the old one's place.
TEST(MapCache, AHitWithAChangedHeaderIsParsedAgain) {
    TempDir dir;
    const std::string path = dir.file("v.nii"), other = dir.file("other.nii");
    ASSERT_TRUE(save_nii(sixteen_bit_volume(true), path).ok());
    ASSERT_TRUE(save_nii(sixteen_bit_volume(false), other).ok());
    const UniqueFd other_file(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    MappedNifti stale = map_nifti_fd(other_file.get(), other).value();
    ASSERT_EQ(stale.header.datatype, DataType::I16);
    clear_decompression_cache();
    MappedNifti now = cached_nifti_map(path).value();
    ASSERT_EQ(now.header.datatype, DataType::U16);
    ASSERT_EQ(cached_nifti_map(path).value().map.get(), now.map.get());  // a plain hit keeps the map

    // The entry of this identity with the header and bytes of the other file over this file's map: what a
    // cache that kept the old header of a file rewritten in place would hold.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    {
        std::lock_guard<ForkSafeMutex> lock(map_cache().mutex);
        map_cache().cache.insert(path, identity_from_stat(st), MappedNifti{now.map, stale.header, stale.parsed});
    }
    const MappedNifti again = cached_nifti_map(path).value();
    EXPECT_EQ(again.header.datatype, DataType::U16);
    EXPECT_EQ(again.header.scl_slope, 3.0);
    EXPECT_TRUE(again.header_current());
    EXPECT_EQ(cached_nifti_map(path).value().map.get(), again.map.get());  // stored in the old one's place
    const NiftiImage crop = load_cropped(path, {1, 1, 1}, {2, 2, 2}).value();
    EXPECT_EQ(crop.header.datatype, DataType::U16);
    EXPECT_EQ(crop.header.scl_slope, 3.0);
    clear_decompression_cache();
}

// Written over in place at the same length with another header, its modification time put back: the next
// crop has the new header and voxels, as a fresh load has.
TEST(MapCache, ACropAfterARewriteInPlaceReadsTheNewHeader) {
    TempDir dir;
    const std::string path = dir.file("v.nii"), other = dir.file("other.nii");
    ASSERT_TRUE(save_nii(sixteen_bit_volume(false), path).ok());
    ASSERT_TRUE(save_nii(sixteen_bit_volume(true), other).ok());
    ASSERT_EQ(load_cropped(path, {0, 0, 0}, {2, 2, 2}).value().header.datatype, DataType::I16);
    testing_io::rewrite_in_place_keeping_mtime(path, testing_io::read_file_bytes(other));
    const NiftiImage crop = load_cropped(path, {1, 0, 2}, {3, 2, 2}).value();
    const NiftiImage fresh = load_nii_mmap(path).value();
    EXPECT_EQ(crop.header.datatype, DataType::U16);
    EXPECT_EQ(crop.header.scl_slope, 3.0);
    const NdArray<float> got = crop.to_f32().value();
    const NdArray<float> whole = fresh.to_f32().value();
    for (std::size_t z = 0; z < 2; ++z)
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 3; ++x)
                EXPECT_EQ(got.at({x, y, z}), whole.at({x + 1, y, z + 2}));
    clear_decompression_cache();
}

// fork() while other threads crop through the cache (a loader's look-ahead under a forking data loader): the
// child crops too, its mutex not left held by a thread that does not exist there.
TEST(MapCache, ChildOfAForkCropsThroughTheCache) {
#if defined(__SANITIZE_ADDRESS__)
    // This libasan's allocator takes no lock across fork(): a child forked while the other threads allocate can wait
    // on its lock for good, whatever quarn does. The other builds run the check.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe while other threads allocate";
#endif
    TempDir dir;
    const std::string path = dir.file("v.nii");
    auto values = NdArray<float>::from_values_column_major(std::vector<float>(8 * 8 * 8, 1.5f), {8, 8, 8}).value();
    ASSERT_TRUE(save_nii(NiftiImage::from_array(TypedArray(std::move(values))), path).ok());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) (void)load_cropped(path, {1, 1, 1}, {4, 4, 4});
        });
    }
    for (int i = 0; i < 20; ++i) {
        // Under an alarm: a child left waiting on a lock fails the test rather than holding it up.
        EXPECT_EQ(fork_test::run_in_child([&] { return load_cropped(path, {0, 0, 0}, {2, 2, 2}).ok() ? 0 : 1; }),
                  "exit 0");
    }
    stop = true;
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace quarn::nifti::io
