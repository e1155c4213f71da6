// replace_file.hpp - a file written whole out of sight and then swapped in for its target, the one way files are saved.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_permissions.hpp"
#include "platform/hidden_names.hpp"

namespace quarn {

// Permission bits of files we create, before the process umask.
inline constexpr mode_t kCreatedFileMode = 0666;

// The statfs type of a directory's file system, asked at most once a save (on NFS, each ask goes to the server).
class FileSystemType {
public:
    // The type of the file system of `fd`, or nothing where it cannot be told.
    std::optional<std::uint32_t> of(int fd);

private:
    bool asked_ = false;
    std::optional<std::uint32_t> type_;
};

// What a symbolic link at the target's path means.
enum class TargetLinks : std::uint8_t {
    Follow,   // the file it leads to is replaced; the link stays
    Replace,  // the link itself is replaced by the new file
};

// A new file that takes the place of `target` on commit: until then the target is the old file, whatever kills or
// fails the save, and after it the new one, with the old one's access (no set-id bit): its owner where the caller
// may give it away and still finish it (CAP_CHOWN and CAP_FOWNER: root), its group where the caller may give it, its
// ACL or none; where the group or the ACL cannot be given, group and others get what everybody but the owner had at
// least. In a sticky folder others may write, a file owned by neither the caller nor the folder's owner is refused,
// as open() refuses it there. The caller is the file-system uid of the thread that saves, as in the kernel's checks.
// Written beside the target out of sight and renamed over it; a target that is not a regular file, or that the caller
// may not write, is refused before anything is written. A directory that takes no new file has a writable target
// rewritten in place, without those promises (and refused while a map of this process reads it). How, and what
// differs by file system: docs/ARCHITECTURE.md, "Saves".
class FileReplacement {
public:
    // `made_from`: the access of the file the new one is made from (a copy of a private file stays private), which
    // it takes instead of the old file's, less the umask's bits, from the moment it has a name. A target rewritten
    // in place must then be the caller's (or root's) and give nobody more than `made_from`.
    static Result<std::unique_ptr<FileReplacement>> begin(const std::string& path,
                                                          TargetLinks links = TargetLinks::Follow,
                                                          std::optional<FileAccess> made_from = std::nullopt);
    // Without a commit, the new file goes (an in-place target keeps what was written to it).
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The descriptor, open for reading and writing (for writing only in place). The file is written through write()
    // alone, which counts the bytes the commit checks.
    int fd() const { return fd_.get(); }
    // Appends all `size` bytes and starts writing them to the disk, so the sync at the commit finds
    // little left to wait for.
    Status write(const std::uint8_t* data, std::size_t size);
    bool in_place() const { return mode_ == Mode::InPlace; }
    // Flushes the bytes to the disk, then puts the file at the target's name. Call once. A failure to sync
    // the directory or to close the file afterwards is reported with the new file already in place.
    Status commit();

private:
    enum class Mode : std::uint8_t { Unnamed, Named, InPlace };
    // A name in the target's directory, held in the process's record, and what it held when this save made it
    // (device, inode), to remove it only while it still holds that.
    struct OwnName {
        HeldName held;
        dev_t device = 0;
        ino_t inode = 0;
    };
    FileReplacement(UniqueFd dir, DirectoryKey directory, UniqueFd fd, Mode mode, std::string target,
                    std::string target_name, OwnName hidden, unsigned freed_names, FileSystemType file_system);
    // begin, with OS errors not yet naming their file (the target, where no other one is named).
    static Result<std::unique_ptr<FileReplacement>> open_beside(const std::string& target, TargetLinks links,
                                                                const std::optional<FileAccess>& made_from);
    Status name_unnamed_file();
    // Links `staged` to this save's file, open as `fd`: 0, or the link's error number where it cannot; the error of a
    // look at the new name that fails.
    Result<int> link_own_file(int fd, const std::string& staged) const;
    // Sets a modification time on the file, open as `fd`, that no other file has (a moment of the save drawn at
    // random) and keeps it as the file system keeps it (left unmarked where times cannot be set).
    void mark_own_file(int fd);
    // Whether `name` holds this save's file by what a file system reports of one name: a regular file and, from the
    // rename on, as many bytes as were written and the mark's modification time. A look that fails (but for ENOENT)
    // is an error: nothing is known of the name then.
    Result<bool> holds_own_file(const char* name) const;
    Status rename_over_target(int fd);
    Status commit_unnamed_errors();
    // Removes the hidden name if it still names this save's file, unless a second name of it could not be removed.
    void remove_hidden_name();
    // Removes the second name `name`; where that fails, the hidden name stays too, so that the next save's cleanup
    // finds both (a second name never outlives its hidden name).
    void remove_second_name(const char* name);
    Error lost_file() const;

    UniqueFd dir_;             // the target's directory, which every name below is relative to
    DirectoryKey directory_;   // its device and inode, as the process's record of held names knows it
    UniqueFd fd_;
    Mode mode_;
    std::string target_;       // the file replaced, links resolved as asked (for messages)
    std::string target_name_;  // its last component
    OwnName hidden_;           // the hidden name (Named; Unnamed once linked)
    unsigned freed_names_;     // the fixed hidden names this save's cleanup freed, which it does not take
    FileSystemType file_system_;  // the directory's, asked once
    std::uint64_t written_ = 0;
    timespec started_{};                   // the clock before the first write
    bool renaming_ = false;                 // every byte written and synced: its size is known
    bool keep_hidden_name_ = false;         // a second name of the file could not be removed
    std::optional<statx_timestamp> mark_;  // the modification time set just before the link, as the file system keeps it
};

// Makes every later replacement use a named temporary file, as on file systems without unnamed files
// (or restores the normal choice), so tests reach that path.
void use_named_temporary_files_for_testing(bool named);

}  // namespace quarn
