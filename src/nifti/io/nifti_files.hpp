// nifti_files.hpp - reading and writing NIfTI files: .nii maps, .nii.gz buffers, NIfTI byte parsing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "platform/byte_buffer.hpp"
#include "platform/file_access.hpp"

namespace quarn::nifti::io {

// The 4-byte extension flag that follows the header in a single-file NIfTI.
inline constexpr std::size_t kExtensionFlagSize = 4;

// The bytes a header is parsed from: the header of either version and the extension flag after it (fewer in
// a shorter file).
struct HeaderBytes {
    static constexpr std::size_t kCapacity = kNifti2HeaderSize + kExtensionFlagSize;
    std::array<std::uint8_t, kCapacity> bytes{};
    std::size_t size = 0;

    // A copy of the first bytes of a file.
    static HeaderBytes of(std::span<const std::uint8_t> file);
    bool operator==(const HeaderBytes&) const = default;
};

// A .nii file's shared read-only map with its parsed header, extensions refused; the data block is not
// checked against the file's length.
struct MappedNifti {
    SharedMap map;
    NiftiHeader header;
    HeaderBytes parsed;  // what `header` was parsed from, copied out of the map before parsing

    // Whether the map still starts with the bytes the header was parsed from. Its pages are the file's, so a
    // rewrite in place shows there, even one that leaves the file's length and times as they were.
    bool header_current() const;
};
// Maps a file already open for reading (the caller keeps and closes the descriptor); `path` is the name it
// was opened by.
Result<MappedNifti> map_nifti_fd(int fd, const std::string& path);

// A .nii file read through a shared read-only map: the image keeps the file's bytes undecoded and stays
// readable after the file is moved or deleted.
Result<NiftiImage> load_nii_mmap(const std::string& path);
// The same over a file already open for reading (the caller keeps and closes the descriptor); `path` is
// the name it was opened by.
Result<NiftiImage> load_nii_mmap_fd(int fd, const std::string& path);

// The byte stream of a .nii file, built before any file is touched: header, zero fill to vox_offset,
// data block (NIfTI order, machine byte order).
struct NiiPieces {
    std::vector<std::uint8_t> header;
    std::size_t zero_fill = 0;
    std::shared_ptr<ByteBuffer> data;

    std::size_t total() const { return header.size() + zero_fill + data->size(); }
    // The stream as three byte ranges for a compressor, never joined; the zero fill is put in `zeros`,
    // which must outlive the ranges.
    std::array<std::span<const std::uint8_t>, 3> segments(std::vector<std::uint8_t>& zeros) const;
};
Result<NiiPieces> build_nii_pieces(const NiftiImage& image);
// Writes the pieces in order to an open output file (not committed).
Status write_nii_pieces(const NiiPieces& pieces, OutputFile& file);

// Header, zero fill to vox_offset, data block. Does not validate.
Status save_nii(const NiftiImage& image, const std::string& path);

// From the first bytes of a decompressed NIfTI stream (at least a NIfTI-2 header's worth, or all of a
// shorter stream): the bytes worth keeping, vox_offset + data size once a header parses, else the prefix.
std::uint64_t nifti_bytes_to_keep(std::span<const std::uint8_t> prefix);

// The same limit for a reader that needs only the first 3-D volume: vox_offset + the bytes of volume 0.
std::uint64_t nifti_first_volume_bytes_to_keep(std::span<const std::uint8_t> prefix);

// Where the data block of a whole in-memory NIfTI file lies; the range is inside the buffer.
struct ParsedNifti {
    NiftiHeader header;
    std::uint64_t data_offset = 0;
    std::uint64_t data_length = 0;
};

// Parses a whole NIfTI file held in memory (decompressed gzip, Mgzip, a loader's buffer), refusing
// header extensions and checking that the data block fits.
Result<ParsedNifti> parse_nifti_bytes(std::span<const std::uint8_t> bytes);

// The header of an in-memory NIfTI stream that may hold only its first 3-D volume: parsed, extensions refused,
// data_length the bytes of volume 0 (the whole data below three dimensions). The range is not checked
// against the buffer: the crops check what they read.
Result<ParsedNifti> parse_nifti_header_bytes(std::span<const std::uint8_t> bytes);

// The NIfTI extension refusal over the first `available` bytes of a file with this header.
Status refuse_nifti_extensions(const NiftiHeader& header, const std::uint8_t* bytes, std::uint64_t available);

// A decompressed NIfTI file: the buffer ends exactly at data_offset + data_length.
struct DecompressedNifti {
    std::shared_ptr<ByteBuffer> buffer;
    NiftiHeader header;
    std::uint64_t data_offset = 0;
    std::uint64_t data_length = 0;
};

// One libdeflate call into a buffer sized from the gzip trailer, falling back to the streaming decoder for
// outputs that do not fit or do not parse (multi-member files). With `use_pool`, the buffer comes from this
// thread's pool and should go back through return_decompress_buffer.
Result<DecompressedNifti> decompress_gzip(std::span<const std::uint8_t> compressed, bool use_pool);

// Decodes all concatenated gzip members. Once the NIfTI header is out, bytes beyond vox_offset plus the
// data size are checked but not stored.
Result<std::shared_ptr<ByteBuffer>> decompress_gzip_streaming(std::span<const std::uint8_t> compressed);

// Gives a pooled buffer back to this thread's pool (at most 4 kept).
void return_decompress_buffer(std::shared_ptr<ByteBuffer> buffer);

// Reads and decompresses a whole .nii.gz file; the image shares the decompressed buffer.
Result<NiftiImage> load_nii_gz(const std::string& path);

// One gzip member of the .nii byte stream: stored blocks below 1 MiB, chunked level-2 deflate on the pool above.
Status save_nii_gz(const NiftiImage& image, const std::string& path);
// The same with a given number of compression workers (the bytes do not depend on it).
Status save_nii_gz_with_workers(const NiftiImage& image, const std::string& path, unsigned workers);

}  // namespace quarn::nifti::io
