// nifti_gzip_fuzz.cpp - libFuzzer target: .nii.gz decoding (member parser, one-shot and streaming inflate, NIfTI parse).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "compress/gzip_member.hpp"
#include "nifti/io/nifti_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto decoded = quarn::nifti::io::decompress_gzip(input, false);
    if (decoded.ok()) {
        // The data block must lie inside the buffer, which ends exactly where it does.
        if (decoded->buffer->size() != decoded->data_offset + decoded->data_length) std::abort();
    } else {
        (void)decoded.error().display();
    }
    // The same bytes taken as an uncompressed NIfTI file.
    auto parsed = quarn::nifti::io::parse_nifti_bytes(input);
    if (parsed.ok() && parsed->data_offset + parsed->data_length > size) std::abort();
    // The member parser on its own: whatever it accepts lies inside the input.
    quarn::compress::GzipMemberHeader header;
    if (quarn::compress::parse_gzip_member_header(input, &header) == quarn::compress::GzipHeaderStatus::Ok &&
        header.size > size)
        std::abort();
    return 0;
}
