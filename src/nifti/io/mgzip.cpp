// mgzip.cpp - NIfTI images saved as and loaded from Mgzip files: the .nii byte stream through the container in compress.
#include "nifti/io/mgzip.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "compress/mgzip_container.hpp"
#include "error/format.hpp"
#include "platform/file_access.hpp"
#include "platform/file_name.hpp"

namespace quarn::nifti::io {

namespace {

Error threads_failure(const char* what) {
    return Error::io_message(IoErrorKind::Other, format("cannot run the Mgzip worker threads: {}", what));
}

}  // namespace

Status save_mgzip(const NiftiImage& image, const std::string& path, std::uint64_t num_threads) try {
    QUARN_TRY_STATUS(image.header.validate());
    QUARN_TRY(NiiPieces pieces, build_nii_pieces(image));
    std::vector<std::uint8_t> zeros;
    const auto segments = pieces.segments(zeros);
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(compress::mgzip_compress(compress::ByteSegments(segments), num_threads,
                                              [&](const std::uint8_t* data, std::size_t size) {
                                                  return file->write(data, size);
                                              }));
    // A failed sync, link or rename is the save's own error, as any save reports it: its number and the target.
    return file->commit();
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("save_mgzip");
} catch (const std::exception& e) {
    return threads_failure(e.what());
}

namespace {

// Which part of the stream a decode keeps.
enum class MgzipExtent {
    Whole,        // what the header describes; every member is inflated and checked
    FirstVolume,  // the header and the first 3-D volume; members past them are located and size-checked only
};

// The bytes worth keeping, from the first bytes of the stream.
std::uint64_t bytes_to_keep(std::span<const std::uint8_t> prefix, MgzipExtent extent) {
    if (extent == MgzipExtent::Whole) return nifti_bytes_to_keep(prefix);
    return nifti_first_volume_bytes_to_keep(prefix);
}

Result<DecompressedNifti> decode_members(std::span<const std::uint8_t> file, std::uint64_t num_threads,
                                         MgzipExtent extent) try {
    QUARN_TRY(std::vector<compress::MgzipMember> members, compress::locate_mgzip_members(file));
    const std::uint64_t total = compress::mgzip_stream_size(members);
    QUARN_TRY(std::vector<std::uint8_t> prefix, compress::mgzip_stream_prefix(file, members, kNifti2HeaderSize));
    // Only what the NIfTI header describes is stored; members past it are inflated and checked, not kept.
    const std::uint64_t kept = std::min(total, bytes_to_keep(prefix, extent));
    if (extent == MgzipExtent::FirstVolume) {
        // Members wholly past the kept bytes are not inflated at all.
        while (!members.empty() && members.back().out_begin >= kept) members.pop_back();
    }
    QUARN_TRY(std::shared_ptr<ByteBuffer> buffer, ByteBuffer::allocate(static_cast<std::size_t>(std::max<std::uint64_t>(kept, 1))));
    buffer->truncate(static_cast<std::size_t>(kept));
    QUARN_TRY_STATUS(compress::inflate_mgzip_members(file, members, buffer->data(), kept, num_threads));

    const std::span<const std::uint8_t> bytes(buffer->data(), buffer->size());
    DecompressedNifti out;
    if (extent == MgzipExtent::Whole) {
        QUARN_TRY(ParsedNifti parsed, parse_nifti_bytes(bytes));
        buffer->truncate(static_cast<std::size_t>(parsed.data_offset + parsed.data_length));
        out.header = std::move(parsed.header);
        out.data_offset = parsed.data_offset;
        out.data_length = parsed.data_length;
    } else {
        QUARN_TRY(ParsedNifti parsed, parse_nifti_header_bytes(bytes));
        out.header = std::move(parsed.header);
        out.data_offset = parsed.data_offset;
        // A stream that ends early holds less than volume 0; the crops check what they read.
        const std::uint64_t after_offset = bytes.size() - std::min<std::uint64_t>(bytes.size(), parsed.data_offset);
        out.data_length = std::min(parsed.data_length, after_offset);
    }
    out.buffer = std::move(buffer);
    return out;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_mgzip");
} catch (const std::exception& e) {
    return threads_failure(e.what());
}

}  // namespace

Result<DecompressedNifti> decompress_mgzip(std::span<const std::uint8_t> file, std::uint64_t num_threads) {
    return decode_members(file, num_threads, MgzipExtent::Whole);
}

Result<DecompressedNifti> decompress_mgzip_first_volume(std::span<const std::uint8_t> file, std::uint64_t num_threads) {
    return decode_members(file, num_threads, MgzipExtent::FirstVolume);
}

Result<DecompressedNifti> read_mgzip_first_volume(const std::string& path, std::uint64_t num_threads) {
    QUARN_TRY(FileContents file, read_whole_file(path));
    return decompress_mgzip_first_volume(std::span<const std::uint8_t>(file.bytes->data(), file.bytes->size()), num_threads);
}

Result<NiftiImage> load_mgzip(const std::string& path, std::uint64_t num_threads) {
    DecompressedNifti decompressed;
    {
        QUARN_TRY(FileContents file, read_whole_file(path));
        QUARN_TRY(decompressed,
                  decompress_mgzip(std::span<const std::uint8_t>(file.bytes->data(), file.bytes->size()), num_threads));
    }
    const std::uint64_t offset = decompressed.data_offset;
    const std::uint64_t length = decompressed.data_length;
    return NiftiImage::from_parts(std::move(decompressed.header),
                                  ImageData(SharedBytesData{std::move(decompressed.buffer), offset, length}));
}

std::optional<std::string> default_mgzip_path(std::string_view input) {
    const auto name_stem = file_stem(input);
    if (!name_stem) return std::nullopt;
    std::string_view stem = *name_stem;
    if (stem.size() >= 4 && stem.ends_with(".nii")) stem.remove_suffix(4);
    // The stem lies inside `input`: everything before it is the directory the sibling goes to.
    const std::size_t name_at = static_cast<std::size_t>(stem.data() - input.data());
    return std::string(input.substr(0, name_at)) + std::string(stem) + ".nii.mgz";
}

}  // namespace quarn::nifti::io
