// decoding.hpp - the jvol volume decoders (double precision, lossy and lossless), the shape check and the
// inverse byte shuffle. Failures are InvalidFileFormat errors carrying the decoder's message.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "jvol/codec/limits.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/codec/volume.hpp"
#include "jvol/record.hpp"
#include "platform/byte_order.hpp"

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

// Checks the blocks of the subbands at `min_level` or coarser (all of them for 0) against the layout
// before anything is allocated: counts must match and the data must hold that many shortest codes.
// Reports what decoding the kept blocks in order would report first. `blocks` has one block per subband.
Status check_subband_blocks(std::span<const EncodedBlock> blocks, const std::vector<subbands::Subband>& layout,
                            std::uint64_t min_level);

// Fills the subbands at `min_level` or coarser of a row-major volume with their Rice-decoded values
// times `step`; the blocks passed check_subband_blocks. Empty subbands are never walked (their other
// sizes may be huge). Defined for float and double.
template <class T>
Status place_subbands(std::span<const EncodedBlock> blocks, const std::vector<subbands::Subband>& layout,
                      std::uint64_t min_level, T step, NdArray<T>& volume);

// Undoes the encoder's normalisation of a lossy volume. A positive range: every sample times range / 255,
// plus min + 128 x range / 255, both rounded to T first. A range of 0 marks a constant volume: every sample
// is `min`, rounded to T, whatever the coefficients say (the encoder codes such a volume as zeros; older
// writers coded its raw samples, which the coefficients only approximate within the quantiser step). Any
// other range leaves the samples as decoded. Defined for float and double.
template <class T>
void denormalise(NdArray<T>& volume, double min, double range);

// Checks a lossless volume's blocks against its shape with the lossless decoder's checks and messages
// (one block, the shape check, enough elements) and returns the voxel count.
Result<std::uint64_t> check_lossless(std::span<const EncodedBlock> blocks, const Shape3& shape, JvolDtype dtype);

// Byte j of element m of a w-byte type lies in plane j, which starts at j x plane_length.
template <class U>
U shuffled_element(const std::uint8_t* data, std::size_t plane_length, std::size_t m) {
    U v = 0;
    for (std::size_t j = 0; j < sizeof(U); ++j)
        v = static_cast<U>(v | (static_cast<U>(data[j * plane_length + m]) << (8 * j)));
    return v;
}

// Calls emit(m, element) for the first `voxels` integer elements in file order, undoing the delta as
// a running sum modulo the width. Planes are located by the block's own length.
template <class U, class Emit>
void for_each_delta_element(std::span<const std::uint8_t> data, std::uint64_t voxels, Emit&& emit) {
    const std::size_t plane_length = data.size() / sizeof(U);
    U sum = 0;
    for (std::size_t m = 0; m < voxels; ++m) {
        const U delta = sizeof(U) == 1 ? static_cast<U>(data[m]) : shuffled_element<U>(data.data(), plane_length, m);
        sum = static_cast<U>(sum + delta);
        emit(m, sum);
    }
}

// Calls emit(m, sample) for the samples of a lossless block that passed check_lossless, in file order
// (m = i0 + N0 x (i1 + N1 x i2)), each as the value the decoder gives it: the element type's signed or
// unsigned integer, or the float, widened exactly to double.
template <class Emit>
void for_each_lossless_sample(std::span<const std::uint8_t> data, std::uint64_t voxels, JvolDtype dtype, Emit&& emit) {
    visit_element_type(jvol_element_type(dtype), [&](auto tag) {
        using E = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<E>) {
            for_each_delta_element<std::make_unsigned_t<E>>(data, voxels, [&](std::size_t m, std::make_unsigned_t<E> e) {
                emit(m, static_cast<double>(static_cast<E>(e)));
            });
        } else if constexpr (std::is_floating_point_v<E>) {
            for (std::size_t m = 0; m < voxels; ++m)
                emit(m, static_cast<double>(load<E>(data.data() + sizeof(E) * m, ByteOrder::Little)));
        }
    });
}

// Inverse of encoding::byte_shuffle: output byte i x w + j is input byte j x floor(B / w) + i;
// trailing bytes beyond the last whole element stay zero.
Result<std::vector<std::uint8_t>> byte_unshuffle(std::span<const std::uint8_t> bytes, std::size_t element_size);

}  // namespace quarn::jvol::codec::decoding
