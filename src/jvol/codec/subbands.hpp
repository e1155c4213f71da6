// subbands.hpp - the subband list of a transformed volume, Rice decoding of one subband block, and the
// single-precision lossy volume decoder.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "jvol/codec/limits.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"

namespace quarn::jvol::codec {

// The Rice decoder's one failure text.
inline constexpr const char* kBitstreamMalformed = "jvol subband bitstream truncated or malformed";

// Zigzag maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ...
inline std::uint32_t zigzag_encode(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline std::int32_t zigzag_decode(std::uint32_t u) {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// Decodes `num_values` Rice codes of parameter `rice_k` from `data` (most significant bit first).
// Fails with kBitstreamMalformed as InvalidFileFormat when k >= 32, a zero run exceeds 2^24 bits or the
// data ends inside a code. Data that cannot hold num_values codes fails before anything is reserved.
Result<std::vector<std::int32_t>> decode_rice_subband(std::span<const std::uint8_t> data, std::uint64_t num_values,
                                                      std::uint8_t rice_k);

// The same into caller storage of num_values elements.
Status decode_rice_into(std::span<const std::uint8_t> data, std::uint64_t num_values, std::uint8_t rice_k,
                        std::int32_t* out);

// Whether `data` has at least the bits of num_values shortest codes (k + 1 bits each), with k < 32
// when there is any value: a cheap necessary condition checked before any allocation.
bool rice_block_can_hold(std::uint64_t data_bytes, std::uint64_t num_values, std::uint8_t rice_k);

}  // namespace quarn::jvol::codec

namespace quarn::jvol::codec::subbands {

struct Subband {
    std::uint64_t level = 0;  // m - 1 for a detail subband of step m; the level count for the approximation
    Shape3 offset{};
    Shape3 size{};
    std::uint8_t kind = 0;  // 0 approximation; bits 4/2/1 = high-pass along axis 0/1/2
    std::uint64_t count() const { return size[0] * size[1] * size[2]; }
    bool operator==(const Subband&) const = default;
};

// 7 x levels + 1 subbands in block order: the coarsest step's details first, kinds 1..7 each step,
// the approximation last. Callers cap `levels` (the decoders at 32, the encoder at 6).
std::vector<Subband> subband_layout(const Shape3& shape, std::uint64_t levels);

// Single-precision decoder of a lossy volume (defined beside decoding::decode_volume, whose checks
// and messages it shares): the step folded into the placement, the inverse transform and the
// denormalisation in float, and the sample type's clamp.
Result<NdArray<float>> decode_volume_f32(std::span<const EncodedBlock> blocks, double min, double range, double step,
                                        const Shape3& shape, WaveletKind wavelet, std::uint64_t levels,
                                        JvolDtype dtype);

}  // namespace quarn::jvol::codec::subbands
