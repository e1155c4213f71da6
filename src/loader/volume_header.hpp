// volume_header.hpp - a volume file's NIfTI header without loading the volume: the first bytes of a gzip stream,
// or of a plain file.
#pragma once

#include <string>

#include "error/error.hpp"
#include "nifti/header/header.hpp"

namespace quarn::loader {

// The header of a volume file: for "gz" names from the first 540 bytes of the decompressed stream (or all of a
// shorter one), for every other name from the first 540 bytes of the file. Io for the file or a
// gzip stream that cannot be decoded; the header parser's errors otherwise.
Result<NiftiHeader> read_volume_header(const std::string& path);

}  // namespace quarn::loader
