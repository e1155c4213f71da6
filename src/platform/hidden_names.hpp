// hidden_names.hpp - the hidden names a save gives its new file beside the target, the process's record of those its
// live saves hold, their locks, and the removal of what killed saves left under them.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error/error.hpp"

namespace quarn {

// A target's new files take the first free one of a few fixed hidden names, `.NAME.quarn-000000` to `-000007`, so
// that a save can find what killed saves of its target left by looking at those names alone: listing the directory
// instead would cost every save tens of milliseconds in a directory of 100,000 files. Only more saves of one target
// at once than there are fixed names go on to random six-letter names; the directory is listed for those, and for
// second names, only once an abandoned file under a fixed name shows that something was left.
inline constexpr std::size_t kFixedNames = 8;

// A number unlikely to repeat in this process or another, for when the kernel gives no random bytes.
std::uint64_t mixed_number();

// The target's hidden name at this attempt: the fixed names first, then random ones.
std::string hidden_name_of_attempt(const std::string& target_name, std::size_t attempt);

// The name a save's file is renamed over its target from: the hidden prefix and 16 hex digits of a random number.
// 64 random bits make a name no other save, here or on another machine, ever draws while this one lives.
std::string staged_name(const std::string& target_name);

// The directory a name is in, as the process's record knows it.
struct DirectoryKey {
    dev_t device = 0;
    ino_t inode = 0;
};

// A hidden name held in the process's record while a save of this process makes, uses or removes a file under it.
// Where flock is a POSIX lock the process owns (NFS), a lock taken by one descriptor of the process never keeps
// another descriptor of it out, and closing any descriptor of the file drops it: so no save of the process opens,
// locks or removes a file under a name another save of the process holds, whatever the locks say. Released by the
// destructor. The record lives behind a fork-safe mutex and is made while the program loads.
class HeldName {
public:
    HeldName() = default;
    // `name` of the directory, held; an empty HeldName when a save of this process holds it already.
    static HeldName take(DirectoryKey directory, std::string name);
    ~HeldName() { release(); }
    HeldName(HeldName&& other) noexcept;
    HeldName& operator=(HeldName&& other) noexcept;
    HeldName(const HeldName&) = delete;
    HeldName& operator=(const HeldName&) = delete;

    bool held() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    void release();

private:
    DirectoryKey directory_;
    std::string name_;
};

// Takes and drops a new file's exclusive flock (or the test's stand-in): LOCK_EX | LOCK_NB, LOCK_UN.
int lock_file(int fd, int operation);

// The call that takes and drops the new files' locks: flock(2), or a test's stand-in for the locks of another file
// system (nullptr restores flock).
using FileLockCall = int (*)(int fd, int operation);
void use_file_lock_call_for_testing(FileLockCall call);

// Locks a new file of this save; false only when another holds the lock (see hidden_names.cpp).
bool lock_new_file(int fd);

// Whether `name` (relative to `dir_fd`) names the file (device, inode), not following a link; false where nothing is
// there, and the error where the look fails (nothing is known of the name then). Some file systems (FUSE without
// `use_ino`, SMB without server inode numbers) give each name of a file its own number, so asked of a second name of
// the file it may say no: callers that ask so take a no as "not this save's" (another name is drawn, or the save
// fails and leaves the target), never a yes as more than a first look.
Result<bool> names_file(int dir_fd, const char* name, dev_t device, ino_t inode);

// Removes what killed saves of the target left beside it, and returns the fixed names it freed, one bit per name
// (see hidden_names.cpp).
unsigned remove_abandoned_temporaries(int dir_fd, DirectoryKey directory, const std::string& target_name);

// Tries the target's hidden names, past the fixed names in `skipped` and those another save of this process holds,
// until `make(name)` succeeds (the name is returned held) or fails for another reason than a taken name.
template <class Make>
Result<HeldName> with_unused_name(DirectoryKey directory, const std::string& target_name, unsigned skipped,
                                  Make make) {
    for (std::size_t attempt = 0; attempt < 100; ++attempt) {
        if (attempt < kFixedNames && (skipped >> attempt & 1u) != 0) continue;
        HeldName name = HeldName::take(directory, hidden_name_of_attempt(target_name, attempt));
        if (!name.held()) continue;
        if (make(name.name())) return name;
        if (errno != EEXIST) return Error::io_errno(errno);
    }
    return Error::io_errno(EEXIST);
}

}  // namespace quarn
