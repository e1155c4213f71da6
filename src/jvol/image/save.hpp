// save.hpp - writing an image as a .jvol file, lossy at a quality or lossless.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"
#include "nifti/image/image.hpp"

namespace quarn::jvol {

struct JvolOptions {
    std::uint8_t quality = 60;  // 1..255 lossy; 0 lossless
    bool lossless = false;      // overrides the quality

    static JvolOptions lossless_options() { return JvolOptions{0, true}; }
    // The quality the file records: 0 for a lossless file.
    std::uint8_t effective_quality() const { return lossless ? 0 : quality; }
};

// Encodes a 3-D image (one volume) or 4-D image (one volume per index of axis 3) and writes it as one
// zstd frame, through a temporary file renamed over `path`. Refuses, before anything is written: other
// ranks (InvalidDimensions), lossy coding of integer datatypes and volumes the decoder could not read
// back or would decode differently (ConfigurationError), and lossless saves whose stored values no jvol
// sample type reproduces exactly under the image's scaling (ConfigurationError).
Status save(const NiftiImage& image, const std::string& path, const JvolOptions& options);

// Writes serialised record bytes as zstd frames (compress_stream) at the level the quality asks for into a temporary
// file beside `path`, renamed over it once complete: a failure leaves an existing file whole, and maps
// of the old file keep their pages. A new file gets mode 0666 before the umask, a replaced one keeps
// its mode; a symbolic link at `path` is followed.
Status write_file(const std::string& path, std::span<const std::uint8_t> record, std::uint8_t quality);

// A lossless save (the path of `save` by extension).
Status save_default(const NiftiImage& image, const std::string& path);

}  // namespace quarn::jvol
