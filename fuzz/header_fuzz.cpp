// header_fuzz.cpp - libFuzzer target: NIfTI header parsing, validation, affine rules and re-serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nifti/header/header.hpp"

// Seeds (fuzz/seeds/header_fuzz/) are the .hdr files tests/data/make_nibabel_headers.py writes, copied
// without their extension.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = quarn::NiftiHeader::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!parsed.ok()) {
        (void)parsed.error().display();
        return 0;
    }
    quarn::NiftiHeader h = std::move(parsed).value();
    if (!h.validate().ok()) std::abort();  // the parser only returns headers that pass the check
    (void)h.data_size_bytes();

    quarn::NiftiHeader moved = h;
    moved.set_affine(h.affine());

    // Whatever parsed must write, and writing what we wrote must give the same bytes again.
    // (Texts are left out: cutting them to the field size may split a character.)
    h.descrip.clear();
    h.aux_file.clear();
    auto first = h.for_write().to_bytes();
    if (!first.ok()) std::abort();
    auto reparsed = quarn::NiftiHeader::from_bytes(*first);
    if (!reparsed.ok()) std::abort();
    auto second = reparsed->for_write().to_bytes();
    if (!second.ok() || *second != *first) std::abort();
    return 0;
}
