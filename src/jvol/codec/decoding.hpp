// decoding.hpp - the jvol volume decoders (double precision, lossy and lossless), the shape check and the
// inverse byte shuffle. Failures are InvalidFileFormat errors carrying the decoder's message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "jvol/codec/limits.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"

namespace quarn::jvol::codec::decoding {

// The voxel count of a shape, refusing a product that overflows or exceeds kMaxVolumeVoxels.
Result<std::uint64_t> check_shape(const Shape3& shape);

// Decodes one volume to doubles indexed [i0, i1, i2] in the encoder's sample positions. Quality 0
// means lossless. Lossy values are denormalised and clamped to `dtype`'s range, not rounded.
Result<NdArray<double>> decode_volume(std::span<const EncodedBlock> blocks, double min, double range, double step,
                                     const Shape3& shape, WaveletKind wavelet, std::uint64_t levels,
                                     std::uint8_t quality, JvolDtype dtype);

// The same, taking the volume and the file's metadata.
Result<NdArray<double>> decode_volume(const EncodedVolume& volume, const JvolMetadata& metadata);

// Inverse of encoding::byte_shuffle: output byte i x w + j is input byte j x floor(B / w) + i;
// trailing bytes beyond the last whole element stay zero.
Result<std::vector<std::uint8_t>> byte_unshuffle(std::span<const std::uint8_t> bytes, std::size_t element_size);

}  // namespace quarn::jvol::codec::decoding
