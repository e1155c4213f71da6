// intensity.cpp - z-normalisation, rescaling and clamping: statistics, constants and result records.
#include "transforms/intensity.hpp"

#include <cmath>
#include <span>
#include <type_traits>

#include "error/format.hpp"
#include "kernels/float32_vector.hpp"
#include "kernels/layout.hpp"
#include "transforms/intensity_passes.hpp"
#include "transforms/stored_voxels.hpp"

namespace quarn::transforms::intensity {

namespace {

// Calls f(values, layout) with the stored voxels as one block in memory order and the layout the
// output block takes. Native float32 bytes of a file are read in place; other byte-backed data is
// decoded first. ArrayNotContiguous with `not_contiguous` for an owned array with gaps.
template <class F>
Result<TypedArray> visit_voxel_block(const NiftiImage& image, const char* not_contiguous, F&& f) {
    if (!image.data.is_owned() && image.header.datatype == DataType::F32) {
        if (const auto view = image.as_f32_view()) {
            QUARN_TRY(const std::uint64_t count, checked_element_count(view->shape));
            return f(std::span<const float>(view->first, static_cast<std::size_t>(count)),
                     ArrayLayout::column_major(view->shape));
        }
    }
    QUARN_TRY(const StoredVoxels stored, StoredVoxels::of(image));
    const TypedArray& array = stored.array();
    if (!array.is_contiguous()) return Error::array_not_contiguous(not_contiguous);
    return array.visit([&](const auto& a) { return f(a.memory_order_span(), a.layout().in_own_block()); });
}

// A new uninitialised array of `layout` over `count` values, with its block as a span.
template <class T>
Result<NdArray<T>> output_like(const ArrayLayout& layout, std::size_t count) {
    return NdArray<T>::uninit_with_layout(layout, count);
}
template <class T>
std::span<T> block_of(NdArray<T>& array) {
    return {array.block_data(), array.block_len()};
}

// The result record: the input's header with, for a float result, the result's datatype and the
// identity scaling; the data and shape are the new array's.
NiftiImage result_image(const NiftiImage& image, TypedArray data, bool float_result) {
    NiftiHeader header = image.header.clone();
    if (float_result) {
        header.datatype = datatype_of(data.element_type());
        header.scl_slope = 1.0;
        header.scl_inter = 0.0;
    }
    Shape shape = data.shape();
    return NiftiImage(std::move(header), ImageData(std::move(data)), std::move(shape));
}

// A negative slope turns the stored order round: the scaled values' z-scores are the stored ones'
// negated, and their minimum is the stored maximum. Shift and positive scale drop out of both.
bool slope_is_negative(const NiftiHeader& header) { return voxel_scaling(header).slope < 0.0; }

Error statistics_not_finite() {
    return Error::configuration("z-normalization statistics are not finite (input contains NaN or infinity)");
}

// ---- z-normalisation ----

Result<TypedArray> z_normalize_f32(std::span<const float> x, const ArrayLayout& layout, bool negate) {
    QUARN_TRY(const ZScoreF32 z, z_score_f32(x));
    float inv_std = z.inv_std;
    float offset = -static_cast<float>(z.mean) * inv_std;
    if (negate) {
        inv_std = -inv_std;
        offset = -offset;
    }
    QUARN_TRY(NdArray<float> out, output_like<float>(layout, x.size()));
    QUARN_TRY_STATUS(simd_scale_shift_f32(x, block_of(out), inv_std, offset));
    return TypedArray(std::move(out));
}

template <PassElement T>
Result<TypedArray> z_normalize_typed(std::span<const T> x, const ArrayLayout& layout, bool negate) {
    const double n = static_cast<double>(x.size());
    QUARN_TRY(const double s1, z_normalize_sum_chunks(x));
    const double mean = s1 / n;
    if (!std::isfinite(mean)) return statistics_not_finite();
    QUARN_TRY(const double s2, z_normalize_sum_sq_dev_chunks(x, mean));
    const double var = s2 / n;
    if (!std::isfinite(var)) return statistics_not_finite();
    double inv_std = var > 0.0 ? 1.0 / std::sqrt(var) : 1.0;
    if (negate) inv_std = -inv_std;
    QUARN_TRY(NdArray<PassOutput<T>> out, output_like<PassOutput<T>>(layout, x.size()));
    QUARN_TRY_STATUS(z_normalize_apply_chunks(x, block_of(out), mean, inv_std));
    return TypedArray(std::move(out));
}

// ---- rescaling ----

Result<TypedArray> rescale_f32(std::span<const float> x, const ArrayLayout& layout, double out_min, double out_max) {
    QUARN_TRY(const MinMaxF32 extremes, simd_min_max_f32(x));
    float range = extremes.max - extremes.min;
    if (range == 0.0f) range = 1.0f;
    const double d = out_max - out_min;
    const float scale = static_cast<float>(d / static_cast<double>(range));
    const float product = extremes.min * scale;
    const float offset = static_cast<float>(out_min) - product;
    QUARN_TRY(NdArray<float> out, output_like<float>(layout, x.size()));
    QUARN_TRY_STATUS(simd_scale_shift_f32(x, block_of(out), scale, offset));
    return TypedArray(std::move(out));
}

template <PassElement T>
Result<TypedArray> rescale_typed(std::span<const T> x, const ArrayLayout& layout, double out_min, double out_max) {
    QUARN_TRY(const MinMaxF64 extremes, rescale_min_max_chunks(x));
    double range = extremes.max - extremes.min;
    if (range == 0.0) range = 1.0;
    const double d = out_max - out_min;
    PassOutput<T> scale, offset;
    if constexpr (std::is_same_v<T, double>) {
        scale = d / range;
        const double product = scale * extremes.min;
        offset = out_min - product;
    } else {
        scale = static_cast<float>(d / range);
        offset = static_cast<float>(out_min - (d * extremes.min) / range);
    }
    QUARN_TRY(NdArray<PassOutput<T>> out, output_like<PassOutput<T>>(layout, x.size()));
    QUARN_TRY_STATUS(rescale_apply_chunks(x, block_of(out), scale, offset));
    return TypedArray(std::move(out));
}

}  // namespace

Result<ZScoreF32> z_score_f32(std::span<const float> values) {
    QUARN_TRY(const SumAndSumSq s1, simd_sum_and_sum_sq_f32(values));
    return z_score_f32(values, s1);
}

Result<ZScoreF32> z_score_f32(std::span<const float> values, const SumAndSumSq& s1) {
    const double n = static_cast<double>(values.size());
    const double mean = s1.sum / n;
    if (!std::isfinite(mean)) return statistics_not_finite();
    QUARN_TRY(const double s2, z_normalize_sum_sq_dev_f32_chunks(values, mean));
    const double var = s2 / n;
    if (!std::isfinite(var)) return statistics_not_finite();
    // Single precision throughout: a spread below the float32 range gives an infinite inv_std.
    float inv_std = 1.0f;
    if (var > 0.0) inv_std = 1.0f / static_cast<float>(std::sqrt(var));
    return ZScoreF32{mean, inv_std};
}

Result<NiftiImage> z_normalize(const NiftiImage& image) {
    QUARN_TRY_STATUS(refuse_beyond_header_axes(image));
    const bool negate = slope_is_negative(image.header);
    QUARN_TRY(TypedArray out,
              visit_voxel_block(image, "Array must be contiguous for z-normalization",
                                [&]<class T>(std::span<const T> x, const ArrayLayout& layout) -> Result<TypedArray> {
                                    if constexpr (std::is_same_v<T, float>) return z_normalize_f32(x, layout, negate);
                                    else return z_normalize_typed<T>(x, layout, negate);
                                }));
    return result_image(image, std::move(out), true);
}

Result<NiftiImage> rescale_intensity(const NiftiImage& image, double out_min, double out_max) {
    QUARN_TRY_STATUS(refuse_beyond_header_axes(image));
    // The scaled values' minimum is the stored maximum: map the stored range the other way round.
    if (slope_is_negative(image.header)) std::swap(out_min, out_max);
    QUARN_TRY(TypedArray out,
              visit_voxel_block(image, "Array must be contiguous for rescale",
                                [&]<class T>(std::span<const T> x, const ArrayLayout& layout) -> Result<TypedArray> {
                                    if constexpr (std::is_same_v<T, float>)
                                        return rescale_f32(x, layout, out_min, out_max);
                                    else
                                        return rescale_typed<T>(x, layout, out_min, out_max);
                                }));
    return result_image(image, std::move(out), true);
}

Result<NiftiImage> clamp(const NiftiImage& image, double min, double max) {
    if (!(min <= max))
        return Error::configuration(format("clamp requires min <= max, got min = {}, max = {}", min, max));
    QUARN_TRY_STATUS(refuse_beyond_header_axes(image));
    const auto clamp_block = [&]<class T>(std::span<const T> x, const ArrayLayout& layout) -> Result<TypedArray> {
        QUARN_TRY(NdArray<T> out, output_like<T>(layout, x.size()));
        if constexpr (std::is_same_v<T, float>) {
            // x * 1 + 0 through the fused map: the addition of 0 turns -0 into +0.
            QUARN_TRY_STATUS(simd_scale_shift_clamp_f32(x, block_of(out), 1.0f, 0.0f, static_cast<float>(min),
                                                        static_cast<float>(max)));
        } else {
            clamp_values<T>(x, block_of(out), clamp_bound<T>(min), clamp_bound<T>(max));
        }
        return TypedArray(std::move(out));
    };
    // Only float32 data needs one block: the other types take an owned array with gaps too, gathered
    // row-major first.
    const TypedArray* owned = image.data.owned();
    if (owned != nullptr && !owned->is_contiguous() && owned->element_type() != ElementType::F32) {
        QUARN_TRY(TypedArray out, owned->visit([&](const auto& a) -> Result<TypedArray> {
            using T = typename std::decay_t<decltype(a)>::value_type;
            QUARN_TRY(const NdArray<T> gathered, row_major_copy_tiled(a));
            return clamp_block(std::span<const T>(gathered.block_data(), gathered.block_len()), gathered.layout());
        }));
        return result_image(image, std::move(out), false);
    }
    QUARN_TRY(TypedArray out, visit_voxel_block(image, "Array must be contiguous for clamp", clamp_block));
    return result_image(image, std::move(out), false);
}

}  // namespace quarn::transforms::intensity
