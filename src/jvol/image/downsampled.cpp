// downsampled.cpp - reduced-resolution decoding: the coarse subbands only, the inverse wavelet to their level.
#include "jvol/image/downsampled.hpp"

#include <new>
#include <vector>

#include "error/format.hpp"
#include "jvol/codec/decoding.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/codec/wavelet.hpp"
#include "jvol/file_io.hpp"
#include "jvol/image/load.hpp"

namespace quarn::jvol {

namespace {

using codec::Shape3;

Error format_error(std::string message) { return Error::invalid_file_format(std::move(message)); }

// 1.5133283284009633^(3s) by repeated squaring, lowest exponent bit first: the gain s forward CDF 9/7
// steps put on the low band of a constant volume.
double low_band_gain(std::uint64_t s) {
    double result = 1.0, base = codec::wavelet::kLowBandGain;
    for (std::uint64_t e = 3 * s; e != 0; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return result;
}

// Every sample times `scale`, in single precision.
void scale_in_place(NdArray<float>& volume, float scale) {
    float* x = volume.block_data();
    for (std::size_t i = 0; i < volume.size(); ++i) x[i] = x[i] * scale;
}

// One volume at level s: its approximation and the detail subbands of levels s .. levels - 1, which
// tile the reduced array exactly, inverted through levels - s steps, gain removed, denormalised.
Result<NdArray<float>> reduced_volume(const EncodedVolume& volume, const JvolMetadata& m, std::uint64_t s) {
    QUARN_TRY_STATUS(codec::decoding::check_shape(m.shape));
    QUARN_CHECK(m.levels <= codec::kMaxDecoderLevels,
                format_error(format("jvol levels too large: {} exceeds the {} cap", m.levels, codec::kMaxDecoderLevels)));
    const Shape3 reduced = codec::wavelet::level_size(m.shape, s);
    const auto layout = codec::subbands::subband_layout(m.shape, m.levels);
    QUARN_CHECK(volume.blocks.size() == layout.size(),
                format_error(format("jvol subband count mismatch: expected {}, got {}", layout.size(),
                                    volume.blocks.size())));
    // Every kept block against its subband before the array is allocated; the finer ones are never looked at.
    QUARN_TRY_STATUS(codec::decoding::check_subband_blocks(volume.blocks, layout, s));

    QUARN_TRY(NdArray<float> out, codec::allocate_volume<float>(reduced));
    // The finer subbands are neither inspected nor decoded.
    QUARN_TRY_STATUS(
        codec::decoding::place_subbands(volume.blocks, layout, s, static_cast<float>(volume.step), out));
    QUARN_TRY_STATUS(codec::wavelet::inverse_3d_f32(out, m.wavelet, m.levels - s));
    if (m.wavelet == WaveletKind::Cdf97) scale_in_place(out, static_cast<float>(1.0 / low_band_gain(s)));
    codec::decoding::denormalise(out, volume.min, volume.range);
    return out;
}

Result<NiftiImage> load_reduced(const std::string& path, std::uint64_t factor, std::uint16_t requested) {
    QUARN_TRY(const JvolFile file, read_file(path));
    QUARN_TRY(const DataType target, target_datatype(file, requested));
    const JvolMetadata& m = file.metadata;
    if (m.quality == 0)
        return Error::configuration(
            "jvol load_downsampled requires a lossy .jvol file; lossless files have no multiresolution subbands. "
            "Use load() instead.");
    const auto s = static_cast<std::uint64_t>(__builtin_ctzll(factor));
    if (s > m.levels)
        return Error::configuration(
            format("jvol load_downsampled: factor {} exceeds available detail levels ({}); maximum factor for this "
                   "file is {}",
                   factor, m.levels, std::uint64_t{1} << m.levels));
    std::vector<NdArray<float>> volumes;
    volumes.reserve(file.channels.size());
    for (const EncodedVolume& volume : file.channels) {
        QUARN_TRY(NdArray<float> reduced, reduced_volume(volume, m, s));
        volumes.push_back(std::move(reduced));
    }
    QUARN_TRY(NiftiImage image, assemble_image_f32(std::move(volumes), target, file.scl_slope, file.scl_inter));
    set_file_affine(image, downsampled_affine(m.affine, factor));
    return image;
}

}  // namespace

std::array<double, 16> downsampled_affine(const std::array<double, 16>& a, std::uint64_t factor) {
    const double f = static_cast<double>(factor);
    const double h = (f - 1.0) * 0.5;
    std::array<double, 16> out = a;
    for (std::size_t i = 0; i < 3; ++i) {
        const double* row = a.data() + 4 * i;
        for (std::size_t j = 0; j < 3; ++j) out[4 * i + j] = row[j] * f;
        out[4 * i + 3] = ((row[0] + row[1]) + row[2]) * h + row[3];
    }
    return out;
}

Result<NiftiImage> load_downsampled(const std::string& path, std::uint64_t factor, std::uint16_t requested) {
    if (factor == 0 || (factor & (factor - 1)) != 0)
        return Error::configuration(format("jvol load_downsampled: factor must be a power of two, got {}", factor));
    if (factor == 1) return load(path, requested);
    try {
        return load_reduced(path, factor, requested);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("loading a reduced jvol image");
    }
}

}  // namespace quarn::jvol
