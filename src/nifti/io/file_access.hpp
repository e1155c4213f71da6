// file_access.hpp - whole-file reads with the file's stamp, file stamps, and buffered output files.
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

namespace quarn::nifti::io {

// A file's length and modification time: a cached copy of the file is valid while the stamp is unchanged.
struct FileStamp {
    struct Time {
        std::int64_t seconds = 0;      // since the Unix epoch
        std::uint32_t nanoseconds = 0; // 0 .. 999,999,999
        bool operator==(const Time&) const = default;
    };
    std::uint64_t len = 0;
    std::optional<Time> modified;

    bool operator==(const FileStamp&) const = default;
};

// The stamp from a status record.
FileStamp stamp_from_stat(const struct stat& st);
// Status of `path`, following links; a file that cannot be examined gets {0, no time} and no error.
FileStamp file_stamp(const std::string& path);

// A whole file and the stamp of the descriptor it was read from, taken before reading, so a file rewritten
// during the read is seen as changed at its next lookup.
struct FileContents {
    std::shared_ptr<ByteBuffer> bytes;
    FileStamp stamp;
};

// Reads the whole file; Io with the system's description on failure.
Result<FileContents> read_whole_file(const std::string& path);

// Permission bits of files we create, before the process umask.
inline constexpr mode_t kCreatedFileMode = 0666;

// How an output file meets an existing file at its path.
enum class Replacement : std::uint8_t {
    // The target is truncated and rewritten in place, unless a live map of this process reads it.
    WhenMapped,
    // Always a temporary file renamed over the target on commit: a failure or crash mid-write leaves
    // the old file whole, and maps of it in any process keep their pages. A symbolic link at the path
    // is followed, so the file it leads to is the one replaced.
    Always,
    // The same, but the path itself is replaced, never a file a symbolic link there leads to.
    AlwaysAtPath,
};

// An output file written through one 1 MiB buffer. Normally the target itself, created or truncated.
// When a live map of this process reads the target (or the Replacement asks for it), a temporary file
// beside it takes the bytes and is renamed over the target on commit, so maps keep their pages instead
// of faulting on a truncated file.
class OutputFile {
public:
    // The write buffer: large enough that small pieces (headers, compressed chunks) cost one system call
    // per MiB; a piece at least this large goes to the file directly.
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    static Result<std::unique_ptr<OutputFile>> create(const std::string& path,
                                                      Replacement replacement = Replacement::WhenMapped);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    Status write(const std::uint8_t* data, std::size_t size);
    Status write_zeros(std::size_t count);
    // Flushes and closes; a temporary file then replaces the target. Without a commit the temporary file is
    // removed, while a direct target keeps what was written (flushed with errors ignored).
    Status commit();
    // A second descriptor of the file being written (for mapping it after the commit), or -1 when it
    // cannot be had; the caller owns it.
    int duplicate_descriptor() const;

private:
    OutputFile(int fd, std::string path, std::string temp_path);
    Status flush();

    UniqueFd fd_;
    std::string path_;       // the target
    std::string temp_path_;  // empty when writing the target directly
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// Writes `data` as the whole content of `path` in one piece, through OutputFile.
Status write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size,
                        Replacement replacement = Replacement::WhenMapped);

}  // namespace quarn::nifti::io
