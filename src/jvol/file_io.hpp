// file_io.hpp - reading and writing .jvol files: the record inside zstd frames, under a decompression cap.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "jvol/record.hpp"
#include "platform/file_permissions.hpp"

namespace quarn::jvol {

// A record this large is refused as a possible decompression bomb; one byte less is accepted.
inline constexpr std::uint64_t kDecompressedCap = std::uint64_t{1} << 33;

// zstd levels: lossy files are already entropy-coded, so a cheaper level loses little;
// lossless blocks are raw sample bytes and gain from the stronger level.
inline constexpr int kLossyZstdLevel = 6;
inline constexpr int kLosslessZstdLevel = 12;
inline int zstd_level_for_quality(std::uint8_t quality) {
    return quality == 0 ? kLosslessZstdLevel : kLossyZstdLevel;
}

// The writer cuts the record into pieces of this size, each compressed as its own zstd frame on the pool.
// Measured at level 12 on 8 CPUs over the lossless records of a 256x256x176 head (23 MB int16, 46 MB float32),
// against one frame on one thread: 1 MiB pieces ran 4.5x / 7.6x faster for +1.5% / +1.7% of file size,
// 2 MiB 4.3x / 6.1x for +1.0% / +1.1%, 4 MiB 3.8x / 4.6x for +0.6% / +0.6%. Larger pieces leave CPUs idle
// while the last ones finish (the int16 record is six 4 MiB pieces) and cost more per byte at this level.
// The size is fixed, never drawn from the CPU count, so a file's bytes are the same on any machine. The last piece
// also takes a tail of up to kRecordFlagsSize bytes, so no frame holds only what follows `scl_inter`.
inline constexpr std::size_t kFramePieceSize = std::size_t{1} << 20;

// Reads, decompresses (frame after frame up to the record's checksum frame, or to the end of a file without one)
// and parses one .jvol file. A frame with a content checksum that the decompressed bytes do not match is refused
// (DecompressionFailed), and so is a record whose length or CRC-32 differs from what its checksum frame records
// (frames reordered, repeated or lost), a file with anything after that frame (another frame, a copy of it, any
// byte; refused after the record's flags, so unknown flags are reported first), and a record whose flags say a
// checksum frame follows when none does. A record without flags (as written before the checksum frame existed) is
// read unchecked when the file has no checksum frame; other skippable frames before that frame are passed over.
// With `opened`, the status of the descriptor that was read is stored there, taken before reading, so a file
// rewritten meanwhile is seen as changed by whoever compares it later.
Result<JvolFile> read_file(const std::string& path, struct stat* opened = nullptr, FileAccess* access = nullptr);

// The same for file contents already in memory; `cap` lowers the decompression cap (tests).
Result<JvolFile> read_compressed(std::span<const std::uint8_t> file_bytes,
                                 std::uint64_t cap = kDecompressedCap);

// Decompresses every zstd frame of `file_bytes` into one buffer, refusing output that reaches `cap`; the
// record's checksum frame, when there is one, is checked as read_file does, and so is anything after it (whether
// the record demands one is known only once it is parsed).
Result<std::vector<std::uint8_t>> decompress_frames(std::span<const std::uint8_t> file_bytes,
                                                    std::uint64_t cap = kDecompressedCap);

// The frames of compress_stream in one buffer.
Result<std::vector<std::uint8_t>> compress_record(std::span<const std::uint8_t> record, int level);

// Compresses serialised record bytes at `level` as consecutive zstd frames, one per kFramePieceSize piece of the record
// (one frame for a record no larger; a tail of up to kRecordFlagsSize bytes joins the last piece, so the last frame
// always holds bytes from before the flags word), each with its content checksum and its content size, then the
// record's checksum frame (a skippable frame holding the record's length and CRC-32, laid out in file_io.cpp; a record
// whose flags hold kChecksumFrameFollows is refused without it), and hands each frame whole to `sink` in order; the
// first failure of the sink stops it. The pieces are compressed on the pool; their size is fixed, so the bytes do not
// depend on the number of threads. Every zstd decoder reads the frames back as the record. The writers of .jvol files
// (jvol/image/save) give it their output file.
using CompressedSink = std::function<Status(const std::uint8_t*, std::size_t)>;
Status compress_stream(std::span<const std::uint8_t> record, int level, const CompressedSink& sink);

}  // namespace quarn::jvol
