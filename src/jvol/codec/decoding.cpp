// decoding.cpp - lossy (Rice, dequantise, inverse wavelet, denormalise, clamp) and lossless volume decoders.
#include "jvol/codec/decoding.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "error/format.hpp"
#include "jvol/codec/file_order.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/codec/wavelet.hpp"
#include "platform/byte_order.hpp"

namespace quarn::jvol::codec::decoding {

namespace {

// Every rejection of malformed jvol data in this file is reported as InvalidFileFormat.
Error format_error(std::string message) { return Error::invalid_file_format(std::move(message)); }

// Sample-type bounds of the lossy decoders; float samples are not clamped.
struct ClampBounds {
    // False for floating-point samples, whose lower and upper stay 0 and are ignored.
    bool clamp = false;
    double lower = 0, upper = 0;
};

// Integer samples are clamped to their type's range; in single precision the upper bound of I32
// becomes 2^31, the float nearest to 2^31 - 1.
ClampBounds clamp_bounds(JvolDtype dtype) {
    // The lambda receives a tag carrying the element type, so integer bounds come straight from
    // numeric_limits; a signed 16-bit type gives -32768 and 32767.
    return visit_element_type(jvol_element_type(dtype), [](auto tag) -> ClampBounds {
        using E = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<E>) {
            return {true, static_cast<double>(std::numeric_limits<E>::min()),
                    static_cast<double>(std::numeric_limits<E>::max())};
        } else {
            return {};
        }
    });
}

template <class T>
Result<NdArray<T>> decode_lossy(std::span<const EncodedBlock> blocks, double min, double range, double step,
                               const Shape3& shape, WaveletKind wavelet, std::uint64_t levels, JvolDtype dtype) {
    // Shape, level cap, subband count and every block's size are all checked before
    // allocate_volume, so a malformed file is rejected without allocating the volume.
    QUARN_TRY_STATUS(check_shape(shape));
    QUARN_CHECK(levels <= kMaxDecoderLevels,
                format_error(format("jvol levels too large: {} exceeds the {} cap", levels, kMaxDecoderLevels)));
    // Subband j of the layout is decoded from blocks[j]; the two are matched by position only.
    const auto layout = subbands::subband_layout(shape, levels);
    QUARN_CHECK(blocks.size() == layout.size(),
                format_error(format("jvol subband count mismatch: expected {}, got {}", layout.size(), blocks.size())));
    // A min_level of 0 keeps every subband.
    QUARN_TRY_STATUS(check_subband_blocks(blocks, layout, 0));

    // The subbands tile the volume exactly, so every element is written below.
    QUARN_TRY(NdArray<T> volume, allocate_volume<T>(shape));
    // The single-precision decoder folds the step, rounded to float once, into the placement.
    QUARN_TRY_STATUS(place_subbands(blocks, layout, 0, static_cast<T>(step), volume));
    if constexpr (std::is_same_v<T, double>) {
        QUARN_TRY_STATUS(wavelet::inverse_3d(volume, levels, wavelet));
    } else {
        QUARN_TRY_STATUS(wavelet::inverse_3d_f32(volume, wavelet, levels));
    }

    // Denormalising comes before clamping, so the clamp acts on samples in the original value
    // range.
    denormalise(volume, min, range);
    T* x = volume.block_data();
    const std::size_t n = volume.size();
    const ClampBounds bounds = clamp_bounds(dtype);
    if (bounds.clamp) {
        // The bounds are rounded to T once. In single precision, the 32-bit upper bound is 2^31,
        // as described at clamp_bounds.
        const T lower = static_cast<T>(bounds.lower), upper = static_cast<T>(bounds.upper);
        for (std::size_t i = 0; i < n; ++i) {
            T v = x[i] >= lower ? x[i] : lower;  // NaN becomes the lower bound
            x[i] = v <= upper ? v : upper;
        }
    }
    return volume;
}

// Places the first V integer elements, delta undone, at [i0, i1, i2] with m = i0 + N0 x (i1 + N1 x i2).
template <class U, class S>
Status place_integers(NdArray<double>& volume, std::span<const std::uint8_t> data) {
    const std::size_t voxels = volume.size();
    // A nothrow new returns null instead of throwing. Asking for at least one element even for an
    // empty volume means the null test below catches only a failed allocation.
    std::unique_ptr<U[]> elements(new (std::nothrow) U[voxels == 0 ? 1 : voxels]);
    QUARN_CHECK(elements != nullptr, Error::allocation_failed("lossless jvol elements"));
    // Elements are first stored at their file-order index m and only then moved to their voxel
    // rows, because the file order and the volume's memory order differ.
    for_each_delta_element<U>(data, voxels, [&](std::size_t m, U e) { elements[m] = e; });
    double* out = volume.block_data();
    for_each_in_file_order_tiles(volume_shape(volume), [&](std::size_t row, std::size_t m) {
        // The unsigned element is reinterpreted as signed S before widening, so a 16-bit 0xFFFF
        // becomes -1.0, not 65535.0.
        out[row] = static_cast<double>(static_cast<S>(elements[m]));
    });
    return {};
}

Result<NdArray<double>> decode_lossless(std::span<const EncodedBlock> blocks, const Shape3& shape, JvolDtype dtype) {
    // check_lossless demands at least width times voxels bytes for float samples, which is the
    // span the direct little-endian loads below read from.
    QUARN_TRY_STATUS(check_lossless(blocks, shape, dtype));
    const auto& data = blocks[0].data;
    QUARN_TRY(NdArray<double> volume, allocate_volume<double>(shape));
    const std::uint8_t* p = data.data();
    double* out = volume.block_data();
    Status placed;
    // Integer types go through a staging array that can fail to allocate, so their Status is kept
    // in `placed`. Floating-point types load straight into the volume and leave `placed` at
    // success.
    visit_element_type(jvol_element_type(dtype), [&](auto tag) {
        using E = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<E>) {
            placed = place_integers<std::make_unsigned_t<E>, E>(volume, data);
        } else if constexpr (std::is_floating_point_v<E>) {
            for_each_in_file_order_tiles(shape, [&](std::size_t row, std::size_t m) {
                out[row] = static_cast<double>(load<E>(p + sizeof(E) * m, ByteOrder::Little));
            });
        }
    });
    QUARN_TRY_STATUS(placed);
    return volume;
}

// Turns a std::bad_alloc thrown anywhere inside f into an AllocationFailed Result; any other
// exception passes through.
template <class F>
auto guard_allocation(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("decoding a jvol volume");
    }
}

}  // namespace

Status check_subband_blocks(std::span<const EncodedBlock> blocks, const std::vector<subbands::Subband>& layout,
                            std::uint64_t min_level) {
    // Subbands below min_level are neither checked nor decoded.
    auto kept = [&](std::size_t j) { return layout[j].level >= min_level; };
    for (std::size_t j = 0; j < layout.size(); ++j) {
        if (!kept(j)) continue;
        const std::uint64_t n = layout[j].count();
        const EncodedBlock& block = blocks[j];
        // A placeholder, overwritten on both failing branches; the passing branch continues before
        // it is used.
        Error failure = format_error("");
        // Each kept block must declare exactly the subband's voxel count, and rice_block_can_hold
        // must accept its data size for that count and rice_k.
        if (block.num_values != n) {
            failure = format_error(format("jvol subband num_values mismatch: expected {}, got {}", n, block.num_values));
        } else if (!rice_block_can_hold(block.data.size(), n, block.rice_k)) {
            failure = format_error(kBitstreamMalformed);
        } else {
            continue;
        }
        // The first failing subband decides the message, as if the blocks were decoded in order: the
        // subbands before it (each no larger than its own data can encode) are Rice-decoded first.
        for (std::size_t i = 0; i < j; ++i)
            if (kept(i)) QUARN_TRY_STATUS(decode_rice_subband(blocks[i].data, layout[i].count(), blocks[i].rice_k));
        return failure;
    }
    return {};
}

// Rice-decodes each kept, non-empty subband and writes value times step into the subband's box,
// one contiguous run along the last axis per (a, b) pair. For example, a 2x2x4 subband at offset
// (2,0,0) fills four runs of 4 elements, each starting at volume_index(shape, 2+a, b, 0).
template <class T>
Status place_subbands(std::span<const EncodedBlock> blocks, const std::vector<subbands::Subband>& layout,
                      std::uint64_t min_level, T step, NdArray<T>& volume) {
    const Shape3 shape = volume_shape(volume);
    std::uint64_t largest = 0;
    for (const auto& band : layout)
        if (band.level >= min_level) largest = std::max(largest, band.count());
    // One scratch buffer, sized for the largest kept subband, is reused for every subband. Its
    // values are consumed in a, b, c order.
    std::vector<std::int32_t> values(largest);
    for (std::size_t j = 0; j < layout.size(); ++j) {
        const auto& band = layout[j];
        // Skipped subbands leave their region of the volume untouched.
        if (band.level < min_level || band.count() == 0) continue;
        QUARN_TRY_STATUS(decode_rice_into(blocks[j].data, band.count(), blocks[j].rice_k, values.data()));
        const std::int32_t* q = values.data();
        for (std::uint64_t a = 0; a < band.size[0]; ++a) {
            for (std::uint64_t b = 0; b < band.size[1]; ++b) {
                T* row = volume.block_data() + volume_index(shape, band.offset[0] + a, band.offset[1] + b, band.offset[2]);
                for (std::uint64_t c = 0; c < band.size[2]; ++c) row[c] = static_cast<T>(*q++) * step;
            }
        }
    }
    return {};
}

template Status place_subbands<float>(std::span<const EncodedBlock>, const std::vector<subbands::Subband>&,
                                      std::uint64_t, float, NdArray<float>&);
template Status place_subbands<double>(std::span<const EncodedBlock>, const std::vector<subbands::Subband>&,
                                       std::uint64_t, double, NdArray<double>&);

// Computes x times scale plus offset, with scale = range/255 and offset = min + 128 times scale.
// So x = -128 maps to min and x = 127 maps to min + range. A range of 0 fills the volume with min,
// and a negative or NaN range leaves the samples unchanged.
template <class T>
void denormalise(NdArray<T>& volume, double min, double range) {
    if (range == 0) {
        std::fill_n(volume.block_data(), volume.size(), static_cast<T>(min));
        return;
    }
    if (!(range > 0)) return;
    // Scale and offset are computed in double and rounded to T once, so the float decoder does its
    // per-voxel arithmetic entirely in float.
    const double sc = range / 255.0;
    const T scale = static_cast<T>(sc);
    const T offset = static_cast<T>(min + 128.0 * sc);
    T* x = volume.block_data();
    for (std::size_t i = 0; i < volume.size(); ++i) x[i] = x[i] * scale + offset;
}

template void denormalise<float>(NdArray<float>&, double, double);
template void denormalise<double>(NdArray<double>&, double, double);

// Returns the voxel count. Integer blocks are compared in whole elements, with bytes / width
// rounded down, and float blocks in bytes. For example, 10 voxels of a 4-byte integer pass with 41
// bytes, which counts as 10 elements, and fail with 39.
Result<std::uint64_t> check_lossless(std::span<const EncodedBlock> blocks, const Shape3& shape, JvolDtype dtype) {
    QUARN_CHECK(blocks.size() == 1,
                format_error(format("jvol lossless mode expects exactly one encoded block, got {}", blocks.size())));
    QUARN_TRY(const std::uint64_t voxels, check_shape(shape));
    const std::uint64_t bytes = blocks[0].data.size();
    // Checked before any output is allocated: the block must hold every voxel.
    auto too_short = [&](std::uint64_t expected, std::uint64_t got) {
        return format_error(format("jvol lossless {} subband too short: expected at least {}, got {}",
                                   jvol_dtype_name(dtype), expected, got));
    };
    // Integer blocks are measured in elements, float blocks in bytes.
    const std::size_t width = element_size(jvol_element_type(dtype));
    const bool float_samples = visit_element_type(jvol_element_type(dtype), [](auto tag) {
        return std::is_floating_point_v<typename decltype(tag)::type>;
    });
    if (float_samples) {
        QUARN_CHECK(bytes >= width * voxels, too_short(width * voxels, bytes));
    } else {
        QUARN_CHECK(bytes / width >= voxels, too_short(voxels, bytes / width));
    }
    return voxels;
}

Result<std::uint64_t> check_shape(const Shape3& shape) {
    std::uint64_t product = 0;
    // Each multiplication is checked for overflow on its own. A zero dimension gives a product of
    // 0, which passes both checks.
    if (__builtin_mul_overflow(shape[0], shape[1], &product) || __builtin_mul_overflow(product, shape[2], &product))
        return format_error(format("jvol shape overflows: {}x{}x{}", shape[0], shape[1], shape[2]));
    if (product > kMaxVolumeVoxels)
        return format_error(format("jvol shape too large: {}x{}x{} = {} voxels exceeds the {} cap", shape[0], shape[1],
                                   shape[2], product, kMaxVolumeVoxels));
    return product;
}

Result<NdArray<double>> decode_volume(std::span<const EncodedBlock> blocks, double min, double range, double step,
                                     const Shape3& shape, WaveletKind wavelet, std::uint64_t levels,
                                     std::uint8_t quality, JvolDtype dtype) {
    return guard_allocation([&]() -> Result<NdArray<double>> {
        // Quality 0 selects lossless decoding, which ignores min, range, step, wavelet and levels.
        if (quality == 0) return decode_lossless(blocks, shape, dtype);
        return decode_lossy<double>(blocks, min, range, step, shape, wavelet, levels, dtype);
    });
}

Result<NdArray<double>> decode_volume(const EncodedVolume& volume, const JvolMetadata& metadata) {
    return decode_volume(volume.blocks, volume.min, volume.range, volume.step, metadata.shape, metadata.wavelet,
                         metadata.levels, metadata.quality, metadata.dtype);
}

// Reverses a byte-plane shuffle: byte j of element i comes from plane j at index j times elements
// plus i. With w = 2 and input e0b0 e1b0 e0b1 e1b1, the output is e0b0 e0b1 e1b0 e1b1. Bytes past
// elements times w, and the whole buffer when w is 0, stay zero.
Result<std::vector<std::uint8_t>> byte_unshuffle(std::span<const std::uint8_t> bytes, std::size_t w) {
    std::vector<std::uint8_t> out;
    try {
        out.assign(bytes.size(), 0);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("byte unshuffle");
    }
    if (w == 0) return out;
    const std::size_t elements = bytes.size() / w;
    for (std::size_t i = 0; i < elements; ++i)
        for (std::size_t j = 0; j < w; ++j) out[i * w + j] = bytes[j * elements + i];
    return out;
}

}  // namespace quarn::jvol::codec::decoding

namespace quarn::jvol::codec::subbands {

// The single-precision decoder has no lossless branch; every call takes the lossy path with T =
// float.
Result<NdArray<float>> decode_volume_f32(std::span<const EncodedBlock> blocks, double min, double range, double step,
                                        const Shape3& shape, WaveletKind wavelet, std::uint64_t levels,
                                        JvolDtype dtype) {
    return decoding::guard_allocation([&]() -> Result<NdArray<float>> {
        return decoding::decode_lossy<float>(blocks, min, range, step, shape, wavelet, levels, dtype);
    });
}

}  // namespace quarn::jvol::codec::subbands
