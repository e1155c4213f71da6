// lazy.cpp - the lazy executor: the fused intensity pass, affine resampling and the operation-by-operation run.
#include "pipeline/lazy.hpp"

#include <algorithm>
#include <cmath>

#include "array/saturate.hpp"
#include "error/format.hpp"
#include "kernels/float32_vector.hpp"
#include "kernels/layout.hpp"
#include "platform/threads/parallel.hpp"
#include "transforms/intensity.hpp"
#include "transforms/output_size.hpp"
#include "transforms/resample.hpp"
#include "transforms/spatial.hpp"

namespace quarn::pipeline {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- The fused intensity pass ----

// At most one z-normalisation, then any scale-shifts, then at most one clamp, and nothing else.
bool is_fused_intensity_list(std::span<const LazyOp> ops) {
    std::size_t i = 0;
    if (i < ops.size() && std::holds_alternative<ZNormalizeOp>(ops[i])) ++i;
    while (i < ops.size() && std::holds_alternative<ScaleShiftOp>(ops[i])) ++i;
    if (i < ops.size() && std::holds_alternative<ClampOp>(ops[i])) ++i;
    return i == ops.size();
}

// The image's header and shape around new float32 voxels of the same shape, unscaled.
NiftiImage float32_result(const NiftiImage& image, NdArray<float> values) {
    NiftiHeader header = image.header.clone();
    header.datatype = DataType::F32;
    header.scl_slope = 1.0;
    header.scl_inter = 0.0;
    return NiftiImage(std::move(header), ImageData(TypedArray(std::move(values))), image.shape);
}

// The image's own float32 voxels when they are a view that a chunk of column-major order is gathered from well:
// unscaled, not column-major, and one element apart along axis 0 or 1, so that a chunk's runs, or a few neighbouring
// ones, share their cache lines. Other layouts (axes 0 and 1 both far apart) are copied whole, by tiles.
std::optional<NdView<float>> gathered_view(const NiftiImage& image) {
    if (!is_unscaled(image.header)) return std::nullopt;
    std::optional<NdView<float>> view = image.as_f32_view();
    if (!view || view->shape != image.shape || view->shape.size() < 2) return std::nullopt;
    if (ArrayLayout(view->shape, view->strides, 0).is_column_major()) return std::nullopt;
    const auto unit = [](std::int64_t stride) { return stride == 1 || stride == -1; };
    if (!unit(view->strides[0]) && !unit(view->strides[1])) return std::nullopt;
    return view;
}

// Every voxel becomes clamp(x * scale + offset, min, max) (or x * scale + offset without a clamp), the
// z-score statistics taken first over the scaled values, so the voxels are read at most three times and
// no intermediate image is made. A view is gathered chunk by chunk into the result's block by the first
// pass (the sums, or else the map), in column-major order, so every chunk sums what a column-major copy
// gives; other views and conversions are copied once into that block. Later passes work there in place.
Result<NiftiImage> fused_intensity_pass(const NiftiImage& image, std::span<const LazyOp> ops) {
    bool z_normalize = false;
    std::optional<ClampOp> clamp;
    float folded_scale = 1.0f, folded_offset = 0.0f;
    for (const LazyOp& op : ops) {
        if (std::holds_alternative<ZNormalizeOp>(op)) z_normalize = true;
        if (const auto* c = std::get_if<ClampOp>(&op)) clamp = *c;
        if (const auto* s = std::get_if<ScaleShiftOp>(&op)) {
            folded_offset = folded_offset * s->scale + s->offset;
            folded_scale = folded_scale * s->scale;
        }
    }

    const std::optional<NdView<float>> view = gathered_view(image);
    std::optional<VoxelRun> run;
    NdArray<float> out;
    if (view) {
        QUARN_TRY(out, NdArray<float>::uninit_column_major(image.shape));
    } else {
        QUARN_TRY(run, to_contiguous_f32(image));
        if (run->shape() == image.shape) {
            QUARN_TRY(out, run->output_block());
        } else {
            QUARN_TRY(out, NdArray<float>::uninit_column_major(image.shape));
        }
    }
    const std::span<float> out_values(out.block_data(), out.block_len());
    const std::span<const float> values = run ? run->values() : std::span<const float>(out_values);
    // Writes values[b, e) from the view; nothing to do when the values lie where they are read.
    bool gathered = !view;
    const auto fill = [&](std::size_t b, std::size_t e) {
        if (!gathered)
            gather_column_major_range(reinterpret_cast<const std::uint8_t*>(view->first), view->shape,
                                      view->strides, b, e, reinterpret_cast<std::uint8_t*>(out_values.data() + b));
    };

    float scale = folded_scale, offset = folded_offset;
    if (z_normalize) {
        if (values.empty()) return Error::invalid_dimensions("z-normalization on empty array");
        QUARN_TRY(const SumAndSumSq sums, simd_fill_and_sum_f32(values, fill));
        gathered = true;
        QUARN_TRY(const transforms::intensity::ZScoreF32 z, transforms::intensity::z_score_f32(values, sums));
        scale = folded_scale * z.inv_std;
        const float centred = static_cast<float>(z.mean) * z.inv_std;
        offset = folded_offset - centred * folded_scale;
    }
    if (clamp && !(static_cast<double>(clamp->min) <= static_cast<double>(clamp->max)))
        return Error::configuration(format("clamp requires min <= max, got min = {}, max = {}",
                                           static_cast<double>(clamp->min), static_cast<double>(clamp->max)));

    const Status fits = check_shape_for_count(image.shape, values.size());
    if (!fits.ok()) return Error::invalid_dimensions(format("Shape mismatch: {}", fits.error().detail()));
    const IntensityKernels& k = intensity_kernels();
    // Every value is mapped on its own, so the pieces cannot change a result.
    QUARN_TRY_STATUS(parallel_for(values.size(), 8 * kMapChunk, [&](std::size_t b, std::size_t e) {
        fill(b, e);
        if (clamp) {
            k.scale_shift_clamp_f32(values.data() + b, out_values.data() + b, e - b, scale, offset, clamp->min,
                                    clamp->max);
        } else {
            k.scale_shift_f32(values.data() + b, out_values.data() + b, e - b, scale, offset);
        }
    }));
    return float32_result(image, std::move(out));
}

// ---- Resampling ----

// Trilinear with a strictly positive diagonal and nothing else in the top three rows: a separable
// resampling whose geometry depends only on the two shapes. A NaN entry fails the test.
bool is_positive_axis_scaling(const AffineOp& op) {
    const Matrix4f& m = op.matrix;
    if (!op.trilinear || !(m[0][0] > 0.0f) || !(m[1][1] > 0.0f) || !(m[2][2] > 0.0f)) return false;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            if (r != c && !(m[r][c] == 0.0f)) return false;
        }
    }
    return true;
}

Result<NiftiImage> resample_affine(const NiftiImage& image, const AffineOp& op) {
    // Checked before any work: no sample position exists on an empty axis.
    QUARN_TRY(const Extent3 in, transforms::resample::resampling_extent(image.shape));
    const Extent3 out = op.output_shape.value_or(in);
    for (std::size_t a = 0; a < 3; ++a) {
        if (out[a] == 0) return Error::invalid_dimensions(format("Target shape dimension {} cannot be 0", a));
    }
    // Before any work: a product that wraps would allocate a small buffer that the kernels overrun.
    QUARN_TRY_STATUS(transforms::checked_output_count(out, sizeof(float)));

    NdArray<float> resampled;
    if (is_positive_axis_scaling(op)) {
        // Read in place, as the eager resampling reads it: reversed axes (a flip before) cost no copy.
        QUARN_TRY(const transforms::ResamplingSource source, transforms::ResamplingSource::of(image));
        QUARN_TRY(resampled, transforms::resample::trilinear_resample_volume(source.volume(), out));
    } else {
        QUARN_TRY(const VoxelRun run, to_contiguous_f32(image));
        QUARN_TRY(resampled, NdArray<float>::uninit_column_major(Shape(out.begin(), out.end())));
        QUARN_TRY_STATUS(affine_resample_kernel(run.values(), in, op.matrix, op.trilinear, out,
                                                std::span<float>(resampled.block_data(), resampled.block_len())));
    }
    return NiftiImage(transforms::resample::resampled_header(image.header, in, out),
                      ImageData(TypedArray(std::move(resampled))), Shape(out.begin(), out.end()));
}

// One voxel of the gather: M x (i0, i1, i2, 1), each product and sum rounded to float32.
struct Gather {
    std::span<const float> in;
    Extent3 in_shape;
    std::array<float, 3> top;  // f32(in - 1) per axis
    const Matrix4f& m;
    bool trilinear;

    float at(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
        return in[x + in_shape[0] * (y + in_shape[1] * z)];
    }

    float sample(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2) const {
        const float fi0 = static_cast<float>(i0), fi1 = static_cast<float>(i1), fi2 = static_cast<float>(i2);
        std::array<float, 3> p{};
        for (std::size_t r = 0; r < 3; ++r) {
            p[r] = ((m[r][0] * fi0 + m[r][1] * fi1) + m[r][2] * fi2) + m[r][3];
            // A NaN position passes both tests and samples index 0.
            if (p[r] < 0.0f || p[r] > top[r]) return 0.0f;
        }
        std::array<std::uint64_t, 3> q{}, u{};
        std::array<float, 3> f{};
        for (std::size_t r = 0; r < 3; ++r) {
            // Capped at the last index even for trilinear: past 2^24, f32(in - 1) can round up to in.
            q[r] = std::min(trilinear ? saturate_cast<std::uint64_t>(std::floor(p[r]))
                                      : saturate_round<std::uint64_t>(p[r]),
                            in_shape[r] - 1);
            u[r] = std::min(q[r] + 1, in_shape[r] - 1);
            f[r] = p[r] - static_cast<float>(q[r]);
        }
        if (!trilinear) return at(q[0], q[1], q[2]);
        const float g0 = 1.0f - f[0], g1 = 1.0f - f[1], g2 = 1.0f - f[2];
        const auto along_x = [&](std::uint64_t y, std::uint64_t z) { return at(q[0], y, z) * g0 + at(u[0], y, z) * f[0]; };
        const auto along_y = [&](std::uint64_t z) { return along_x(q[1], z) * g1 + along_x(u[1], z) * f[1]; };
        return along_y(q[2]) * g2 + along_y(u[2]) * f[2];
    }
};

Result<NiftiImage> run_operation(const NiftiImage& image, const LazyOp& op) {
    return std::visit(
        Overloaded{
            [&](const AffineOp& affine) { return resample_affine(image, affine); },
            [&](const ZNormalizeOp&) { return transforms::intensity::z_normalize(image); },
            [&](const ScaleShiftOp&) { return fused_intensity_pass(image, std::span<const LazyOp>(&op, 1)); },
            [&](const ClampOp& c) {
                return transforms::intensity::clamp(image, static_cast<double>(c.min), static_cast<double>(c.max));
            },
            [&](const FlipOp& flip) {
                const std::vector<std::uint64_t> axes = axes_of_mask(flip.axes_mask);
                return transforms::spatial::flip(image, axes);
            },
        },
        op);
}

}  // namespace

Matrix4f diagonal_matrix(float d0, float d1, float d2) {
    Matrix4f m{};
    m[0][0] = d0;
    m[1][1] = d1;
    m[2][2] = d2;
    m[3][3] = 1.0f;
    return m;
}

std::vector<std::uint64_t> axes_of_mask(std::uint8_t mask) {
    std::vector<std::uint64_t> axes;
    for (std::uint64_t a = 0; a < 3; ++a) {
        if (mask & (1u << a)) axes.push_back(a);
    }
    return axes;
}

Result<VoxelRun> to_contiguous_f32(const NiftiImage& image) { return transforms::ColumnMajorF32::of(image); }

Status affine_resample_kernel(std::span<const float> in, const Extent3& in_shape, const Matrix4f& matrix,
                              bool trilinear, const Extent3& out_shape, std::span<float> out) {
    for (std::size_t a = 0; a < 3; ++a) {
        if (in_shape[a] == 0) return Error::invalid_dimensions("affine resampling of an empty input axis");
    }
    QUARN_TRY(const std::uint64_t in_count, transforms::checked_output_count(in_shape, sizeof(float)));
    QUARN_TRY(const std::uint64_t out_count, transforms::checked_output_count(out_shape, sizeof(float)));
    if (in.size() != in_count || out.size() != out_count)
        return Error::invalid_dimensions("affine resampling buffers do not match their shapes");
    const Gather gather{in,
                        in_shape,
                        {static_cast<float>(in_shape[0] - 1), static_cast<float>(in_shape[1] - 1),
                         static_cast<float>(in_shape[2] - 1)},
                        matrix,
                        trilinear};
    const std::uint64_t row = out_shape[0], slice = out_shape[0] * out_shape[1];
    return parallel_for(static_cast<std::size_t>(out_shape[2]), 1, [&](std::size_t z_begin, std::size_t z_end) {
        for (std::uint64_t z = z_begin; z < z_end; ++z) {
            for (std::uint64_t y = 0; y < out_shape[1]; ++y) {
                float* dst = out.data() + z * slice + y * row;
                for (std::uint64_t x = 0; x < out_shape[0]; ++x) dst[x] = gather.sample(x, y, z);
            }
        }
    });
}

Result<NiftiImage> execute_lazy_pipeline(const NiftiImage& image, std::span<const LazyOp> ops) {
    if (ops.empty()) return image.clone();
    if (is_fused_intensity_list(ops)) return fused_intensity_pass(image, ops);
    std::optional<NiftiImage> current;
    for (const LazyOp& op : ops) {
        QUARN_TRY(NiftiImage next, run_operation(current ? *current : image, op));
        current = std::move(next);
    }
    return std::move(*current);
}

}  // namespace quarn::pipeline
