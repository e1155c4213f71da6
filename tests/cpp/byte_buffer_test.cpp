// byte_buffer_test.cpp - private copy-on-write ranges of mapped files: contents, isolation of writes, refusals.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "io_test_support.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/file_descriptor.hpp"

namespace quarn {
namespace {

using testing_io::Bytes;
using testing_io::TempDir;

// Whole-file bytes whose value tells their position, so a wrong offset shows.
Bytes numbered_bytes(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return out;
}

TEST(PrivateFileRange, HoldsTheFileBytesAndKeepsWritesToItself) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    const Bytes file = numbered_bytes(3 * 4096 + 100);
    testing_io::write_file_bytes(path, file);
    const SharedMap map = MemoryMap::open(path).value();

    struct Case {
        std::uint64_t offset, length;
    };
    // Inside the first page, across page boundaries, starting exactly on one, up to the last byte.
    for (const Case c : {Case{352, 96}, Case{352, 3 * 4096 - 352}, Case{4096, 10}, Case{4000, file.size() - 4000}}) {
        SCOPED_TRACE(c.offset);
        auto first = map->private_range(c.offset, c.length).value();
        auto second = map->private_range(c.offset, c.length).value();
        ASSERT_EQ(first->size(), c.length);
        EXPECT_EQ(std::memcmp(first->data(), file.data() + c.offset, c.length), 0);
        std::memset(first->data(), 0xAB, c.length);
        // Neither the other private range, nor the shared map, nor the file sees the write.
        EXPECT_EQ(std::memcmp(second->data(), file.data() + c.offset, c.length), 0);
        EXPECT_EQ(std::memcmp(map->data(), file.data(), file.size()), 0);
        EXPECT_EQ(testing_io::read_file_bytes(path), file);
    }
}

TEST(PrivateFileRange, RefusesAFileThatIsNoLongerTheMappedOne) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    testing_io::write_file_bytes(path, numbered_bytes(1000));
    const SharedMap renamed_over = MemoryMap::open(path).value();
    // A save replaces a mapped file by renaming a new one over it: same name, other inode.
    testing_io::write_file_bytes(dir.file("new.nii"), Bytes(1000, 0));
    std::filesystem::rename(dir.file("new.nii"), path);
    EXPECT_FALSE(renamed_over->private_range(0, 1000).ok());

    const SharedMap removed = MemoryMap::open(path).value();
    std::remove(path.c_str());
    EXPECT_FALSE(removed->private_range(0, 1000).ok());
}

TEST(PrivateFileRange, RefusesRangesOutsideTheMap) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    testing_io::write_file_bytes(path, numbered_bytes(1000));
    const SharedMap map = MemoryMap::open(path).value();
    EXPECT_FALSE(map->private_range(0, 0).ok());
    EXPECT_FALSE(map->private_range(1, 1000).ok());
    EXPECT_FALSE(map->private_range(~std::uint64_t{0}, 2).ok());  // offset + length wraps
    EXPECT_TRUE(map->private_range(999, 1).ok());
}

TEST(PrivateFileRange, FindsAFileMappedByARelativePathAfterTheDirectoryChanges) {
    TempDir dir;
    const Bytes file = numbered_bytes(600);
    testing_io::write_file_bytes(dir.file("rel.nii"), file);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const SharedMap map = MemoryMap::open("rel.nii").value();
    std::filesystem::current_path(previous);
    auto range = map->private_range(352, 248);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(std::memcmp(range.value()->data(), file.data() + 352, 248), 0);
}

TEST(PrivateFileRange, KeepsWritersFromEmptyingTheFileWhileItLives) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    testing_io::write_file_bytes(path, numbered_bytes(5000));
    SharedMap map = MemoryMap::open(path).value();
    auto range = map->private_range(352, 4000).value();
    map.reset();  // the private range alone holds the file's pages now
    const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    // Emptying the file would make reading the range's unwritten pages fault (SIGBUS).
    EXPECT_FALSE(MemoryMap::truncate_unless_mapped(writer.get()).value());
    range.reset();
    EXPECT_TRUE(MemoryMap::truncate_unless_mapped(writer.get()).value());
}

}  // namespace
}  // namespace quarn
