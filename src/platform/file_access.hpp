// file_access.hpp - file stamps and identities, whole-file reads, and buffered output files that replace their target.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/replace_file.hpp"

namespace quarn {

// A file's length, modification time and change time: a cached copy of the file is valid while the stamp is
// unchanged. The modification time can be set back (cp -p, touch -r, utime) and may tick in whole seconds, so
// a rewrite of the same length can keep it; every write, and every setting of the modification time, moves the
// change time to the present, and no call sets it back. (The present as the kernel's clock tick has it: writes
// within one tick, a few milliseconds, may share a change time.)
struct FileStamp {
    struct Time {
        std::int64_t seconds = 0;      // since the Unix epoch
        std::uint32_t nanoseconds = 0; // 0 .. 999,999,999
        bool operator==(const Time&) const = default;
    };
    std::uint64_t len = 0;
    std::optional<Time> modified;  // st_mtim
    std::optional<Time> changed;   // st_ctim

    bool operator==(const FileStamp&) const = default;
};

// The stamp from a status record.
FileStamp stamp_from_stat(const struct stat& st);

// What names one version of a file: a save that replaces the file (a new inode) or rewrites it (a new
// length, modification or change time) gives another identity. Every cache keyed by a file compares all of it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FileStamp stamp;

    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_from_stat(const struct stat& st);
// The identity of `path`, following links; a file that cannot be examined gets the empty identity (inode 0,
// which no file has) and no error.
FileIdentity file_identity(const std::string& path);

// A whole file and the identity of the descriptor it was read from, taken before reading, so a file rewritten
// during the read is seen as changed at its next lookup.
struct FileContents {
    std::shared_ptr<ByteBuffer> bytes;
    FileIdentity identity;
};

// Reads the whole file; Io with the system's description on failure.
Result<FileContents> read_whole_file(const std::string& path);

// An output file written through one 1 MiB buffer into a FileReplacement of its target: the target is
// replaced on commit, and stays as it was when the commit never comes or fails.
class OutputFile {
public:
    // The write buffer: large enough that small pieces (headers, compressed chunks) cost one system call
    // per MiB; a piece at least this large goes to the file directly.
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    // `made_from`: as for FileReplacement::begin.
    static Result<std::unique_ptr<OutputFile>> create(const std::string& path,
                                                      TargetLinks links = TargetLinks::Follow,
                                                      std::optional<FileAccess> made_from = std::nullopt);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Status write(const std::uint8_t* data, std::size_t size);
    Status write_zeros(std::size_t count);
    // Flushes, then the new file takes the target's place. Without a commit the new file goes (a target
    // written in place keeps what was written, flushed with errors ignored).
    Status commit();
    // A second descriptor of the file being written (for mapping it after the commit), or -1 when it
    // cannot be had; the caller owns it.
    int duplicate_descriptor() const;

private:
    OutputFile(std::unique_ptr<FileReplacement> file, std::unique_ptr<std::uint8_t[]> buffer);
    Status flush();

    std::unique_ptr<FileReplacement> file_;  // null once committed
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// Writes `data` as the whole content of `path` in one piece, through OutputFile.
Status write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace quarn
