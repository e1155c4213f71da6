// file_io.hpp - reading and writing .jvol files: the record inside zstd frames, under a decompression cap.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "jvol/record.hpp"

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

// Reads, decompresses (frame after frame to the end of the file) and parses one .jvol file. A frame
// with a content checksum that the decompressed bytes do not match is refused (DecompressionFailed). With
// `opened`, the status of the descriptor that was read is stored there, taken before reading, so a
// file rewritten meanwhile is seen as changed by whoever compares it later.
Result<JvolFile> read_file(const std::string& path, struct stat* opened = nullptr);

// The same for file contents already in memory; `cap` lowers the decompression cap (tests).
Result<JvolFile> read_compressed(std::span<const std::uint8_t> file_bytes,
                                 std::uint64_t cap = kDecompressedCap);

// Decompresses every zstd frame of `file_bytes` into one buffer, refusing output that reaches `cap`.
Result<std::vector<std::uint8_t>> decompress_frames(std::span<const std::uint8_t> file_bytes,
                                                    std::uint64_t cap = kDecompressedCap);

// Compresses serialised record bytes as one zstd frame at `level` with its content checksum (no dictionary).
Result<std::vector<std::uint8_t>> compress_record(std::span<const std::uint8_t> record, int level);

// Streams serialised record bytes through one zstd frame at `level` with its content checksum, handing
// each compressed piece (at most 32 KiB) to `sink` as it is made; the first failure of the sink stops it.
// A record of more than one 2 MiB job is compressed by zstd's own worker threads, one per job up to
// worker_count() (16 at most); the frame's bytes do not depend on their number. The writers of .jvol files
// (formats/jvol_save) give it their output file.
using CompressedSink = std::function<Status(const std::uint8_t*, std::size_t)>;
Status compress_stream(std::span<const std::uint8_t> record, int level, const CompressedSink& sink);

}  // namespace quarn::jvol
