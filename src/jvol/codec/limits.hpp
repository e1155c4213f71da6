// limits.hpp - what the jvol decoders accept; the encoder reports volumes beyond them.
#pragma once

#include <cstdint>

namespace quarn::jvol::codec {

// At most 2^30 voxels per volume: 8 GiB of doubles, and small enough for a block's 32-bit count.
inline constexpr std::uint64_t kMaxVolumeVoxels = std::uint64_t{1} << 30;
// At most 32 decomposition levels: ceil-halving any size the voxel cap allows reaches 1 well before.
inline constexpr std::uint64_t kMaxDecoderLevels = 32;
// Longest run of zero bits (one value's Rice quotient) the decoder accepts.
inline constexpr std::uint64_t kMaxRiceZeroRun = std::uint64_t{1} << 24;

}  // namespace quarn::jvol::codec
