// mgzip_fuzz.cpp - libFuzzer target: the Mgzip reader (member location, size and ISIZE checks, parallel inflate, NIfTI parse), whole and volume 0 alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nifti/io/mgzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto decoded = quarn::nifti::io::decompress_mgzip(input, 2);
    if (decoded.ok()) {
        // The data block must lie inside the buffer, which ends exactly where it does.
        if (decoded->buffer->size() != decoded->data_offset + decoded->data_length) std::abort();
    } else {
        (void)decoded.error().display();
    }
    // The loader's read of volume 0 alone: its data range never leaves the buffer.
    auto first = quarn::nifti::io::decompress_mgzip_first_volume(input, 2);
    if (first.ok()) {
        if (first->data_offset <= first->buffer->size() &&
            first->data_length > first->buffer->size() - first->data_offset)
            std::abort();
    } else {
        (void)first.error().display();
    }
    return 0;
}
