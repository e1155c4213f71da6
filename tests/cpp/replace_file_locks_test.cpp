// replace_file_locks_test.cpp - file replacement where a save's lock does not keep other saves' cleanups away.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io_test_support.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/replace_file.hpp"

namespace quarn {
namespace {

using testing_io::Bytes;
using testing_io::entries;
using testing_io::read_file_bytes;
using testing_io::TempDir;
using testing_io::write_file_bytes;

// Stand-ins for the locks of other file systems, put in place of flock.
// Locks nobody else sees: another machine's, on NFS with local locks or on FUSE without locks of its own.
int unseen_lock(int, int) { return 0; }

// flock made of a POSIX lock of the whole file, taken with `set` (or `set_and_wait` without LOCK_NB).
int whole_file_lock(int fd, int operation, int set, int set_and_wait) {
    struct flock range {};
    range.l_type = (operation & LOCK_UN) ? F_UNLCK : (operation & LOCK_EX) ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(fd, (operation & LOCK_NB) ? set : set_and_wait, &range) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
    return -1;
}

// NFS's flock with its lock service: a lock of the whole file per open file, sent to the server as a POSIX lock,
// so an exclusive one needs a descriptor open for writing.
int write_lock_per_open_file(int fd, int operation) { return whole_file_lock(fd, operation, F_OFD_SETLK, F_OFD_SETLKW); }

// NFS's flock as some clients make it: a POSIX lock of the whole file that the process owns, so two descriptors of
// one process never exclude each other and closing any descriptor of the file drops the process's lock.
int whole_file_lock_of_process(int fd, int operation) { return whole_file_lock(fd, operation, F_SETLK, F_SETLKW); }

// A directory in memory where the machine has one: saves race fastest there, as on a fast network store.
std::filesystem::path memory_backed() {
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

// Saves under a stand-in's locks, with named hidden files as on NFS, which has no unnamed ones.
class ForeignLocks : public testing::Test {
protected:
    static void use(FileLockCall call) {
        use_file_lock_call_for_testing(call);
        use_named_temporary_files_for_testing(true);
    }
    void TearDown() override {
        use_file_lock_call_for_testing(nullptr);
        use_named_temporary_files_for_testing(false);
    }
};

// What the saves write: each content starts with its index, so a file is whole when it equals that content.
std::vector<Bytes> save_contents(std::uint32_t count) {
    std::vector<Bytes> contents;
    for (std::uint32_t i = 0; i < count; ++i) {
        contents.push_back(testing_io::patterned_bytes(std::size_t{4} << 20, i + 1));
        std::memcpy(contents.back().data(), &i, sizeof i);
    }
    return contents;
}

bool is_whole(const std::string& path, const std::vector<Bytes>& contents) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) != contents[0].size())
        return false;
    Bytes bytes(contents[0].size());
    if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    std::uint32_t i = 0;
    std::memcpy(&i, bytes.data(), sizeof i);
    return i < contents.size() && bytes == contents[i];
}

// What a run of saves came to: saves that left the target not whole or failed with another error than a lost file,
// and saves that failed because their new file was lost.
struct SaveCounts {
    int wrong = 0;
    int lost = 0;
};

// Saves contents[first] and contents[first + 1] in turn over the target, in small writes as an encoded image is
// written, and, with `check`, checks the target right after every save that reports success (its size first: a
// half-written file put in its place is still being written). Stops after 100 wrong saves.
SaveCounts save_and_check(const std::string& target, const std::vector<Bytes>& contents, std::size_t first,
                          int saves, bool check = true) {
    constexpr std::size_t kPiece = 16 << 10;
    SaveCounts counts;
    for (int i = 0; i < saves && counts.wrong < 100; ++i) {
        const Bytes& content = contents[first + static_cast<std::size_t>(i % 2)];
        auto file = FileReplacement::begin(target);
        if (!file.ok()) {
            std::fprintf(stderr, "unexpected failure: %s\n", file.error().display().c_str());
            ++counts.wrong;
            continue;
        }
        Status written;
        for (std::size_t at = 0; at < content.size() && written.ok(); at += kPiece)
            written = file.value()->write(content.data() + at, std::min(kPiece, content.size() - at));
        const Status committed = written.ok() ? file.value()->commit() : written;
        if (committed.ok()) {
            counts.wrong += !check || is_whole(target, contents) ? 0 : 1;
        } else if (committed.error().display().find("was removed or replaced by another process") !=
                   std::string::npos) {
            ++counts.lost;
        } else {
            std::fprintf(stderr, "unexpected failure: %s\n", committed.error().display().c_str());
            ++counts.wrong;
        }
    }
    return counts;
}

#ifdef QUARN_SANITIZER_BUILD
constexpr int kSaves = 40;  // each save's checks run many times slower there
#else
constexpr int kSaves = 150;
#endif

// Where a cleanup takes every live save's file for abandoned, saves fail, but each renames only its own file:
// no save reports success with a half-written file in the target's place, and nothing is left beside it.
TEST_F(ForeignLocks, UnseenLocksFailSavesButNeverPutAnotherSavesFileInPlace) {
    use(&unseen_lock);
    TempDir dir(memory_backed());
    const std::string target = dir.file("a.nii");
    const std::vector<Bytes> contents = save_contents(4);
    write_file_bytes(target, contents[0]);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            ::alarm(120);
            ::_exit(save_and_check(target, contents, static_cast<std::size_t>(2 * c), kSaves).wrong);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that left the target not whole or failed otherwise";
    }
    EXPECT_TRUE(is_whole(target, contents));
    EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
}

// A file that took a live save's hidden name (after a cleanup that could not see its lock removed it) is neither
// renamed over the target nor removed by that save, whether it commits or gives up.
TEST_F(ForeignLocks, ASaveWhoseHiddenFileWasTakenLeavesTheTargetAndTheOtherFile) {
    use(&unseen_lock);
    TempDir dir(memory_backed());
    const std::string target = dir.file("a.nii"), hidden = dir.file(".a.nii.quarn-000000");
    const Bytes old_bytes = testing_io::patterned_bytes(5000, 1), other = testing_io::patterned_bytes(3000, 3);
    for (const bool taken : {false, true}) {
        for (const bool commits : {true, false}) {
            SCOPED_TRACE(testing::Message() << "taken " << taken << ", commits " << commits);
            write_file_bytes(target, old_bytes);
            auto save = FileReplacement::begin(target);
            ASSERT_TRUE(save.ok());
            const Bytes mine = testing_io::patterned_bytes(7000, 2);
            ASSERT_TRUE(save.value()->write(mine.data(), mine.size()).ok());
            ASSERT_TRUE(std::filesystem::exists(hidden));
            std::filesystem::remove(hidden);
            if (taken) write_file_bytes(hidden, other);
            if (commits) {
                const Status committed = save.value()->commit();
                ASSERT_FALSE(committed.ok());
                EXPECT_EQ(committed.error().display(),
                          "I/O error: " + target + " was left as it was: the new file written beside it was removed "
                                                   "or replaced by another process before it could take its place");
            }
            save.value().reset();
            EXPECT_EQ(read_file_bytes(target), old_bytes);
            if (taken) {
                EXPECT_EQ(read_file_bytes(hidden), other);
                EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii", ".a.nii.quarn-000000"}));
                std::filesystem::remove(hidden);
            } else {
                EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
            }
        }
    }
}

// Under NFS's locks a killed save's hidden file (and the name it was being renamed from) goes with the next save,
// as on a local disk; a file whose lock another open file holds, in this process or another, stays.
TEST_F(ForeignLocks, WriteLocksLetTheNextSaveRemoveAbandonedFilesAndKeepLiveOnes) {
    use(&write_lock_per_open_file);
    TempDir dir(memory_backed());
    const std::string target = dir.file("a.nii");
    const Bytes old_bytes = testing_io::patterned_bytes(5000, 1), left = testing_io::patterned_bytes(3000, 3);
    write_file_bytes(target, old_bytes);
    write_file_bytes(dir.file(".a.nii.quarn-000000"), left);
    write_file_bytes(dir.file(".a.nii.quarn-000004"), left);
    const std::string staged = ".a.nii.quarn-00000000000abcde";  // the name it was being renamed from
    ASSERT_EQ(::link(dir.file(".a.nii.quarn-000004").c_str(), dir.file(staged).c_str()), 0);
    write_file_bytes(dir.file(".a.nii.quarn-000002"), left);
    const UniqueFd holder(::open(dir.file(".a.nii.quarn-000002").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(write_lock_per_open_file(holder.get(), LOCK_EX | LOCK_NB), 0);

    auto live = FileReplacement::begin(target);  // a save in progress, in this process
    ASSERT_TRUE(live.ok());
    const Bytes first = testing_io::patterned_bytes(7000, 2), second = testing_io::patterned_bytes(6000, 4);
    ASSERT_TRUE(live.value()->write(first.data(), first.size()).ok());
    auto next = FileReplacement::begin(target);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.value()->write(second.data(), second.size()).ok());
    ASSERT_TRUE(live.value()->commit().ok());
    EXPECT_EQ(read_file_bytes(target), first);
    ASSERT_TRUE(next.value()->commit().ok());
    EXPECT_EQ(read_file_bytes(target), second);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"a.nii", ".a.nii.quarn-000002"}));
    EXPECT_EQ(read_file_bytes(dir.file(".a.nii.quarn-000002")), left);
}

// Saves from several threads of this process at once, each saving contents[first + 2 * thread] and the one after
// in turn (checking the target after each save with `check`); what they came to, added up.
SaveCounts save_from_threads(const std::string& target, const std::vector<Bytes>& contents, std::size_t first,
                             int threads, int saves, bool check) {
    std::vector<SaveCounts> counts(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < counts.size(); ++t)
        running.emplace_back([&, t] { counts[t] = save_and_check(target, contents, first + 2 * t, saves, check); });
    for (auto& thread : running) thread.join();
    SaveCounts sum;
    for (const SaveCounts& c : counts) {
        sum.wrong += c.wrong;
        sum.lost += c.lost;
    }
    return sum;
}

// Under locks the process owns, a lock tells nothing about the process's other saves, and closing any descriptor of
// a file drops the process's lock on it: the process's own record of the hidden files its live saves hold keeps one
// thread's cleanup away from another thread's file, and a save closes no descriptor of its file before its names are
// gone, so another process's cleanup never finds it unlocked. Threads and processes saving one target all succeed
// and leave nothing beside it. Where several processes save, the target is read by this process, which saves
// nothing, while they run: a saving process that opened and closed the target just after one of its saves renamed
// its file there would drop that save's lock before its hidden name is gone.
TEST_F(ForeignLocks, ProcessesAndThreadsSaveOneTargetUnderLocksTheProcessOwns) {
    struct Savers {
        int processes;
        int threads;
    };
    constexpr Savers kSavers[] = {{1, 3}, {2, 1}, {3, 2}};
    use(&whole_file_lock_of_process);
    for (const Savers savers : kSavers) {
        SCOPED_TRACE(testing::Message() << savers.processes << " processes of " << savers.threads << " threads");
        TempDir dir(memory_backed());
        const std::string target = dir.file("a.nii");
        const auto per_process = static_cast<std::size_t>(2 * savers.threads);
        const std::vector<Bytes> contents =
            save_contents(static_cast<std::uint32_t>(per_process * static_cast<std::size_t>(savers.processes)));
        write_file_bytes(target, contents[0]);
        SaveCounts counts;
        if (savers.processes == 1) {
            counts = save_from_threads(target, contents, 0, savers.threads, kSaves / 2, true);
        } else {
            std::vector<std::pair<pid_t, UniqueFd>> children;
            for (int p = 0; p < savers.processes; ++p) {
                int report[2];
                ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    ::alarm(120);
                    const SaveCounts c = save_from_threads(target, contents, per_process * static_cast<std::size_t>(p),
                                                           savers.threads, kSaves / 2, false);
                    ::_exit(::write(report[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 1);
                }
                ::close(report[1]);
                children.emplace_back(child, UniqueFd(report[0]));
            }
            while (!children.empty()) {
                counts.wrong += is_whole(target, contents) ? 0 : 1;
                int status = 0;
                const pid_t child = children.front().first;
                const pid_t waited = ::waitpid(child, &status, WNOHANG);
                if (waited == 0) continue;
                ASSERT_EQ(waited, child);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                SaveCounts c;
                ASSERT_EQ(::read(children.front().second.get(), &c, sizeof c), static_cast<ssize_t>(sizeof c));
                counts.wrong += c.wrong;
                counts.lost += c.lost;
                children.erase(children.begin());
            }
        }
        EXPECT_EQ(counts.wrong, 0) << "saves that left the target not whole or failed otherwise";
        EXPECT_EQ(counts.lost, 0) << "saves whose new file another save took for abandoned";
        EXPECT_TRUE(is_whole(target, contents));
        EXPECT_EQ(entries(dir), std::set<std::string>{"a.nii"});
    }
}

}  // namespace
}  // namespace quarn
