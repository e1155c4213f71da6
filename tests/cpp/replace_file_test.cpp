// replace_file_test.cpp - file replacement: old or new file at every moment, modes, links, in place, leftovers.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "io_test_support.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/interruption.hpp"
#include "platform/entropy.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/hidden_names.hpp"
#include "platform/replace_file.hpp"

namespace quarn {
namespace {

using testing_io::Bytes;
using testing_io::entries;
using testing_io::read_file_bytes;
using testing_io::TempDir;
using testing_io::write_file_bytes;

const Bytes kOld = testing_io::patterned_bytes(10000, 1);
const Bytes kNew = testing_io::patterned_bytes(7000, 2);

std::unique_ptr<FileReplacement> begin_with(const std::string& path, const Bytes& bytes,
                                            TargetLinks links = TargetLinks::Follow) {
    auto file = FileReplacement::begin(path, links);
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().display());
    if (!file.ok()) return nullptr;
    EXPECT_TRUE(file.value()->write(bytes.data(), bytes.size()).ok());
    return std::move(file).value();
}

void replace_with(const std::string& path, const Bytes& bytes, TargetLinks links = TargetLinks::Follow) {
    auto file = begin_with(path, bytes, links);
    ASSERT_TRUE(file);
    const Status committed = file->commit();
    EXPECT_TRUE(committed.ok()) << committed.error().display();
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every case runs with the unnamed file and with the named temporary file of file systems without one.
class FileReplacementTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_named_temporary_files_for_testing(GetParam()); }
    void TearDown() override { use_named_temporary_files_for_testing(false); }
    bool named() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Temporary, FileReplacementTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(FileReplacementTest, TargetIsTheOldFileUntilTheCommitThenTheNewOne) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing);
        if (existing) write_file_bytes(path, kOld);
        auto file = begin_with(path, kNew);
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->in_place());
        EXPECT_EQ(std::filesystem::exists(path), existing);
        if (existing) {
            EXPECT_EQ(read_file_bytes(path), kOld);
        }
        if (!named()) {
            EXPECT_EQ(entries(dir).size(), existing ? 1u : 0u);  // nothing named while it is written
        }
        ASSERT_TRUE(file->commit().ok());
        EXPECT_EQ(read_file_bytes(path), kNew);
        EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
        std::filesystem::remove(path);
    }
}

TEST_P(FileReplacementTest, AbandonedReplacementLeavesTheOldFileAndNothingElse) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    ASSERT_TRUE(begin_with(path, kNew));  // no target before: none after
    EXPECT_TRUE(entries(dir).empty());
    write_file_bytes(path, kOld);
    ASSERT_TRUE(begin_with(path, kNew));
    EXPECT_EQ(read_file_bytes(path), kOld);
    EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
}

// Ends every call it is asked about, as a signal handler that raised (Ctrl-C) does.
bool handler_raised() { return true; }

// A stop or a raised handler that comes before the rename, however late, fails the commit and leaves the old file
// and nothing else: the rename asks last, even where no system call of the commit was interrupted.
TEST_P(FileReplacementTest, ACommitWhoseCallEndedLeavesTheOldFileAndNothingElse) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "a stop requested" : "a handler that raised");
        write_file_bytes(path, kOld);
        auto file = begin_with(path, kNew);
        ASSERT_TRUE(file);
        StopSource stop;
        Status committed;
        if (by_stop) {
            StopScope scope(stop);
            stop.request_stop();
            committed = file->commit();
        } else {
            set_signal_check(&handler_raised);
            committed = file->commit();
            set_signal_check(nullptr);
        }
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().io().os_errno, EINTR);
        file.reset();
        EXPECT_EQ(read_file_bytes(path), kOld);
        EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
    }
}

TEST_P(FileReplacementTest, KeepsPermissionBitsAndGivesNewFilesTheUmaskDefault) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    for (const mode_t mode : {0640, 0600, 0755, 0444}) {
        SCOPED_TRACE(mode);
        write_file_bytes(path, kOld);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (mode == 0444 && ::access(path.c_str(), W_OK) != 0) {
            // A file the caller may not write is refused, not replaced.
            EXPECT_FALSE(FileReplacement::begin(path).ok());
        } else {
            replace_with(path, kNew);
            EXPECT_EQ(mode_of(path), mode);
        }
        std::filesystem::remove(path);
    }
    const mode_t old_umask = ::umask(027);
    replace_with(path, kNew);
    ::umask(old_umask);
    EXPECT_EQ(mode_of(path), 0640u);
}

// A file made from another one (a copy of a private file) takes that file's access, less the umask's part, from its
// creation on: neither the old file's bits nor the umask's part is given.
TEST_P(FileReplacementTest, AFileMadeFromAnotherTakesItsAccessLessTheUmask) {
    struct Case {
        std::optional<mode_t> old;  // the file at the name, if any
        mode_t made_from;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 0600, 022, 0600},
        {std::nullopt, 0640, 077, 0600},
        {0666, 0640, 022, 0640},    // an old file of wider bits
        {0600, 0644, 022, 0644},    // an old file of narrower bits: the source's access all the same
        {0666, 0644, 077, 0600},    // the umask's part, whatever the old file had
        {04755, 0644, 022, 0644},   // nor the old file's execute and set-id bits
    };
    TempDir dir;
    const std::string path = dir.file("a.nii");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.old.value_or(0) << " " << c.made_from << " " << c.umask);
        if (c.old) {
            write_file_bytes(path, kOld);
            ASSERT_EQ(::chmod(path.c_str(), *c.old), 0);
        }
        const mode_t old_umask = ::umask(c.umask);
        auto file = FileReplacement::begin(path, TargetLinks::Follow,
                                           FileAccess{::geteuid(), ::getegid(), c.made_from, std::nullopt, true});
        ::umask(old_umask);
        ASSERT_TRUE(file.ok()) << file.error().display();
        for (const std::string& name : entries(dir)) {
            if (name != "a.nii") {
                EXPECT_EQ(mode_of(dir.file(name)), c.expected) << name;  // the hidden file
            }
        }
        EXPECT_EQ(entries(dir).size(), (c.old ? 1u : 0u) + (named() ? 1u : 0u));
        ASSERT_TRUE(file.value()->write(kNew.data(), kNew.size()).ok());
        ASSERT_TRUE(file.value()->commit().ok());
        EXPECT_EQ(mode_of(path), c.expected);
        std::filesystem::remove(path);
    }
}

TEST_P(FileReplacementTest, LinksAreFollowedOrReplacedAsAsked) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    const std::string real = dir.file("sub/real.nii");
    const std::string link = dir.file("link.nii"), chain = dir.file("chain.nii");
    std::filesystem::create_symlink("sub/real.nii", link);  // relative to the link's directory
    std::filesystem::create_symlink(link, chain);

    write_file_bytes(real, kOld);
    replace_with(chain, kNew);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(chain));
    EXPECT_EQ(read_file_bytes(real), kNew);

    // A dangling link leads to the file the save creates.
    std::filesystem::remove(real);
    replace_with(link, kOld);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file_bytes(real), kOld);

    // Replacing the link itself leaves the file it led to alone.
    replace_with(link, kNew, TargetLinks::Replace);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file_bytes(link), kNew);
    EXPECT_EQ(read_file_bytes(real), kOld);

    std::filesystem::create_symlink("loop.nii", dir.file("loop.nii"));
    EXPECT_FALSE(FileReplacement::begin(dir.file("loop.nii")).ok());
}

// In a sticky folder others may write (/tmp), a link is followed only where the kernel would: the caller's own and
// the folder owner's. Links are given to other users, so this runs as root, which the rule holds too.
TEST_P(FileReplacementTest, LinksOfOtherUsersInStickyFoldersOthersMayWriteAreNotFollowed) {
    constexpr uid_t kFolderOwner = 4321, kOtherUser = 1234;
    TempDir dir;
    const std::string shared = dir.file("shared"), real = dir.file("real.nii"), link = dir.file("shared/link.nii");
    std::filesystem::create_directory(shared);
    std::filesystem::create_symlink(real, link);
    if (::chown(shared.c_str(), kFolderOwner, kFolderOwner) != 0)
        GTEST_SKIP() << "this process cannot give a folder to another user";
    const struct {
        mode_t folder_mode;
        uid_t link_owner;
        bool followed;
    } cases[] = {
        {01777, kOtherUser, false},
        {01777, ::geteuid(), true},
        {01777, kFolderOwner, true},
        {0777, kOtherUser, true},   // not sticky
        {01775, kOtherUser, true},  // others may not write
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.folder_mode << std::dec << " link of uid " << c.link_owner);
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        write_file_bytes(real, kOld);
        if (c.followed) {
            replace_with(link, kNew);
            EXPECT_EQ(read_file_bytes(real), kNew);
        } else {
            auto refused = FileReplacement::begin(link);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().io().os_errno, EACCES);
            EXPECT_EQ(refused.error().io().path, link);
            EXPECT_EQ(read_file_bytes(real), kOld);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(entries(dir), (std::set<std::string>{"real.nii", "shared"}));
    }
}

TEST_P(FileReplacementTest, HardLinksAreDetachedAndKeepTheOldContent) {
    TempDir dir;
    const std::string path = dir.file("a.nii"), other = dir.file("b.nii");
    write_file_bytes(path, kOld);
    std::filesystem::create_hard_link(path, other);
    replace_with(path, kNew);
    EXPECT_EQ(read_file_bytes(path), kNew);
    EXPECT_EQ(read_file_bytes(other), kOld);
}

TEST_P(FileReplacementTest, MapsOfTheReplacedFileKeepTheirBytes) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    write_file_bytes(path, kOld);
    const SharedMap map = MemoryMap::open(path).value();
    const auto range = map->private_range(100, 5000).value();
    replace_with(path, kNew);
    EXPECT_EQ(Bytes(map->data(), map->data() + map->size()), kOld);
    EXPECT_EQ(std::memcmp(range->data(), kOld.data() + 100, 5000), 0);
    // The path now names another file: a new private range of the old map is refused, never the new bytes.
    EXPECT_FALSE(map->private_range(100, 5000).ok());
}

// A file descriptor holding an exclusive flock, as a save still writing a hidden file holds one.
struct LockedFile {
    explicit LockedFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_TRUE(fd.valid()) << path;
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
    }
    UniqueFd fd;
};

// What a save killed between naming its file and renaming it leaves: a hidden file under one of the target's
// fixed names that nobody holds a lock on, and perhaps the second name it was being renamed from. The next save of
// the same target removes every hidden name of the target that no save holds, whatever number a second name
// carries (a folder copied without its hard links keeps the two names apart); everything else stays.
TEST_P(FileReplacementTest, ASaveRemovesItsTargetsAbandonedHiddenFilesAndNothingElse) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink("sub/real.nii", dir.file("link.nii"));
    const std::string long_name(NAME_MAX - 2, 'x');  // its hidden names hold a shortened copy of it
    const std::string long_prefix = "." + long_name.substr(0, NAME_MAX - 14) + ".quarn-";
    write_file_bytes(dir.file("outside"), kOld);

    const std::set<std::string> abandoned = {
        ".a.nii.quarn-000000",
        ".a.nii.quarn-000007",
        ".a.nii.quarn-0123456789abcdef",  // a second name apart from its file (its number is no inode's)
        ".a.nii.quarn-abc123",            // a random name, taken only past the fixed ones
        ".a.nii.quarn-000008",            // as random names are spelled
        "sub/.real.nii.quarn-000001",     // a linked target's file lies beside the file the link leads to
        long_prefix + "000000",
    };
    const std::set<std::string> kept = {
        ".a.nii.quarn-000002",             // its save still holds the lock
        ".b.nii.quarn-000000",             // another target's
        ".b.nii.quarn-0123456789abcdef",
        ".link.nii.quarn-000000",          // beside the link, not the file it leads to
        ".a.nii.quarn-00000",              // one letter short
        ".a.nii.quarn-0000000",            // one letter more
        ".a.nii.quarn-0123456789abcde",    // one digit short
        ".a.nii.quarn-0123456789ABCDEF",   // not as second names are spelled
        ".a.nii.quarn-0123456789abcdefa",  // one digit more
        "a.nii.quarn-000000",              // not hidden
        ".a.nii.tmp-000000",               // another tag
        ".a.nii.quarn-000000~",            // an editor's backup of one
        ".a.niiquarn-000000",
    };
    for (const auto& name : abandoned) write_file_bytes(dir.file(name), kNew);
    for (const auto& name : kept) write_file_bytes(dir.file(name), kNew);
    std::filesystem::create_directory(dir.file(".a.nii.quarn-000003"));                      // not a file
    std::filesystem::create_symlink(dir.file("outside"), dir.file(".a.nii.quarn-000004"));  // nor this
    std::filesystem::create_symlink(dir.file("outside"), dir.file(".a.nii.quarn-fedcba9876543210"));
    const LockedFile held(dir.file(".a.nii.quarn-000002"));
    // Killed just before its rename, a save leaves its file also under the name it renames from: it goes with the
    // file. That name of a file still written stays.
    const std::string staged_abandoned = ".a.nii.quarn-1111111111111111";
    const std::string staged_held = ".a.nii.quarn-2222222222222222";
    ASSERT_EQ(::link(dir.file(".a.nii.quarn-000000").c_str(), dir.file(staged_abandoned).c_str()), 0);
    ASSERT_EQ(::link(dir.file(".a.nii.quarn-000002").c_str(), dir.file(staged_held).c_str()), 0);

    replace_with(dir.file("a.nii"), kOld);
    replace_with(dir.file("link.nii"), kOld);
    replace_with(dir.file(long_name), kOld);

    for (const auto& name : abandoned) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(dir.file(staged_abandoned)));
    EXPECT_TRUE(std::filesystem::exists(dir.file(staged_held)));
    for (const auto& name : kept) EXPECT_EQ(read_file_bytes(dir.file(name)), kNew) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(".a.nii.quarn-000003")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".a.nii.quarn-000004")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".a.nii.quarn-fedcba9876543210")));
    EXPECT_EQ(read_file_bytes(dir.file("outside")), kOld);
    EXPECT_EQ(read_file_bytes(dir.file("a.nii")), kOld);
    EXPECT_EQ(read_file_bytes(dir.file("sub/real.nii")), kOld);
}

// flock, but for its second call since `failing_lock_calls` was set to 2, which fails with EIO.
int failing_lock_calls = 0;
int lock_failing_once(int fd, int operation) {
    if (--failing_lock_calls == 0) {
        errno = EIO;
        return -1;
    }
    return ::flock(fd, operation);
}

// A cleanup that cannot tell what a second name holds (here its lock fails) leaves the killed save's fixed name, so
// that the next save lists the folder again: a second name never outlives its fixed name, and nothing stays for good.
TEST_P(FileReplacementTest, ACleanupThatFailsLeavesTheFixedNameForTheNextSave) {
    TempDir dir;
    write_file_bytes(dir.file("a.nii"), kOld);
    write_file_bytes(dir.file(".a.nii.quarn-000000"), kNew);
    const std::string staged = ".a.nii.quarn-1111111111111111";
    ASSERT_EQ(::link(dir.file(".a.nii.quarn-000000").c_str(), dir.file(staged).c_str()), 0);

    failing_lock_calls = 2;  // the fixed name's lock, then the second name's
    use_file_lock_call_for_testing(&lock_failing_once);
    replace_with(dir.file("a.nii"), kNew);
    use_file_lock_call_for_testing(nullptr);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii", ".a.nii.quarn-000000", staged}));

    replace_with(dir.file("a.nii"), kOld);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii"}));
    EXPECT_EQ(read_file_bytes(dir.file("a.nii")), kOld);
}

// Second names are looked for only once a fixed hidden name shows that a save was killed: a directory of many
// files is not listed by every save. One apart from any hidden file stays, and takes no save's name from it.
TEST_P(FileReplacementTest, ASecondNameAloneIsNoSignOfAKilledSave) {
    TempDir dir;
    write_file_bytes(dir.file(".a.nii.quarn-0123456789abcdef"), kNew);
    replace_with(dir.file("a.nii"), kOld);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii", ".a.nii.quarn-0123456789abcdef"}));
}

// Files at the second names a save draws (by chance, or a stray put there) make it draw again, never fail it.
std::uint64_t g_drawn = 0;
Status counting_entropy(std::span<std::uint8_t> out) {
    ++g_drawn;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(g_drawn >> (8 * (out.size() - 1 - i)));
    return {};
}

std::string second_name(const std::string& target_name, std::uint64_t number) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    return "." + target_name + ".quarn-" + digits;
}

TEST_P(FileReplacementTest, StraysAtTheSecondNamesDrawnTakeNoSaveDown) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    write_file_bytes(path, kOld);
    override_entropy_source_for_testing(&counting_entropy);
    for (int save = 0; save < 20; ++save) {
        // Whatever stands at the next two names: a file, a directory, a link.
        write_file_bytes(dir.file(second_name("a.nii", g_drawn + 1)), kOld);
        std::filesystem::create_directory(dir.file(second_name("a.nii", g_drawn + 2)));
        const Bytes bytes(100, static_cast<std::uint8_t>(save));
        auto file = begin_with(path, bytes);
        ASSERT_TRUE(file);
        const Status committed = file->commit();
        ASSERT_TRUE(committed.ok()) << committed.error().display();
        EXPECT_EQ(read_file_bytes(path), bytes);
    }
    override_entropy_source_for_testing(nullptr);
    EXPECT_EQ(entries(dir).size(), 41u);  // the target and the strays, each left as it was
}

// A target whose own path fits saves, however little room its path leaves for the longer hidden names: every
// name is used relative to the target's directory.
TEST_P(FileReplacementTest, TargetsWithPathsNearTheLimitSave) {
    TempDir dir;
    std::filesystem::path deep = dir.path();
    while (deep.string().size() < PATH_MAX - 200) {  // leaves names of about 200 letters below NAME_MAX
        deep /= std::string(std::min<std::size_t>(PATH_MAX - 200 - deep.string().size(), 200), 'd');
        std::filesystem::create_directory(deep);
    }
    for (const std::size_t length : {PATH_MAX - 24, PATH_MAX - 15, PATH_MAX - 2}) {
        const std::string path = deep.string() + "/" + std::string(length - deep.string().size() - 1, 'a');
        ASSERT_EQ(path.size(), length);
        write_file_bytes(path, kOld);
        replace_with(path, kNew);
        EXPECT_EQ(read_file_bytes(path), kNew);
        std::filesystem::remove(path);
        EXPECT_TRUE(std::filesystem::is_empty(deep));
    }
}

// A save in progress holds its file's lock from the start: another save of the same target leaves its file
// alone, and both commit.
TEST_P(FileReplacementTest, ASaveLeavesTheHiddenFileOfASaveInProgress) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    write_file_bytes(path, kOld);
    auto first = begin_with(path, kNew);
    ASSERT_TRUE(first);
    if (!named()) {
        // The unnamed file given a hidden name, as between its naming and the rename.
        const std::string fd_path = "/proc/self/fd/" + std::to_string(first->fd());
        ASSERT_EQ(::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, dir.file(".a.nii.quarn-000000").c_str(),
                           AT_SYMLINK_FOLLOW), 0);
    }
    auto second = begin_with(path, kOld);  // looks for abandoned hidden files of a.nii
    ASSERT_TRUE(second);
    EXPECT_EQ(entries(dir).size(), named() ? 3u : 2u);  // the target and the hidden files of both saves
    ASSERT_TRUE(first->commit().ok());
    EXPECT_EQ(read_file_bytes(path), kNew);
    ASSERT_TRUE(second->commit().ok());
    EXPECT_EQ(read_file_bytes(path), kOld);
    if (!named()) {
        // The extra name of the first file outlives its save and its lock: the next save removes it.
        EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii", ".a.nii.quarn-000000"}));
        replace_with(path, kNew);
    }
    EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
}

// More saves of one target at once than it has fixed hidden names: the ones past them take random names, and
// every save commits in turn.
TEST_P(FileReplacementTest, SavesPastTheFixedHiddenNamesTakeOthers) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    write_file_bytes(path, kOld);
    std::vector<std::unique_ptr<FileReplacement>> saves;
    for (std::uint8_t i = 0; i < 10; ++i) {
        saves.push_back(begin_with(path, Bytes(100, i)));
        ASSERT_TRUE(saves.back());
    }
    if (named()) {
        EXPECT_EQ(entries(dir).size(), 11u);  // the target and ten hidden files
    }
    for (std::uint8_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(saves[i]->commit().ok());
        EXPECT_EQ(read_file_bytes(path), Bytes(100, i));
    }
    EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
}

// A pipe would hold the save until a reader came, and a device would take the bytes: a target that is not a
// regular file is refused before anything is opened on it, and nothing is left beside it.
TEST(FileReplacement, TargetsThatAreNotRegularFilesAreRefused) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.nii").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("socket.nii");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink("pipe.nii", dir.file("to_pipe.nii"));
    const struct {
        std::string path;
        const char* refusal;  // the end of the message
    } cases[] = {
        {dir.file("pipe.nii"), " is a named pipe: saves write regular files only, and it is left as it is"},
        {dir.file("to_pipe.nii"), nullptr},  // the pipe the link leads to
        {socket_path, " is a socket: saves write regular files only, and it is left as it is"},
        {"/dev/null", " is a character device: saves write regular files only, and it is left as it is"},
        {dir.path().string(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto file = FileReplacement::begin(c.path);
        ASSERT_FALSE(file.ok());
        if (c.refusal != nullptr) {
            EXPECT_EQ(file.error().display(), "I/O error: " + c.path + c.refusal);
        }
    }
    ::close(sock);
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(entries(dir), (std::set<std::string>{"pipe.nii", "socket.nii", "to_pipe.nii"}));
}

// Marks a directory immutable, so it takes no new file (even from root) while its files still take writes.
class ImmutableDirectory {
public:
    explicit ImmutableDirectory(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
               ::ioctl(fd_, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
    }
    ~ImmutableDirectory() {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

TEST_P(FileReplacementTest, DirectoryTakingNoNewFileFallsBackToWritingInPlace) {
    TempDir dir;
    const std::string path = dir.file("a.nii");
    write_file_bytes(path, kOld);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const ImmutableDirectory immutable(dir.path().string());
    if (!immutable.set()) GTEST_SKIP() << "the file system or the process cannot make a directory immutable";

    EXPECT_FALSE(FileReplacement::begin(dir.file("new.nii")).ok());  // nowhere to put a new file

    {
        // Emptying a file this process maps would make its pages fault: refused, file and map untouched.
        const SharedMap map = MemoryMap::open(path).value();
        const auto refused = FileReplacement::begin(path);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(),
                  "I/O error: cannot rewrite " + path +
                      " in place (its directory takes no new file): an image or array loaded from it still maps it");
        EXPECT_EQ(Bytes(map->data(), map->data() + map->size()), kOld);
    }
    EXPECT_EQ(read_file_bytes(path), kOld);

    auto file = begin_with(path, kNew);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->in_place());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_file_bytes(path), kNew);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten

    // A file made from another one leaves a target more open than that one as it is (narrowing it would close no
    // descriptor opened before, whose reader would go on reading the new content); one within it is rewritten.
    const FileAccess cap{::geteuid(), ::getegid(), 0640, std::nullopt, true};
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto wider = FileReplacement::begin(path, TargetLinks::Follow, cap);
    ASSERT_FALSE(wider.ok());
    EXPECT_EQ(wider.error().io().os_errno, EACCES);
    EXPECT_EQ(wider.error().io().path, path);
    EXPECT_EQ(mode_of(path), 0666u);
    EXPECT_EQ(read_file_bytes(path), kNew);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        // Nor is another user's file, whose owner could cut it short under a map of it.
        ASSERT_EQ(::chown(path.c_str(), 65534, ::getegid()), 0);
        const auto others = FileReplacement::begin(path, TargetLinks::Follow, cap);
        ASSERT_FALSE(others.ok());
        EXPECT_EQ(others.error().io().os_errno, EACCES);
        EXPECT_EQ(read_file_bytes(path), kNew);
        ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    }
    const auto capped = FileReplacement::begin(path, TargetLinks::Follow, cap);
    ASSERT_TRUE(capped.ok()) << capped.error().display();
    EXPECT_TRUE(capped.value()->in_place());
    EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace
}  // namespace quarn
