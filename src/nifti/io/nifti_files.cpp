// nifti_files.cpp - .nii memory maps and writes, NIfTI byte parsing, .nii.gz reads and writes.
#include "nifti/io/nifti_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "compress/gzip_member.hpp"
#include "compress/gzip_stream.hpp"
#include "compress/gzip_writer.hpp"
#include "compress/one_shot.hpp"
#include "error/format.hpp"
#include "platform/file_access.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/threads/call_width.hpp"

namespace quarn::nifti::io {

namespace {

// vox_offset + data size, or nothing when the sum leaves 64 bits.
std::optional<std::uint64_t> data_end(const NiftiHeader& header, std::uint64_t data_size) {
    const auto offset = static_cast<std::uint64_t>(header.vox_offset);
    if (data_size > std::numeric_limits<std::uint64_t>::max() - offset) return std::nullopt;
    return offset + data_size;
}

// With the output limit of the streaming decoder: keep up to vox_offset + data size once a header parses,
// and nothing past the header bytes already out when it does not (the parse after decoding then reports it).
compress::OutputLimitProbe nifti_output_limit() {
    compress::OutputLimitProbe probe;
    probe.probe_size = kNifti2HeaderSize;
    probe.keep_bytes = nifti_bytes_to_keep;
    return probe;
}

}  // namespace

Result<NiiPieces> build_nii_pieces(const NiftiImage& image) {
    const NiftiHeader header_w = image.header.for_write();
    NiiPieces pieces;
    QUARN_TRY(pieces.header, header_w.to_bytes());
    const auto vox_offset = static_cast<std::uint64_t>(header_w.vox_offset);
    pieces.zero_fill = vox_offset > pieces.header.size() ? static_cast<std::size_t>(vox_offset - pieces.header.size()) : 0;
    QUARN_TRY(pieces.data, image.data_bytes());
    return pieces;
}

std::array<std::span<const std::uint8_t>, 3> NiiPieces::segments(std::vector<std::uint8_t>& zeros) const {
    zeros.assign(zero_fill, 0);
    return {std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(zeros),
            std::span<const std::uint8_t>(data->data(), data->size())};
}

Status write_nii_pieces(const NiiPieces& pieces, OutputFile& file) {
    QUARN_TRY_STATUS(file.write(pieces.header.data(), pieces.header.size()));
    QUARN_TRY_STATUS(file.write_zeros(pieces.zero_fill));
    return file.write(pieces.data->data(), pieces.data->size());
}

std::uint64_t nifti_bytes_to_keep(std::span<const std::uint8_t> prefix) {
    auto header = NiftiHeader::from_bytes(prefix);
    if (!header.ok()) return prefix.size();
    const auto end = data_end(*header, header->data_size_bytes());
    return end ? *end : prefix.size();
}

namespace {

// Bytes of the first 3-D volume (of all the data below three axes), saturating.
std::uint64_t first_volume_size(const NiftiHeader& header) {
    if (header.ndim < 3) return header.data_size_bytes();
    unsigned __int128 size = bytes_per_voxel(header.datatype);
    for (int a = 0; a < 3; ++a) size *= static_cast<std::uint64_t>(header.dim[a]);
    return size > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(size);
}

}  // namespace

std::uint64_t nifti_first_volume_bytes_to_keep(std::span<const std::uint8_t> prefix) {
    auto header = NiftiHeader::from_bytes(prefix);
    if (!header.ok()) return prefix.size();
    const auto end = data_end(*header, first_volume_size(*header));
    return end ? *end : prefix.size();
}

Status refuse_nifti_extensions(const NiftiHeader& header, const std::uint8_t* bytes, std::uint64_t available) {
    const std::uint64_t h = header.header_size();
    if (static_cast<std::uint64_t>(header.vox_offset) >= h + kExtensionFlagSize && available >= h + kExtensionFlagSize &&
        bytes[h] != 0)
        return Error::invalid_file_format("NIfTI extensions are not supported");
    return {};
}

namespace {

// The header at the start of an in-memory NIfTI stream, extensions refused.
Result<NiftiHeader> header_of_stream(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kNifti1HeaderSize)
        return Error::decompression_failed(
            format("decompressed data too small for NIfTI header: {} bytes (need at least {})", bytes.size(),
                   kNifti1HeaderSize));
    QUARN_TRY(NiftiHeader header, NiftiHeader::from_bytes(bytes));
    QUARN_TRY_STATUS(refuse_nifti_extensions(header, bytes.data(), bytes.size()));
    return header;
}

}  // namespace

Result<ParsedNifti> parse_nifti_header_bytes(std::span<const std::uint8_t> bytes) {
    QUARN_TRY(NiftiHeader header, header_of_stream(bytes));
    ParsedNifti parsed;
    parsed.data_offset = static_cast<std::uint64_t>(header.vox_offset);
    parsed.data_length = first_volume_size(header);
    parsed.header = std::move(header);
    return parsed;
}

Result<ParsedNifti> parse_nifti_bytes(std::span<const std::uint8_t> bytes) {
    QUARN_TRY(NiftiHeader header, header_of_stream(bytes));
    const std::uint64_t size = header.data_size_bytes();
    const auto end = data_end(header, size);
    if (!end) return Error::decompression_failed("vox_offset + data size overflow");
    if (bytes.size() < *end)
        return Error::decompression_failed(
            format("decompressed size {} smaller than expected {} (header offset {} + data size {})", bytes.size(),
                   *end, header.vox_offset, size));
    ParsedNifti parsed;
    parsed.data_offset = static_cast<std::uint64_t>(header.vox_offset);
    parsed.data_length = size;
    parsed.header = std::move(header);
    return parsed;
}

Result<NiftiImage> load_nii_mmap(const std::string& path) {
    const UniqueFd file(open_file(path.c_str(), O_RDONLY | O_CLOEXEC));  // the map holds the file on its own
    if (!file.valid()) return Error::io_errno_at(errno, path);
    return load_nii_mmap_fd(file.get(), path);
}

HeaderBytes HeaderBytes::of(std::span<const std::uint8_t> file) {
    HeaderBytes out;
    out.size = std::min(file.size(), kCapacity);
    std::copy_n(file.data(), out.size, out.bytes.data());
    return out;
}

bool MappedNifti::header_current() const {
    return HeaderBytes::of(std::span<const std::uint8_t>(map->data(), map->size())) == parsed;
}

Result<MappedNifti> map_nifti_fd(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::io_errno_at(errno, path);
    // Every early return below drops the last reference to the map, which unmaps it.
    QUARN_TRY(SharedMap map, MemoryMap::from_fd(fd, static_cast<std::size_t>(st.st_size), path));
    // The map's own length is what counts: less than fstat said when a writer emptied the file in between.
    // The header is parsed from a copy, so the bytes kept are exactly those it came from even while a writer
    // changes the file.
    HeaderBytes parsed = HeaderBytes::of(std::span<const std::uint8_t>(map->data(), map->size()));
    const std::span<const std::uint8_t> copy(parsed.bytes.data(), parsed.size);
    QUARN_TRY(NiftiHeader header, NiftiHeader::from_bytes(copy));
    QUARN_TRY_STATUS(refuse_nifti_extensions(header, parsed.bytes.data(), parsed.size));
    return MappedNifti{std::move(map), std::move(header), parsed};
}

Result<NiftiImage> load_nii_mmap_fd(int fd, const std::string& path) try {
    QUARN_TRY(MappedNifti file, map_nifti_fd(fd, path));
    const std::uint64_t size = file.header.data_size_bytes();
    const auto end = data_end(file.header, size);
    if (!end) return vox_offset_overflow_error();
    if (file.map->size() < *end) return Error::io_message(IoErrorKind::UnexpectedEof, "file truncated");
    MemoryMappedData data{std::move(file.map), static_cast<std::uint64_t>(file.header.vox_offset), size};
    return NiftiImage::from_parts(std::move(file.header), ImageData(std::move(data)));
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_nii_mmap");
}

Status save_nii(const NiftiImage& image, const std::string& path) try {
    // Everything is built before the target is opened: a failure leaves an existing file untouched, and the
    // image's own map of that file is still whole while its voxels are read.
    QUARN_TRY(NiiPieces pieces, build_nii_pieces(image));
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(write_nii_pieces(pieces, *file));
    return file->commit();
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("save_nii");
}

Result<std::shared_ptr<ByteBuffer>> decompress_gzip_streaming(std::span<const std::uint8_t> compressed) try {
    const compress::OutputLimitProbe probe = nifti_output_limit();
    return compress::inflate_gzip_members(compressed, compress::gzip_output_estimate(compressed), &probe);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("decompress_gzip_streaming");
}

void return_decompress_buffer(std::shared_ptr<ByteBuffer> buffer) { compress::return_pooled_buffer(std::move(buffer)); }

Result<DecompressedNifti> decompress_gzip(std::span<const std::uint8_t> compressed, bool use_pool) try {
    const std::uint64_t estimate = compress::gzip_output_estimate(compressed);
    std::shared_ptr<ByteBuffer> buffer;
    if (use_pool) {
        QUARN_TRY(buffer, compress::take_pooled_buffer(static_cast<std::size_t>(estimate)));
    } else {
        QUARN_TRY(buffer, ByteBuffer::allocate(static_cast<std::size_t>(estimate)));
    }
    const auto give_back = [&] {
        if (use_pool) compress::return_pooled_buffer(std::move(buffer));
        buffer.reset();
    };
    std::size_t first_member = 0;
    QUARN_TRY(compress::OneShotStatus status, compress::gzip_decompress_first_member(compressed, *buffer, &first_member));
    bool streamed = false;
    if (status == compress::OneShotStatus::BadData) {
        give_back();
        return Error::decompression_failed(compress::kInvalidGzipDataText);
    }
    if (status == compress::OneShotStatus::InsufficientSpace) {
        give_back();
        QUARN_TRY(buffer, decompress_gzip_streaming(compressed));
        streamed = true;
    }
    auto parsed = parse_nifti_bytes(std::span<const std::uint8_t>(buffer->data(), buffer->size()));
    // Bytes after the first member other than zero padding are more members or garbage: the streaming decoder
    // reads the members and refuses garbage, whatever the file's last four bytes happen to hold.
    const bool more_after_first =
        !streamed && !compress::only_zero_padding(compressed.subspan(std::min(first_member, compressed.size())));
    if ((!parsed.ok() || more_after_first) && !streamed) {
        // The first member may be only part of the file: decode every member and parse again.
        buffer.reset();
        QUARN_TRY(buffer, decompress_gzip_streaming(compressed));
        parsed = parse_nifti_bytes(std::span<const std::uint8_t>(buffer->data(), buffer->size()));
    }
    if (!parsed.ok()) return std::move(parsed).error();
    DecompressedNifti out;
    out.data_offset = parsed->data_offset;
    out.data_length = parsed->data_length;
    out.header = std::move(parsed->header);
    buffer->truncate(static_cast<std::size_t>(out.data_offset + out.data_length));
    out.buffer = std::move(buffer);
    return out;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("decompress_gzip");
}

Result<NiftiImage> load_nii_gz(const std::string& path) try {
    DecompressedNifti decompressed;
    {
        QUARN_TRY(FileContents file, read_whole_file(path));
        const std::span<const std::uint8_t> compressed(file.bytes->data(), file.bytes->size());
        QUARN_TRY(decompressed, decompress_gzip(compressed, false));
    }  // the compressed bytes go here
    SharedBytesData data{std::move(decompressed.buffer), decompressed.data_offset, decompressed.data_length};
    return NiftiImage::from_parts(std::move(decompressed.header), ImageData(std::move(data)));
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_nii_gz");
}

Status save_nii_gz_with_workers(const NiftiImage& image, const std::string& path, unsigned workers) try {
    QUARN_TRY(NiiPieces pieces, build_nii_pieces(image));
    std::vector<std::uint8_t> zeros;
    const auto segments = pieces.segments(zeros);

    if (pieces.total() < compress::kParallelGzipThreshold) {
        std::vector<std::uint8_t> joined;
        const std::uint8_t* stream = compress::SegmentedInput(compress::ByteSegments(segments)).view(0, pieces.total(), joined);
        QUARN_TRY(auto compressed, compress::gzip_compress_stored(std::span<const std::uint8_t>(stream, pieces.total())));
        return write_whole_file(path, compressed->data(), compressed->size());
    }
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(compress::gzip_compress_parallel(compress::ByteSegments(segments), workers,
                                            [&](const std::uint8_t* data, std::size_t size) {
                                                return file->write(data, size);
                                            }));
    return file->commit();
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("save_nii_gz");
}

Status save_nii_gz(const NiftiImage& image, const std::string& path) {
    return save_nii_gz_with_workers(image, path, thread_cpu_count());
}

}  // namespace quarn::nifti::io
