// encoding.hpp - the jvol volume encoder: lossy wavelet + dead-zone quantiser + Rice coding, or lossless
// delta coding with byte-plane shuffling; and what its decoders would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"

namespace quarn::jvol::codec::encoding {

// Rice parameters never exceed this, so a quotient stays below 2^32 / 2^24 = 256 when it is reached.
inline constexpr std::uint8_t kMaxRiceK = 24;
// The lossy coder never goes deeper than this many decomposition levels.
inline constexpr std::uint64_t kMaxEncoderLevels = 6;

// Zigzag-Rice codes one subband's coefficients (in coefficient order). When `longest_zero_run` is
// given it receives the largest quotient written, which the decoder accepts only up to 2^24.
// Fails only when memory cannot be had.
Result<EncodedBlock> encode_rice_subband(std::span<const std::int32_t> values,
                                         std::uint64_t* longest_zero_run = nullptr);

// Decomposition levels for a shape: halve the smallest size (rounding up) while it exceeds 3, at most 6.
std::uint64_t lossy_levels(const Shape3& shape);

// Quantiser step of a lossy quality: 200 x 0.0025^((Q - 1) / 99).
double quantiser_step(std::uint8_t quality);

// Plane j of the output holds byte j of every w-byte element, least significant plane first.
// Trailing bytes beyond the last whole element stay zero.
Result<std::vector<std::uint8_t>> byte_shuffle(std::span<const std::uint8_t> bytes, std::size_t element_size);

// What an encode produced that its decoders cannot read back faithfully. The encoder still writes
// such volumes; the save path decides whether to refuse them.
struct EncodeDiagnostics {
    std::uint64_t voxels = 0;
    std::uint64_t longest_zero_run = 0;        // largest Rice quotient of any subband
    std::uint64_t saturated_coefficients = 0;  // lossy: quantised beyond the 32-bit range
    std::uint64_t non_finite_samples = 0;      // lossy: NaN or infinite input samples
    // lossy: NaN or infinite coefficients (coded as 0) from finite samples whose arithmetic overflowed:
    // a range beyond the largest double
    std::uint64_t non_finite_coefficients = 0;

    bool over_voxel_cap() const;
    bool zero_run_too_long() const;
    // The first reason the volume would be refused or decode to different values, if any.
    std::optional<std::string> problem() const;
};

struct EncodeOutput {
    EncodedVolume volume;
    std::uint64_t levels = 0;
    WaveletKind wavelet = WaveletKind::LeGall53;
    EncodeDiagnostics diagnostics;
};

// Encodes one row-major volume of scaled samples. Quality 0 selects the lossless coder for `dtype`;
// 1..255 the lossy coder (which ignores `dtype`). Fails only when memory cannot be had.
Result<EncodeOutput> encode_volume(const NdArray<double>& volume, std::uint8_t quality, JvolDtype dtype);

}  // namespace quarn::jvol::codec::encoding
