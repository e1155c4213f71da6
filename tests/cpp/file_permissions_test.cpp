// file_permissions_test.cpp - who may read a file as one value: the least anybody but the owner had, whether one
// file gives nobody more than another, and ACLs given to the kernel; who the caller is to the file system.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "io_test_support.hpp"
#include "platform/file_permissions.hpp"
#include "platform/replace_file.hpp"

namespace quarn {
namespace {

using testing_io::Bytes;
using testing_io::TempDir;

// An ACL in the kernel's form, built byte by byte: version 2, then (tag, permissions, id) little-endian.
struct Entry {
    std::uint16_t tag;  // 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32 others
    std::uint16_t permissions;
    std::uint32_t id = 0xFFFFFFFF;
};

std::string acl(std::initializer_list<Entry> entries) {
    std::string out;
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return out;
}

constexpr gid_t kGroup = 100, kOtherGroup = 200;
constexpr std::uint32_t kCollaborator = 1234;

FileAccess bits(mode_t mode, gid_t group = kGroup) { return FileAccess{0, group, mode, std::nullopt, true}; }

FileAccess with_acl(mode_t mode, std::string entries, gid_t group = kGroup) {
    return FileAccess{0, group, mode, std::move(entries), true};
}

// The ACL 0640 shows: a collaborator let in by name, the owning group shut out.
const std::string kCollaboratorOnly = acl({{1, 6}, {2, 4, kCollaborator}, {4, 0}, {16, 4}, {32, 0}});

TEST(FilePermissions, TheLeastGivenIsWhatEverybodyButTheOwnerHad) {
    struct Case {
        const char* what;
        FileAccess access;
        unsigned least;
    };
    const Case cases[] = {
        {"0644", bits(0644), 4},
        {"0640", bits(0640), 0},
        {"0606: the group shut out", bits(0606), 0},
        {"0666", bits(0666), 6},
        {"0664", bits(0664), 4},
        {"a named user shut out", with_acl(0644, acl({{1, 6}, {2, 0, kCollaborator}, {4, 4}, {16, 4}, {32, 4}})), 0},
        {"a named group let in", with_acl(0644, acl({{1, 6}, {4, 4}, {8, 6, kOtherGroup}, {16, 6}, {32, 4}})), 4},
        {"entries within a mask of nothing", with_acl(0604, acl({{1, 6}, {2, 6, kCollaborator}, {4, 6}, {16, 0},
                                                                 {32, 4}})), 0},
        {"the owning group within the mask", with_acl(0646, acl({{1, 6}, {4, 6}, {16, 4}, {32, 6}})), 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(least_given(c.access), c.least) << c.what;
        const FileAccess cut = cut_to_least_given(c.access);
        EXPECT_FALSE(cut.acl) << c.what;
        EXPECT_EQ(cut.mode, (c.access.mode & 0700) | (c.least << 3) | c.least) << c.what;
    }
}

TEST(FilePermissions, AFileGivesNoMoreThanAnotherWhenNobodyButItsOwnerGetsMore) {
    struct Case {
        const char* what;
        FileAccess file, allowed;
        bool no_more;
    };
    const Case cases[] = {
        {"nothing for anybody", bits(0600, kOtherGroup), bits(0640), true},
        {"the same bits and group", bits(0640), bits(0640), true},
        {"narrower bits", bits(0640), bits(0664), true},
        {"another group's read", bits(0640, kOtherGroup), bits(0640), false},
        {"others' read", bits(0644), bits(0640), false},
        {"others' read where the group is shut out", bits(0604, kOtherGroup), bits(0604), false},
        {"within what everybody had", bits(0644, kOtherGroup), bits(0644), true},
        {"a named user beyond the bits", with_acl(0640, kCollaboratorOnly), bits(0640), false},
        {"the same ACL", with_acl(0640, kCollaboratorOnly), with_acl(0640, kCollaboratorOnly), true},
        {"a named user the other shuts out", bits(0644),
         with_acl(0644, acl({{1, 6}, {2, 0, kCollaborator}, {4, 4}, {16, 4}, {32, 4}})), false},
        {"a named user within a mask of nothing", with_acl(0600, acl({{1, 6}, {2, 6, kCollaborator}, {4, 0},
                                                                      {16, 0}, {32, 0}})), bits(0600), true},
    };
    for (const Case& c : cases) EXPECT_EQ(gives_no_more_than(c.file, c.allowed), c.no_more) << c.what;
}

TEST(FilePermissions, TheUmaskAndTheOwnersRightsChangeBitsAndACLAlike) {
    EXPECT_EQ(narrowed_by_umask(bits(0666), 022).mode, 0644u);
    const FileAccess narrowed =
        narrowed_by_umask(with_acl(0666, acl({{1, 6}, {2, 6, kCollaborator}, {4, 4}, {16, 6}, {32, 6}})), 027);
    EXPECT_EQ(narrowed.mode, 0640u);
    EXPECT_EQ(narrowed.acl, acl({{1, 6}, {2, 6, kCollaborator}, {4, 4}, {16, 4}, {32, 0}}));

    EXPECT_EQ(readable_and_writable_by_its_owner(bits(04755)).mode, 0644u);
    EXPECT_EQ(readable_and_writable_by_its_owner(bits(0444)).mode, 0644u);
    const FileAccess owners = readable_and_writable_by_its_owner(
        with_acl(0570, acl({{1, 5}, {2, 7, kCollaborator}, {4, 0}, {16, 7}, {32, 0}})));
    EXPECT_EQ(owners.mode, 0660u);
    EXPECT_EQ(owners.acl, acl({{1, 6}, {2, 6, kCollaborator}, {4, 0}, {16, 6}, {32, 0}}));
}

std::optional<std::string> access_acl_of(const std::string& path) {
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(path.c_str(), kAccessAclAttribute, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// A save gives the new file the old one's ACL, or none: entries it inherited from the folder's default ACL go.
TEST(FilePermissions, ASaveGivesTheOldFilesACLOrNoneWhateverTheFolderDefaults) {
    TempDir dir;
    const std::string folder = dir.path().string();
    const std::string defaults = acl({{1, 6}, {2, 4, kCollaborator}, {4, 4}, {16, 4}, {32, 0}});
    if (::setxattr(folder.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    const Bytes content = testing_io::patterned_bytes(100, 1);
    const std::string plain = dir.file("plain.nii"), shared = dir.file("shared.nii");
    for (const std::string& path : {plain, shared}) {
        testing_io::write_file_bytes(path, content);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    ASSERT_EQ(::removexattr(plain.c_str(), kAccessAclAttribute), 0);  // inherited when it was made
    ASSERT_EQ(::setxattr(shared.c_str(), kAccessAclAttribute, kCollaboratorOnly.data(), kCollaboratorOnly.size(), 0),
              0);
    for (const std::string& path : {plain, shared}) {
        auto file = FileReplacement::begin(path);
        ASSERT_TRUE(file.ok()) << file.error().display();
        ASSERT_TRUE(file.value()->write(content.data(), content.size()).ok());
        ASSERT_TRUE(file.value()->commit().ok());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    }
    EXPECT_EQ(access_acl_of(plain), std::nullopt);
    EXPECT_EQ(access_acl_of(shared), kCollaboratorOnly);
}

// The caller to the file system is the calling thread's file-system uid: a thread that took another (as a file server
// does for each user it acts for) is that user, without root's file-system capabilities, while the others are not.
TEST(FilePermissions, TheCallerIsTheCallingThreadsFileSystemUid) {
    EXPECT_EQ(file_system_uid(), ::geteuid());
    if (::geteuid() != 0) GTEST_SKIP() << "only root may take another file-system uid";
    constexpr uid_t kUser = 1234;
    uid_t seen = 0;
    bool may_give = true;
    std::thread([&] {
        (void)::setfsuid(kUser);
        seen = file_system_uid();
        may_give = may_give_files_away();
    }).join();
    EXPECT_EQ(seen, kUser);
    EXPECT_FALSE(may_give);
    EXPECT_EQ(file_system_uid(), 0u);
}

}  // namespace
}  // namespace quarn
