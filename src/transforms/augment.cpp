// augment.cpp - the random augmentations: draws on the calling thread, voxel passes on the pool.
#include "transforms/augment.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "error/format.hpp"
#include "kernels/layout.hpp"
#include "nifti/image/image.hpp"
#include "transforms/augment_kernels.hpp"
#include "transforms/orientation.hpp"
#include "transforms/random.hpp"
#include "transforms/scaled_voxels.hpp"
#include "transforms/spatial.hpp"

namespace quarn::transforms::augment {

namespace {

// The image's scaled float32 voxels as one gap-free block in the array's own memory order, read in place
// when the image already holds them; `layout` places the values in a new block of the same length.
struct Float32Block {
    NdArray<float> converted;  // empty when the image's own array is read in place
    std::span<const float> values;
    ArrayLayout layout;
};

Result<Float32Block> float32_block(const NiftiImage& image) {
    if (const auto slice = image.as_f32_slice())
        return Float32Block{NdArray<float>(), *slice, image.data.owned()->get_if<float>()->layout().in_own_block()};
    QUARN_TRY(NdArray<float> converted, image.to_f32());
    // Unscaled float32 storage with gaps converts to a copy with the same gaps.
    if (!converted.is_contiguous()) {
        QUARN_TRY(converted, row_major_copy_tiled(converted));
    }
    Float32Block block;
    block.values = converted.memory_order_span();
    block.layout = converted.layout().in_own_block();
    block.converted = std::move(converted);
    return block;
}

// Runs pass(out, values) into `out` (values.size() long) and wraps it as a float32 image.
template <class Pass>
Result<NiftiImage> float32_result(const NiftiImage& image, std::span<const float> values, NdArray<float> out,
                                  const Pass& pass) {
    QUARN_TRY_STATUS(pass(std::span<float>(out.block_data(), values.size()), values));
    NiftiHeader header = image.header;
    header.datatype = DataType::F32;
    header.scl_slope = 1.0;
    header.scl_inter = 0.0;
    return NiftiImage(std::move(header), ImageData(TypedArray(std::move(out))), image.shape);
}

// The same over the block of the image's scaled voxels.
template <class Pass>
Result<NiftiImage> float32_result(const NiftiImage& image, const Pass& pass) {
    QUARN_TRY(const Float32Block block, float32_block(image));
    QUARN_TRY(NdArray<float> out, NdArray<float>::uninit_with_layout(block.layout, block.values.size()));
    return float32_result(image, block.values, std::move(out), pass);
}

// A range [-r, r] the closed-range draw can use: r not negative and 2r finite.
Status check_symmetric_range(const char* operation, const char* name, float r) {
    if (!(r >= 0.0f) || !std::isfinite(r - -r))
        return Error::configuration(format("{} requires a non-negative {} with a finite range [-{}, {}], got {}",
                                           operation, name, name, name, r));
    return {};
}

// The draw of scale and shift: one value on [-r, r], taken before the image is looked at.
Result<float> draw_symmetric(float r, std::optional<std::uint64_t> seed) {
    QUARN_TRY(SeededRng rng, rng_from_seed(seed));
    return rng.uniform_f32_closed(-r, r);
}

}  // namespace

Result<NiftiImage> random_flip(const NiftiImage& image, std::span<const std::uint64_t> axes, float prob,
                               std::optional<std::uint64_t> seed) {
    QUARN_TRY(SeededRng rng, rng_from_seed(seed));
    std::vector<std::uint64_t> chosen;
    chosen.reserve(axes.size());
    for (std::uint64_t axis : axes) {
        if (rng.chance(prob)) chosen.push_back(axis);
    }
    if (chosen.empty()) return image.clone();
    return spatial::flip(image, chosen);
}

Result<NiftiImage> random_augment(const NiftiImage& image, std::optional<std::uint64_t> seed) {
    constexpr std::uint64_t kAllAxes[] = {0, 1, 2};
    QUARN_TRY(SeededRng master, rng_from_seed(seed));
    // The four step seeds are drawn up front: a given seed fixes the whole chain, and the noise step
    // never draws from the thread's own generator.
    const std::uint64_t flip_seed = master.next_u64(), scale_seed = master.next_u64(),
                        shift_seed = master.next_u64(), noise_seed = master.next_u64();
    QUARN_TRY(NiftiImage current, random_flip(image, kAllAxes, 0.5f, flip_seed));
    QUARN_TRY(current, random_intensity_scale(current, 0.1f, scale_seed));
    QUARN_TRY(current, random_intensity_shift(current, 0.1f, shift_seed));
    return random_gaussian_noise(current, 0.05f, noise_seed);
}

Result<NiftiImage> random_gaussian_noise(const NiftiImage& image, float std, std::optional<std::uint64_t> seed) {
    // A NaN or infinite std would silently turn every voxel into NaN.
    if (!std::isfinite(std))
        return Error::configuration(format("random_gaussian_noise requires a finite std, got {}", std));
    std::uint64_t base;
    if (seed) {
        base = *seed;
    } else {
        QUARN_TRY(base, thread_rng_next_u64());
    }
    // The noise field is laid out by column-major position, whatever the memory order; a view's or a
    // conversion's copy takes the noise in place.
    QUARN_TRY(ColumnMajorF32 voxels, ColumnMajorF32::of(image));
    QUARN_TRY(NdArray<float> out, voxels.output_block());
    return float32_result(image, voxels.values(), std::move(out),
                          [&](std::span<float> out, std::span<const float> in) {
                              return random_gaussian_noise_chunks(out, in, std, base);
                          });
}

Result<NiftiImage> random_intensity_scale(const NiftiImage& image, float scale_range,
                                          std::optional<std::uint64_t> seed) {
    QUARN_TRY_STATUS(check_symmetric_range("random_intensity_scale", "scale_range", scale_range));
    QUARN_TRY(const float v, draw_symmetric(scale_range, seed));
    const float factor = v + 1.0f;
    return float32_result(image, [&](std::span<float> out, std::span<const float> in) {
        return random_intensity_scale_chunks(out, in, factor);
    });
}

Result<NiftiImage> random_intensity_shift(const NiftiImage& image, float shift_range,
                                          std::optional<std::uint64_t> seed) {
    QUARN_TRY_STATUS(check_symmetric_range("random_intensity_shift", "shift_range", shift_range));
    QUARN_TRY(const float offset, draw_symmetric(shift_range, seed));
    return float32_result(image, [&](std::span<float> out, std::span<const float> in) {
        return random_intensity_shift_chunks(out, in, offset);
    });
}

Result<NiftiImage> random_gamma(const NiftiImage& image, float gamma_min, float gamma_max,
                                std::optional<std::uint64_t> seed) {
    if (!(gamma_min > 0.0f && gamma_max > 0.0f && gamma_min <= gamma_max))
        return Error::configuration(
            format("random_gamma requires 0 < gamma_min <= gamma_max, got ({}, {})", gamma_min, gamma_max));
    // An infinite bound leaves the draw without a finite width.
    if (!std::isfinite(gamma_max))
        return Error::configuration(
            format("random_gamma requires finite gamma bounds, got ({}, {})", gamma_min, gamma_max));
    QUARN_TRY(SeededRng rng, rng_from_seed(seed));
    const float gamma = rng.uniform_f32_closed(gamma_min, gamma_max);
    return float32_result(image, [&](std::span<float> out, std::span<const float> in) {
        return random_gamma_chunks(out, in, gamma);
    });
}

Result<NiftiImage> random_rotate_90(const NiftiImage& image, std::array<std::uint64_t, 2> axes,
                                    std::optional<std::uint64_t> seed) {
    QUARN_TRY(SeededRng rng, rng_from_seed(seed));
    const auto turns = static_cast<unsigned>(rng.index_below(4));
    if (turns == 0) return image.clone();

    const std::uint64_t d = image.shape.size();
    const auto [a0, a1] = axes;
    if (a0 >= d || a1 >= d)
        return Error::invalid_dimensions(format("Rotation axes ({}, {}) out of bounds for {}D image", a0, a1, d));
    if (a0 == a1) return Error::invalid_dimensions("Rotation axes must be different");
    if (d > kMaxNiftiAxes)
        return Error::invalid_dimensions(format("Rotation needs an image of at most {} axes, got {}", kMaxNiftiAxes, d));

    QUARN_TRY(TypedArray voxels, image.to_owned_data());
    // The turned array is the same block read through a new layout: the two axes exchange lengths and
    // strides, and the axis whose index runs backwards starts at its far end.
    const ArrayLayout& in = voxels.layout();
    const std::uint64_t n0 = in.shape()[a0], n1 = in.shape()[a1];
    const std::int64_t s0 = in.strides()[a0], s1 = in.strides()[a1];
    Shape shape = in.shape();
    Strides strides = in.strides();
    std::int64_t offset = static_cast<std::int64_t>(in.offset());
    const bool empty = in.size() == 0;
    const auto last = [](std::uint64_t n) { return static_cast<std::int64_t>(n == 0 ? 0 : n - 1); };
    switch (turns) {
        case 1:  // B[i on a0, j on a1] = A[n0 - 1 - j, i]
            shape[a0] = n1, shape[a1] = n0;
            strides[a0] = s1, strides[a1] = -s0;
            offset += empty ? 0 : last(n0) * s0;
            break;
        case 2:  // B[i, j] = A[n0 - 1 - i, n1 - 1 - j]
            strides[a0] = -s0, strides[a1] = -s1;
            offset += empty ? 0 : last(n0) * s0 + last(n1) * s1;
            break;
        default:  // B[i, j] = A[j, n1 - 1 - i]
            shape[a0] = n1, shape[a1] = n0;
            strides[a0] = -s1, strides[a1] = s0;
            offset += empty ? 0 : last(n1) * s1;
            break;
    }
    ArrayLayout turned(shape, std::move(strides), static_cast<std::size_t>(offset));
    QUARN_TRY(TypedArray rotated, voxels.visit([&](auto& a) -> Result<TypedArray> {
        using T = typename std::decay_t<decltype(a)>::value_type;
        const std::size_t len = a.block_len();
        QUARN_TRY(NdArray<T> out, NdArray<T>::from_block(a.release_block(), len, turned));
        return TypedArray(std::move(out));
    }));

    NiftiHeader header = image.header;
    header.ndim = static_cast<std::uint8_t>(d);
    for (std::size_t a = 0; a < header.dim.size(); ++a)
        header.dim[a] = a < d ? static_cast<std::int64_t>(shape[a]) : 1;
    if (a0 < 3 && a1 < 3) {
        AffineMatrixF32 m = affine_f32(header);
        std::uint64_t len0 = n0, len1 = n1;
        for (unsigned t = 0; t < turns; ++t) {
            for (int r = 0; r < 3; ++r) {
                const float c0 = m[r][a0], c1 = m[r][a1];
                m[r][a0] = c1;
                m[r][a1] = -c0;
                m[r][3] = c0 * static_cast<float>(static_cast<double>(len0) - 1.0) + m[r][3];
            }
            std::swap(len0, len1);
        }
        header.set_affine_f32(m);
    }
    return NiftiImage(std::move(header), ImageData(std::move(rotated)), std::move(shape));
}

}  // namespace quarn::transforms::augment
