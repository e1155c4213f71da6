// compose.hpp - transform steps, the merging of their lazy operations, and the pipeline that applies them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "nifti/image/image.hpp"
#include "pipeline/lazy.hpp"

namespace quarn::pipeline {

// One step of a pipeline. Steps hold only their parameters and never change, so any number of
// threads may use one at once.
class Transform {
public:
    virtual ~Transform() = default;
    // The step applied now, by the matching image transform; the image is only read.
    virtual Result<NiftiImage> apply(const NiftiImage& image) const = 0;
    // The step as one pending operation for the image that is current when the pipeline reaches it,
    // or nothing when its fused form does not serve that image (the step then runs at once and reports
    // the eager transform's error).
    virtual std::optional<LazyOp> lazy_op(const NiftiImage& image) const = 0;
    // Whether the step must always run at once.
    virtual bool requires_eager() const = 0;
};

class ZNormalizeTransform final : public Transform {
public:
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return false; }
};

// The range needs the whole image's extremes before any voxel can be written, so it never fuses.
class RescaleTransform final : public Transform {
public:
    RescaleTransform(float out_min, float out_max) : out_min_(out_min), out_max_(out_max) {}
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return true; }

private:
    float out_min_, out_max_;
};

class ClampTransform final : public Transform {
public:
    ClampTransform(float min, float max) : min_(min), max_(max) {}
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return false; }

private:
    float min_, max_;
};

// Trilinear, to a voxel spacing in the units of the header's pixdim.
class ResampleToSpacingTransform final : public Transform {
public:
    explicit ResampleToSpacingTransform(const std::array<float, 3>& spacing) : spacing_(spacing) {}
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return false; }

private:
    std::array<float, 3> spacing_;
};

// Trilinear, to three axis lengths.
class ResampleToShapeTransform final : public Transform {
public:
    explicit ResampleToShapeTransform(const Extent3& shape) : shape_(shape) {}
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return false; }

private:
    Extent3 shape_;
};

// Reverses axis a for every bit a in 0..2 set in the mask; higher bits have no effect.
class FlipTransform final : public Transform {
public:
    explicit FlipTransform(std::uint8_t axes_mask) : axes_mask_(axes_mask) {}
    Result<NiftiImage> apply(const NiftiImage& image) const override;
    std::optional<LazyOp> lazy_op(const NiftiImage& image) const override;
    bool requires_eager() const override { return false; }

private:
    std::uint8_t axes_mask_;
};

// The mask of a list of axis numbers: bit a for every a in 0, 1, 2 listed; others are ignored.
std::uint8_t flip_mask_of(const std::vector<std::uint64_t>& axes);

// Adds `op` at the end of `pending`, merging it into the last operation when both are affine
// resamplings with the same interpolation (op's matrix on the left, op's output shape) or both are
// scale-shifts; otherwise appends it.
void add_merged(std::vector<LazyOp>& pending, const LazyOp& op);

// An ordered list of steps applied eagerly (each step on the previous result) or lazily (steps turned
// into pending operations, executed when a step must run at once and at the end).
class TransformPipeline {
public:
    explicit TransformPipeline(bool lazy = true) : lazy_(lazy) {}

    // AllocationFailed when the list cannot grow; the pipeline is then unchanged.
    Status add(std::unique_ptr<Transform> step);
    void set_lazy(bool lazy) { lazy_ = lazy; }
    bool lazy() const { return lazy_; }
    std::size_t size() const { return steps_.size(); }

    // A new image; the pipeline and the image are only read, so several threads may apply one
    // pipeline at once. The first error of a step or of the executor is returned.
    Result<NiftiImage> apply(const NiftiImage& image) const;

private:
    Result<NiftiImage> apply_eager(const NiftiImage& image) const;
    Result<NiftiImage> apply_lazy(const NiftiImage& image) const;

    std::vector<std::unique_ptr<Transform>> steps_;
    bool lazy_;
};

}  // namespace quarn::pipeline
