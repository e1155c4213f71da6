// mgzip_fuzz.cpp - libFuzzer target: the Mgzip reader (member location, size and ISIZE checks, parallel inflate, NIfTI parse).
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
    return 0;
}
