// io_cache_test.cpp - the decompression cache: hits share buffers, stamps to the nanosecond, LRU eviction, capacity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "formats/by_extension.hpp"
#include "io_test_support.hpp"
#include "jvol/image/cache.hpp"
#include "nifti/image/image.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "nifti/io/nifti_files.hpp"

namespace quarn::nifti::io {
namespace {

using formats::save;
using testing_io::Bytes;
using testing_io::reference_gzip;
using testing_io::TempDir;
using testing_io::write_file_bytes;

// Every one of the 8 x 8 x 8 = 512 voxels holds `fill`, so a test can tell two files apart by
// their first voxel alone.
NiftiImage u8_image(std::uint8_t fill) {
    std::vector<std::uint8_t> values(8 * 8 * 8, fill);
    return NiftiImage::from_array(TypedArray(std::move(*NdArray<std::uint8_t>::from_values_column_major(values, {8, 8, 8}))));
}

// Two images that return the same non-null address here share one buffer of decompressed bytes;
// data without shared bytes gives null.
const ByteBuffer* buffer_of(const NiftiImage& image) {
    const auto* bytes = image.data.shared_bytes();
    return bytes ? bytes->buffer.get() : nullptr;
}

// When the image has no bytes, this records a test failure and returns 0 so the calling test can
// go on.
std::uint8_t first_voxel(const NiftiImage& image) {
    auto bytes = image.data_bytes();
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? (*bytes)->data()[0] : 0;
}

// Access and modification times are set to the same value, to the nanosecond. The ASSERT returns
// only from this helper, so a caller carries on after a failure.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                      {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Counts entries in the process-wide cache while holding its mutex, the same lock the loads take.
std::size_t cached_files() {
    auto& slot = decompression_cache();
    std::lock_guard<ForkSafeMutex> lock(slot.mutex);
    return slot.cache.size();
}

// Looks up the key that cache_key gives for `path`, under the cache's lock.
bool is_cached(const std::string& path) {
    auto& slot = decompression_cache();
    std::lock_guard<ForkSafeMutex> lock(slot.mutex);
    return slot.cache.contains(cache_key(path));
}

// The process-wide cache starts each test empty with the default capacity.
class DecompressionCacheTest : public ::testing::Test {
protected:
    // Capacity is restored before the clear, so a test that lowered it leaves no effect on the
    // next one. TearDown repeats this so that other suites also find the cache empty.
    void SetUp() override {
        set_cache_size(DecompressionCache::kDefaultMaxEntries);
        clear_decompression_cache();
    }
    void TearDown() override { SetUp(); }

    // formats::save writes the image to the name given under the temporary directory; names here
    // end in .nii.gz.
    std::string write_gz(const std::string& name, std::uint8_t fill) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(save(u8_image(fill), path).ok());
        return path;
    }
    TempDir dir_;
};

// The second load of an unchanged file is a hit, so both images point at one buffer.
TEST_F(DecompressionCacheTest, HitSharesTheBuffer) {
    const std::string path = write_gz("a.nii.gz", 5);
    auto first = load_cached(path);
    auto second = load_cached(path);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(buffer_of(*first), nullptr);
    EXPECT_EQ(buffer_of(*first), buffer_of(*second));
    EXPECT_EQ(second->header, first->header);
    EXPECT_EQ(second->shape, (Shape{8, 8, 8}));
    EXPECT_EQ(first_voxel(*second), 5);
}

TEST_F(DecompressionCacheTest, NanosecondChangeInvalidates) {
    const std::string path = write_gz("a.nii.gz", 1);
    // This fixes a known time so that the later change moves it by exactly one nanosecond, from
    // 100 to 101.
    set_mtime(path, 1700000000, 100);
    auto first = load_cached(path);
    ASSERT_TRUE(first.ok());

    // Same length, content changed, time differs only in its nanoseconds.
    const std::string other = write_gz("b.nii.gz", 2);
    // The copy overwrites the bytes of the file at `path` in place, without replacing that file.
    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    set_mtime(path, 1700000000, 101);
    auto second = load_cached(path);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(buffer_of(*second), buffer_of(*first));
    EXPECT_EQ(first_voxel(*second), 2);
    EXPECT_EQ(first_voxel(*first), 1);  // the earlier image keeps its bytes
    // The new version took the old entry's place under the same key rather than adding a second
    // one.
    EXPECT_EQ(cached_files(), 1u);
}

// Written over in place at the same length, its modification time put back (cp -p, touch -r): only the change
// time tells, and the next cached load decompresses the new bytes.
TEST_F(DecompressionCacheTest, ARewriteInPlaceWithItsModificationTimePutBackIsReadAgain) {
    const std::string path = write_gz("a.nii.gz", 1);
    // These bytes hold a different fill, written over `path` by the helper below.
    const Bytes other = testing_io::read_file_bytes(write_gz("b.nii.gz", 2));
    auto first = load_cached(path);
    ASSERT_TRUE(first.ok());
    // Length and modification time come out as before, so only the change time differs from the
    // stored identity.
    testing_io::rewrite_in_place_keeping_mtime(path, other);
    auto second = load_cached(path);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first_voxel(*second), 2);
    EXPECT_EQ(first_voxel(*first), 1);
}

// An entry holds only while the file at its path has the stored identity in every field: another file (device,
// inode), a rewrite (length), a touch (modification time) or a rewrite with its modification time put back
// (change time alone) each make it stale.
TEST_F(DecompressionCacheTest, AnEntryHoldsOnlyWhileEveryFieldOfTheIdentityHolds) {
    const std::string path = write_gz("a.nii.gz", 1);
    const FileIdentity now = file_identity(path);
    // Both stamps must be present, because several cases below dereference `modified` and
    // `changed`.
    ASSERT_TRUE(now.stamp.modified && now.stamp.changed);
    struct Case {
        const char* name;
        void (*change)(FileIdentity&);
        bool hit;
    };
    const Case cases[] = {
        {"as it is", [](FileIdentity&) {}, true},
        {"device", [](FileIdentity& id) { ++id.device; }, false},
        {"inode", [](FileIdentity& id) { ++id.inode; }, false},
        {"length", [](FileIdentity& id) { ++id.stamp.len; }, false},
        {"modified nanoseconds", [](FileIdentity& id) { id.stamp.modified->nanoseconds ^= 1; }, false},
        {"modified seconds", [](FileIdentity& id) { --id.stamp.modified->seconds; }, false},
        {"no modification time", [](FileIdentity& id) { id.stamp.modified.reset(); }, false},
        {"changed nanoseconds", [](FileIdentity& id) { id.stamp.changed->nanoseconds ^= 1; }, false},
        {"changed seconds", [](FileIdentity& id) { --id.stamp.changed->seconds; }, false},
        {"no change time", [](FileIdentity& id) { id.stamp.changed.reset(); }, false},
    };
    for (const Case& c : cases) {
        // A fresh local cache for each case leaves the process-wide one untouched. get compares
        // the stored identity with the file's identity on disk, so only the unaltered row is a
        // hit.
        DecompressionCache cache;
        FileIdentity stored = now;
        c.change(stored);
        // The stored value is an empty DecompressedFile, because only the identity decides the
        // outcome.
        cache.insert(cache_key(path), DecompressedFile{}, stored);
        EXPECT_EQ(cache.get(cache_key(path)).has_value(), c.hit) << c.name;
    }
}

TEST_F(DecompressionCacheTest, IdentityIsTheOneFromBeforeTheRead) {
    // An entry stored with the identity the file had when its bytes were read is stale once the file changed,
    // even if the change happened before the store.
    const std::string path = write_gz("a.nii.gz", 1);
    set_mtime(path, 1700000000, 5);
    auto contents = read_whole_file(path);
    ASSERT_TRUE(contents.ok());
    // read_whole_file returns the identity it took alongside the bytes, equal here to a fresh stat
    // of the unchanged file.
    EXPECT_EQ(contents->identity, file_identity(path));
    set_mtime(path, 1700000000, 6);  // rewritten between the read and the store
    DecompressionCache cache;
    // The insert uses the identity from before the read, not a new stat, so the store cannot hide
    // the change made at nanosecond 6.
    cache.insert(cache_key(path), DecompressedFile{contents->bytes, NiftiHeader{}}, contents->identity);
    EXPECT_FALSE(cache.get(cache_key(path)).has_value());
    EXPECT_EQ(cache.size(), 0u);  // the lookup that finds it stale drops it
}

TEST_F(DecompressionCacheTest, LeastRecentlyUsedGoesFirst) {
    set_cache_size(2);
    const std::string a = write_gz("a.nii.gz", 1), b = write_gz("b.nii.gz", 2), c = write_gz("c.nii.gz", 3);
    // `image_b` is held past b's eviction to show that its data outlives the cache entry.
    auto image_b = load_cached(b);
    // With room for two, the load of c evicts b, the least recently used of b and a. The repeated
    // a is a hit that moves a to the most recent place.
    for (const auto& p : {a, a, c}) ASSERT_TRUE(load_cached(p).ok());
    // a, b, a, c: b was used least recently.
    ASSERT_TRUE(load_cached(a).ok());
    EXPECT_TRUE(is_cached(a));
    EXPECT_FALSE(is_cached(b));
    EXPECT_TRUE(is_cached(c));
    EXPECT_EQ(first_voxel(*image_b), 2);  // images handed out before the eviction keep their data
}

TEST_F(DecompressionCacheTest, LoweringCapacityEvictsOldestFirst) {
    set_cache_size(5);
    std::vector<std::string> paths;
    for (char name : {'0', '1', '2', '3', '4'})
        paths.push_back(write_gz(std::string(1, name) + ".nii.gz", static_cast<std::uint8_t>(name - '0')));
    for (const auto& p : paths) ASSERT_TRUE(load_cached(p).ok());
    ASSERT_TRUE(load_cached(paths[0]).ok());  // 0 becomes the most recent: order 1, 2, 3, 4, 0
    // Lowering the capacity to 2 evicts from the least recent end: 1, 2 and 3 go, and 4 and 0
    // stay.
    set_cache_size(2);
    EXPECT_EQ(cached_files(), 2u);
    EXPECT_TRUE(is_cached(paths[4]));
    EXPECT_TRUE(is_cached(paths[0]));
}

TEST_F(DecompressionCacheTest, CapacityZeroStoresNothingAndClearKeepsCapacity) {
    const std::string a = write_gz("a.nii.gz", 1), b = write_gz("b.nii.gz", 2);
    ASSERT_TRUE(load_cached(a).ok());
    // Capacity zero drops the entry already stored, and every later insert stores nothing.
    set_cache_size(0);
    EXPECT_EQ(cached_files(), 0u);
    // The load still succeeds by decompressing the file, but it keeps no entry.
    auto image = load_cached(a);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(first_voxel(*image), 1);
    EXPECT_EQ(cached_files(), 0u);

    set_cache_size(1);
    ASSERT_TRUE(load_cached(a).ok());
    clear_decompression_cache();
    EXPECT_EQ(cached_files(), 0u);
    ASSERT_TRUE(load_cached(a).ok());
    // With capacity 1, loading b evicts a.
    ASSERT_TRUE(load_cached(b).ok());
    EXPECT_EQ(cached_files(), 1u);  // still capacity 1 after the clear
    EXPECT_TRUE(is_cached(b));
}

TEST_F(DecompressionCacheTest, PathsToOneFileShareOneEntry) {
    const std::string real = write_gz("real.nii.gz", 4);
    const std::string link = dir_.file("link.nii.gz");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The string is built before `sub` exists. The directory is created before any load, so the
    // path resolves through sub and back up.
    const std::string dotted = dir_.path().string() + "/./sub/../real.nii.gz";
    std::filesystem::create_directory(dir_.path() / "sub");
    auto first = load_cached(real);
    auto via_link = load_cached(link);
    auto via_dots = load_cached(dotted);
    ASSERT_TRUE(first.ok() && via_link.ok() && via_dots.ok());
    EXPECT_EQ(buffer_of(*via_link), buffer_of(*first));
    EXPECT_EQ(buffer_of(*via_dots), buffer_of(*first));
    // The real path, the symlink and the dotted path all map to one entry.
    EXPECT_EQ(cached_files(), 1u);
}

TEST_F(DecompressionCacheTest, FailuresStoreNothingAndOtherPathsAreMapped) {
    const std::string bad = dir_.file("bad.nii.gz");
    // This is a well-formed gzip stream whose content is 100 zero bytes, not a NIfTI image. The
    // load reports DecompressionFailed and stores nothing.
    write_file_bytes(bad, reference_gzip(Bytes(100, 0)));
    auto r = load_cached(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::DecompressionFailed);
    EXPECT_EQ(cached_files(), 0u);
    auto missing = load_cached(dir_.file("missing.nii.gz"));
    ASSERT_FALSE(missing.ok());
    // A path that does not exist gives an Io error, not a decompression error.
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    const std::string nii = dir_.file("plain.nii");
    ASSERT_TRUE(save(u8_image(7), nii).ok());
    // An uncompressed .nii file is memory-mapped and does not go through the decompression cache.
    auto mapped = load_cached_or_mapped(nii);
    ASSERT_TRUE(mapped.ok());
    EXPECT_TRUE(mapped->data.is_memory_mapped());
    EXPECT_EQ(cached_files(), 0u);
    // A .nii.gz file sent through the same call is decompressed and lands in the cache.
    auto gz = load_cached_or_mapped(write_gz("x.nii.gz", 8));
    ASSERT_TRUE(gz.ok());
    EXPECT_EQ(cached_files(), 1u);
}

// The two process-wide caches of decoded files, each driven through its public calls.
struct ProcessCache {
    // Shown by SCOPED_TRACE, so a failure names the cache it came from.
    const char* name;
    // Chooses the saved format for this cache's files.
    const char* extension;
    Result<NiftiImage> (*load)(const std::string&);
    void (*clear)();
    void (*set_size)(std::uint64_t);
    // The capacity restored after the test, so later tests find the usual bound.
    std::uint64_t default_size;
};

// Both rows restore DecompressionCache::kDefaultMaxEntries. The jvol load is called with
// std::nullopt as its second argument.
const ProcessCache kProcessCaches[] = {
    {"decompression", ".nii.gz", [](const std::string& p) { return load_cached(p); }, clear_decompression_cache,
     set_cache_size, DecompressionCache::kDefaultMaxEntries},
    {"jvol", ".jvol", [](const std::string& p) { return jvol::load_cached(p, std::nullopt); }, jvol::clear_cache,
     jvol::set_cache_size, DecompressionCache::kDefaultMaxEntries},
};

// Loads on several threads while another clears and resizes the cache: every load returns its own file's
// voxels (the ThreadSanitizer build runs this to check the caches' locking).
TEST(ProcessCaches, ConcurrentLoadsClearsAndResizesEachReturnTheirFile) {
    for (const ProcessCache& cache : kProcessCaches) {
        SCOPED_TRACE(cache.name);
        TempDir dir;
        std::vector<std::string> paths;
        // Three files with fills 1, 2 and 3, so a file's voxels show which file a load returned.
        for (std::uint8_t fill = 1; fill <= 3; ++fill) {
            paths.push_back(dir.file(std::to_string(fill) + cache.extension));
            ASSERT_TRUE(save(u8_image(fill), paths.back()).ok());
        }
        std::atomic<int> wrong{0};
        std::atomic<bool> loading{true};
        std::vector<std::thread> loaders;
        for (int t = 0; t < 4; ++t) {
            loaders.emplace_back([&, t] {
                for (int i = 0; i < 30; ++i) {
                    // Each thread starts at a different file and cycles through all three. For
                    // example, t = 2 and i = 5 gives 7 % 3 = 1, the file filled with 2.
                    const std::size_t which = static_cast<std::size_t>(t + i) % paths.size();
                    auto image = cache.load(paths[which]);
                    // A failed load becomes a failed Result, so it is counted as wrong like a
                    // mismatch.
                    auto voxels = image.ok() ? image->to_f32() : Result<NdArray<float>>(image.error());
                    // The 512 voxels of the file at `which`, each equal to which + 1.
                    const std::vector<float> expected(512, static_cast<float>(which + 1));
                    if (!voxels.ok() || voxels->to_vector_column_major() != expected) ++wrong;
                }
            });
        }
        std::thread resizer([&] {
            // The thread clears on every third pass and cycles capacity through 0 to 3, including
            // 0, which stores nothing. It runs until every loader has finished.
            for (std::uint64_t i = 0; loading.load(); ++i) {
                if (i % 3 == 0) cache.clear();
                cache.set_size(i % 4);
                std::this_thread::yield();
            }
        });
        for (auto& loader : loaders) loader.join();
        // This is set only after all loaders have joined, so the resizing covers every load.
        loading = false;
        resizer.join();
        // The default size is restored and the cache emptied, leaving a fresh cache for later
        // tests.
        cache.set_size(cache.default_size);
        cache.clear();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(FileIdentity, MissingFileHasTheEmptyIdentity) {
    const FileIdentity identity = file_identity("/nonexistent/quarn/file.nii.gz");
    // A missing file yields the default identity, with inode 0 and neither stamp, not an error.
    EXPECT_EQ(identity, FileIdentity{});
    EXPECT_EQ(identity.inode, 0u);
    EXPECT_FALSE(identity.stamp.modified.has_value() || identity.stamp.changed.has_value());
}

}  // namespace
}  // namespace quarn::nifti::io
