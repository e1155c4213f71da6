// compose.cpp - the six transform steps, the merging of pending operations, and eager and lazy application.
#include "pipeline/compose.hpp"

#include <algorithm>
#include <new>

#include "array/saturate.hpp"
#include "transforms/intensity.hpp"
#include "transforms/resample.hpp"
#include "transforms/spatial.hpp"

namespace quarn::pipeline {

namespace {

// Shared by the eager resamplers and the AffineOps built here; add_merged joins affine operations
// only when this flag matches.
constexpr bool kTrilinear = true;

// Resampling steps fuse only for three-axis images; anything else runs at once and reports there.
std::optional<Extent3> extent_of(const NiftiImage& image) {
    if (image.shape.size() != 3) return std::nullopt;
    return Extent3{image.shape[0], image.shape[1], image.shape[2]};
}

// Plain row-by-column 4x4 product, left times right; add_merged passes the newer operation's
// matrix as left.
Matrix4f product(const Matrix4f& left, const Matrix4f& right) {
    Matrix4f p{};
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < 4; ++k) sum = sum + left[r][k] * right[k][c];
            p[r][c] = sum;
        }
    }
    return p;
}

}  // namespace

// ---- Steps ----

Result<NiftiImage> ZNormalizeTransform::apply(const NiftiImage& image) const {
    return transforms::intensity::z_normalize(image);
}
std::optional<LazyOp> ZNormalizeTransform::lazy_op(const NiftiImage&) const { return ZNormalizeOp{}; }

Result<NiftiImage> RescaleTransform::apply(const NiftiImage& image) const {
    return transforms::intensity::rescale_intensity(image, out_min_, out_max_);
}
// Never called by apply_lazy, since requires_eager is true for this step.
std::optional<LazyOp> RescaleTransform::lazy_op(const NiftiImage&) const { return std::nullopt; }

Result<NiftiImage> ClampTransform::apply(const NiftiImage& image) const {
    return transforms::intensity::clamp(image, min_, max_);
}
std::optional<LazyOp> ClampTransform::lazy_op(const NiftiImage&) const { return ClampOp{min_, max_}; }

Result<NiftiImage> ResampleToSpacingTransform::apply(const NiftiImage& image) const {
    return transforms::resample::resample_to_spacing(image, spacing_, kTrilinear);
}

// Returning nothing for a non-3-D image or a target that is zero, negative or NaN makes the
// pipeline run the eager transform, which reports the error.
std::optional<LazyOp> ResampleToSpacingTransform::lazy_op(const NiftiImage& image) const {
    const std::optional<Extent3> in = extent_of(image);
    if (!in) return std::nullopt;
    for (float target : spacing_) {
        if (!(target > 0.0f)) return std::nullopt;  // NaN too
    }
    // d = output voxel size in input voxels. The length divides by it, where the eager transform
    // multiplies by current / target: near a half the two can round one voxel apart.
    std::array<float, 3> d{};
    Extent3 out{};
    for (std::size_t a = 0; a < 3; ++a) {
        const float current = static_cast<float>(image.header.pixdim[a + 1]);
        d[a] = spacing_[a] / current;
        // Example: length 100, pixdim 1.0, target 2.0 gives d 2 and 50 voxels. The max keeps at
        // least one voxel where the quotient rounds to 0, as with length 1 and d 4.
        out[a] = std::max<std::uint64_t>(1, saturate_round<std::uint64_t>(static_cast<float>((*in)[a]) / d[a]));
    }
    return AffineOp{out, diagonal_matrix(d[0], d[1], d[2]), kTrilinear};
}

Result<NiftiImage> ResampleToShapeTransform::apply(const NiftiImage& image) const {
    return transforms::resample::resample_to_shape(image, shape_, kTrilinear);
}

std::optional<LazyOp> ResampleToShapeTransform::lazy_op(const NiftiImage& image) const {
    const std::optional<Extent3> in = extent_of(image);
    // A zero target length would divide by zero below, so such a step runs eagerly instead.
    if (!in || std::find(shape_.begin(), shape_.end(), 0) != shape_.end()) return std::nullopt;
    std::array<float, 3> d{};
    // Input length over output length; 128 to 64 gives 2.0.
    for (std::size_t a = 0; a < 3; ++a) d[a] = static_cast<float>((*in)[a]) / static_cast<float>(shape_[a]);
    return AffineOp{shape_, diagonal_matrix(d[0], d[1], d[2]), kTrilinear};
}

Result<NiftiImage> FlipTransform::apply(const NiftiImage& image) const {
    const std::vector<std::uint64_t> axes = axes_of_mask(axes_mask_);
    return transforms::spatial::flip(image, axes);
}
std::optional<LazyOp> FlipTransform::lazy_op(const NiftiImage&) const { return FlipOp{axes_mask_}; }

// Bits are ORed, so repeats are harmless; {0, 2, 5} gives 0b101, and axis 5 is dropped.
std::uint8_t flip_mask_of(const std::vector<std::uint64_t>& axes) {
    std::uint8_t mask = 0;
    for (std::uint64_t a : axes) {
        if (a < 3) mask |= static_cast<std::uint8_t>(1u << a);
    }
    return mask;
}

// ---- Merging ----

void add_merged(std::vector<LazyOp>& pending, const LazyOp& op) {
    if (!pending.empty()) {
        LazyOp& last = pending.back();
        const auto* affine = std::get_if<AffineOp>(&op);
        auto* last_affine = std::get_if<AffineOp>(&last);
        // The merged matrix is op's times last's, and op's output shape is kept because it is the
        // final grid.
        if (affine && last_affine && affine->trilinear == last_affine->trilinear) {
            *last_affine = AffineOp{affine->output_shape, product(affine->matrix, last_affine->matrix),
                                    affine->trilinear};
            return;
        }
        const auto* shift = std::get_if<ScaleShiftOp>(&op);
        auto* last_shift = std::get_if<ScaleShiftOp>(&last);
        // x*s1+o1, then times s2 plus o2, equals x*(s1*s2) + (o1*s2+o2). With s1=2, o1=1, s2=3,
        // o2=4: scale 6, offset 7, and x=1 gives 13 both ways.
        if (shift && last_shift) {
            *last_shift = ScaleShiftOp{last_shift->scale * shift->scale,
                                       shift->offset + last_shift->offset * shift->scale};
            return;
        }
    }
    // Anything else, such as a clamp after a resampling, stays a separate operation, in order.
    pending.push_back(op);
}

// ---- The pipeline ----

Status TransformPipeline::add(std::unique_ptr<Transform> step) {
    // A failed push_back leaves the vector as it was, which is what lets add promise an unchanged
    // pipeline.
    try {
        steps_.push_back(std::move(step));
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("cannot add a step to the pipeline");
    }
    return {};
}

Result<NiftiImage> TransformPipeline::apply(const NiftiImage& image) const {
    try {
        return lazy_ ? apply_lazy(image) : apply_eager(image);
    } catch (const std::bad_alloc&) {  // the pending list's few entries
        return Error::allocation_failed("cannot hold the pipeline's pending operations");
    }
}

Result<NiftiImage> TransformPipeline::apply_eager(const NiftiImage& image) const {
    // With no steps the result is a copy, so the caller always gets a new image.
    if (steps_.empty()) return image.clone();
    // The first step reads the caller's image directly, so the input is never copied.
    QUARN_TRY(NiftiImage current, steps_.front()->apply(image));
    for (std::size_t i = 1; i < steps_.size(); ++i) {
        QUARN_TRY(NiftiImage next, steps_[i]->apply(current));
        current = std::move(next);
    }
    return current;
}

Result<NiftiImage> TransformPipeline::apply_lazy(const NiftiImage& image) const {
    // Until a step or a flush makes an image, current() reads the caller's image without copying
    // it.
    std::optional<NiftiImage> owned;  // the current image once a step or a flush has made one
    std::vector<LazyOp> pending;
    const auto current = [&]() -> const NiftiImage& { return owned ? *owned : image; };
    const auto flush = [&]() -> Status {
        if (pending.empty()) return {};
        QUARN_TRY(NiftiImage flushed, execute_lazy_pipeline(current(), pending));
        owned = std::move(flushed);
        pending.clear();
        return {};
    };

    for (const std::unique_ptr<Transform>& step : steps_) {
        std::optional<LazyOp> op;
        // A step that must run at once is never asked for a lazy form.
        if (!step->requires_eager()) op = step->lazy_op(current());
        if (op) {
            add_merged(pending, *op);
            continue;
        }
        // Earlier pending operations run first, so an eager step sees every earlier step applied,
        // in order.
        QUARN_TRY_STATUS(flush());
        QUARN_TRY(NiftiImage next, step->apply(current()));
        owned = std::move(next);
    }
    // The last pending run's result is returned directly, not stored in owned.
    if (!pending.empty()) return execute_lazy_pipeline(current(), pending);
    if (!owned) return image.clone();
    return std::move(*owned);
}

}  // namespace quarn::pipeline
