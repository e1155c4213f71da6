// resample.cpp - index tables, the resampling passes and the header and affine of a resampled image.
#include "transforms/resample.hpp"

#include <cmath>
#include <new>

#include "error/format.hpp"
#include "nifti/image/image.hpp"
#include "array/saturate.hpp"
#include "transforms/orientation.hpp"
#include "transforms/output_size.hpp"
#include "transforms/scaled_voxels.hpp"

namespace quarn::transforms::resample {

namespace {

// Both index-table builders report allocation failure with this message.
Error table_allocation_failed(std::uint64_t n) {
    return Error::allocation_failed(format("cannot allocate a resampling table of {} entries", n));
}

// A new column-major output of `shape`, its size checked before it is allocated.
Result<NdArray<float>> new_output(const Extent3& shape) {
    // The count is checked before allocation, so a shape whose element count or byte size
    // overflows fails here instead of getting a wrapped, too-small buffer.
    QUARN_TRY_STATUS(checked_output_count(shape, sizeof(float)));
    return NdArray<float>::uninit_column_major(Shape(shape.begin(), shape.end()));
}

// Output, then the three per-axis tables, then the gather kernel writing through the output's
// block. Any failure returns before the kernel runs.
Result<NdArray<float>> nearest_resample_volume(const VolumeF32& in, const Extent3& out_shape) {
    QUARN_TRY(NdArray<float> out, new_output(out_shape));
    QUARN_TRY(const auto index0, nearest_index_table(out_shape[0], in.shape[0]));
    QUARN_TRY(const auto index1, nearest_index_table(out_shape[1], in.shape[1]));
    QUARN_TRY(const auto index2, nearest_index_table(out_shape[2], in.shape[2]));
    QUARN_TRY_STATUS(resample_nearest_gather_chunks(std::span<float>(out.block_data(), out.block_len()), in, out_shape,
                                                    index0, index1, index2));
    return out;
}

// The header is built from the source's extent as the input lengths, so scale factors use the
// shape actually resampled.
Result<NiftiImage> resample_source(const NiftiImage& image, const ResamplingSource& source, const Extent3& out,
                                   bool trilinear) {
    QUARN_TRY(NdArray<float> resampled, trilinear ? trilinear_resample_volume(source.volume(), out)
                                                  : nearest_resample_volume(source.volume(), out));
    return NiftiImage::from_parts(resampled_header(image.header, source.extent(), out),
                                  ImageData(TypedArray(std::move(resampled))));
}

}  // namespace

Result<Extent3> resampling_extent(const Shape& shape) {
    if (shape.size() != 3)
        return Error::invalid_dimensions(format("resampling requires a 3D image, got {} dimensions", shape.size()));
    const Extent3 extent{shape[0], shape[1], shape[2]};
    // No index table exists for an empty axis: every lookup would read outside the input.
    if (extent[0] == 0 || extent[1] == 0 || extent[2] == 0)
        return Error::invalid_dimensions(format("cannot resample an image with an empty axis (shape {})",
                                                format_list(std::span<const std::uint64_t>(extent))));
    return extent;
}

NiftiHeader resampled_header(const NiftiHeader& source, const Extent3& in, const Extent3& out) {
    const AffineMatrixF32 a = affine_f32(source);
    AffineMatrixF32 moved = a;
    for (std::size_t r = 0; r < 3; ++r) {
        float origin = a[r][3];
        for (std::size_t k = 0; k < 3; ++k) {
            // For example, in 10 and out 5 give scale 2. The column doubles and the origin moves
            // by 0.5 * a * 1, to the midpoint between input voxels 0 and 1.
            const float scale = static_cast<float>(in[k]) / static_cast<float>(out[k]);
            moved[r][k] = a[r][k] * scale;
            // Output voxel 0 samples input position 0.5 * (scale - 1) along each axis.
            origin = origin + (0.5f * a[r][k]) * (scale - 1.0f);
        }
        moved[r][3] = origin;
    }
    // The clone keeps the other header fields. Every axis past the third gets length 1, and all
    // pixdim entries are reset to 1 before the affine is stored.
    NiftiHeader header = source.clone();
    header.ndim = 3;
    for (std::size_t k = 0; k < 7; ++k) header.dim[k] = k < 3 ? static_cast<std::int64_t>(out[k]) : 1;
    header.pixdim.fill(1.0);
    header.datatype = DataType::F32;
    header.scl_slope = 1.0;
    header.scl_inter = 0.0;
    header.set_affine_f32(moved);
    return header;
}

// With m = 10 and n = 5 (ratio 2), o = 0 gives x = 0.5: i0 = 0, i1 = 1, w1 = w0 = 0.5. With m = 5
// and n = 10 (ratio 0.5), o = 0 gives x = -0.25, clamped to 0 (w1 = 0). o = 9 gives 4.25, clamped
// to 4, so i1 = min(5, 4) = 4.
AxisSample trilinear_axis_sample(std::uint64_t o, float ratio, std::uint64_t m) {
    float x = (static_cast<float>(o) + 0.5f) * ratio + -0.5f;
    x = std::max(0.0f, x);
    x = std::min(static_cast<float>(m - 1), x);
    // Above 2^24 inputs, m - 1 may round up to m as a float: both indices are clamped to the last one.
    const std::uint64_t i0 = std::min(saturate_cast<std::uint64_t>(std::floor(x)), m - 1);
    const float w1 = x - static_cast<float>(i0);
    return {i0, std::min(i0 + 1, m - 1), w1, 1.0f - w1};
}

Result<AxisInterpolationTable> trilinear_axis_table(std::uint64_t n, std::uint64_t m) {
    AxisInterpolationTable t;
    // resize throws rather than returning an error, so the failure is caught and turned into
    // AllocationFailed.
    try {
        t.i0.resize(n);
        t.i1.resize(n);
        t.w1.resize(n);
        t.w0.resize(n);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        return table_allocation_failed(n);
    }
    // The ratio is computed once in single precision. Every entry derives from this rounded value,
    // so the tables match the documented float formula exactly.
    const float ratio = static_cast<float>(m) / static_cast<float>(n);
    for (std::uint64_t o = 0; o < n; ++o) {
        const AxisSample s = trilinear_axis_sample(o, ratio, m);
        t.i0[o] = s.i0;
        t.i1[o] = s.i1;
        t.w1[o] = s.w1;
        t.w0[o] = s.w0;
    }
    return t;
}

Result<std::vector<std::uint64_t>> nearest_index_table(std::uint64_t n, std::uint64_t m) {
    std::vector<std::uint64_t> index;
    try {
        index.resize(n);
    } catch (const std::exception&) {
        return table_allocation_failed(n);
    }
    const float ratio = static_cast<float>(m) / static_cast<float>(n);
    // With m = 10 and n = 5, outputs 0..4 read 1, 3, 5, 7 and 9. With m = 3 and n = 6, output 5
    // gives 2.75, truncated to 2. The min keeps a float value that rounds up to m inside the
    // input.
    for (std::uint64_t o = 0; o < n; ++o)
        index[o] = std::min(m - 1, saturate_cast<std::uint64_t>((static_cast<float>(o) + 0.5f) * ratio));
    return index;
}

Result<NdArray<float>> trilinear_resample_volume(const VolumeF32& in, const Extent3& out_shape) {
    // This entry point is also reached directly with caller volumes, so an empty axis is refused
    // here before any table would compute m - 1.
    for (std::size_t a = 0; a < 3; ++a) {
        if (in.shape[a] == 0)
            return Error::invalid_dimensions(
                format("cannot resample an image with an empty axis (shape {})", format_list(std::span<const std::uint64_t>(in.shape))));
    }
    QUARN_TRY(NdArray<float> out, new_output(out_shape));
    QUARN_TRY(const AxisInterpolationTable axis0, trilinear_axis_table(out_shape[0], in.shape[0]));
    QUARN_TRY(const AxisInterpolationTable axis1, trilinear_axis_table(out_shape[1], in.shape[1]));
    QUARN_TRY(const AxisInterpolationTable axis2, trilinear_axis_table(out_shape[2], in.shape[2]));
    QUARN_TRY_STATUS(simd_trilinear_interpolate_f32(std::span<float>(out.block_data(), out.block_len()), in, out_shape,
                                                    axis0, axis1, axis2));
    return out;
}

Result<NdArray<float>> trilinear_resample_f32(std::span<const float> block, const Extent3& in_shape,
                                              const Extent3& out_shape) {
    // The block must hold exactly the shape's element count. A shape whose count overflows fails
    // this test too.
    const auto count = checked_element_count(Shape(in_shape.begin(), in_shape.end()));
    if (!count.ok() || *count != block.size())
        return Error::invalid_dimensions(format("resampling block of {} values does not match shape {}", block.size(),
                                                format_list(std::span<const std::uint64_t>(in_shape))));
    return trilinear_resample_volume(VolumeF32::column_major(block, in_shape), out_shape);
}

Result<NdArray<float>> resample_trilinear(const NdArray<float>& input, const Extent3& out_shape) {
    QUARN_TRY(const ResamplingSource source, ResamplingSource::of(input));
    return trilinear_resample_volume(source.volume(), out_shape);
}

Result<NdArray<float>> resample_nearest(const NdArray<float>& input, const Extent3& out_shape) {
    QUARN_TRY(const ResamplingSource source, ResamplingSource::of(input));
    return nearest_resample_volume(source.volume(), out_shape);
}

Result<NiftiImage> resample_to_spacing(const NiftiImage& image, const std::array<float, 3>& target_spacing,
                                       bool trilinear) {
    for (std::size_t a = 0; a < 3; ++a) {
        // Written so that NaN fails too.
        if (!(target_spacing[a] > 0.0f))
            return Error::invalid_dimensions(
                format("Target spacing must be > 0, got {} for dimension {}", target_spacing[a], a));
    }
    QUARN_TRY(const ResamplingSource source, ResamplingSource::of(image));
    Extent3 out{};
    for (std::size_t a = 0; a < 3; ++a) {
        // pixdim[a + 1] is the spacing of axis a, since entry 0 is not an axis spacing. For
        // example, spacing 2, target 1 and length 10 give 20 voxels.
        const float old_spacing = static_cast<float>(image.header.pixdim[a + 1]);
        const float length = (old_spacing / target_spacing[a]) * static_cast<float>(source.extent()[a]);
        // A length that rounds to 0 becomes 1. A huge length saturates and is then refused when
        // the output is sized.
        out[a] = std::max<std::uint64_t>(1, saturate_round<std::uint64_t>(length));
    }
    return resample_source(image, source, out, trilinear);
}

Result<NiftiImage> resample_to_shape(const NiftiImage& image, const Extent3& target_shape, bool trilinear) {
    for (std::size_t a = 0; a < 3; ++a) {
        if (target_shape[a] == 0)
            return Error::invalid_dimensions(format("Target shape dimension {} cannot be 0", a));
    }
    QUARN_TRY(const ResamplingSource source, ResamplingSource::of(image));
    return resample_source(image, source, target_shape, trilinear);
}

}  // namespace quarn::transforms::resample
