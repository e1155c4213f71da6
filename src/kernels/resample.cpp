// resample.cpp - choice of the resampling row loops and the pooled trilinear and nearest-neighbour passes.
#include "kernels/resample.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "error/format.hpp"
#include "kernels/layout.hpp"
#include "platform/parallel.hpp"

namespace quarn {

namespace {

KernelFamily<ResampleKernels>& resample_family() {
    static KernelFamily<ResampleKernels> family{
        {Isa::Scalar, &kResampleScalar}, {Isa::Sse41, &kResampleSse41}, {Isa::Avx2, &kResampleAvx2}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<ResampleKernels>& kMadeAtStart = resample_family();

// Interpolated input planes larger than this (in floats) are not cached per task; rows are then
// interpolated for each output row instead. 1 Mi floats keeps two planes per task at 8 MiB.
constexpr std::size_t kPlaneCacheFloats = std::size_t{1} << 20;

// Output slices per pool task: a few tasks per worker so uneven slices balance, while a task's
// run of slices shares the interpolated input planes it caches.
std::size_t slices_per_task(std::uint64_t slices) {
    const std::uint64_t tasks = std::uint64_t{4} * worker_count();
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, (slices + tasks - 1) / tasks));
}

Status check_blocks(std::span<float> out, std::span<const float> in, const Extent3& in_shape,
                    const Extent3& out_shape) {
    // Products are checked against the spans, which bound them, so they cannot wrap unnoticed.
    std::uint64_t in_count = 1, out_count = 1;
    bool wrapped = false;
    for (std::size_t a = 0; a < 3; ++a) {
        wrapped |= __builtin_mul_overflow(in_count, in_shape[a], &in_count);
        wrapped |= __builtin_mul_overflow(out_count, out_shape[a], &out_count);
    }
    if (wrapped || in_count != in.size() || out_count != out.size()) {
        return Error::invalid_dimensions(format("resampling blocks of {} and {} values do not match shapes {} and {}",
                                                in.size(), out.size(), format_list(std::span<const std::uint64_t>(in_shape)),
                                                format_list(std::span<const std::uint64_t>(out_shape))));
    }
    return {};
}

Status check_indices(std::span<const std::uint64_t> index, std::uint64_t out_length, std::uint64_t in_length,
                     std::size_t axis) {
    if (index.size() != out_length)
        return Error::invalid_dimensions(
            format("resampling table of axis {} has {} entries for {} outputs", axis, index.size(), out_length));
    for (std::uint64_t i : index) {
        if (i >= in_length)
            return Error::invalid_dimensions(
                format("resampling index {} outside axis {} of length {}", i, axis, in_length));
    }
    return {};
}

Status check_table(const AxisInterpolationTable& t, std::uint64_t out_length, std::uint64_t in_length,
                   std::size_t axis) {
    if (t.w0.size() != out_length || t.w1.size() != out_length)
        return Error::invalid_dimensions(format("resampling weights of axis {} do not match {} outputs", axis, out_length));
    QUARN_TRY_STATUS(check_indices(t.i0, out_length, in_length, axis));
    return check_indices(t.i1, out_length, in_length, axis);
}

constexpr std::uint64_t kNoPlane = std::numeric_limits<std::uint64_t>::max();

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Where the rows of an input lie. When axis 0 steps by 1 either way (column-major, axes reversed by a flip)
// they are read in place: row (y, z) starts at its lowest voxel and the axis-0 lookups are offsets from there
// (the interpolation tables themselves for step 1). Otherwise each task copies the planes it reads, one at a
// time, column-major, by the tiled layout copy, and reads rows from that copy.
class InputRows {
public:
    InputRows(const VolumeF32& in, const std::uint64_t* i0, const std::uint64_t* i1, std::size_t n0)
        : in_(in), i0_(i0), i1_(i1) {
        const std::int64_t s0 = in.strides[0];
        if (s0 != 1 && s0 != -1 && in.shape[0] > 1) {
            copies_planes_ = true;
            return;
        }
        low_ = s0 < 0 ? s0 * static_cast<std::int64_t>(in.shape[0] - 1) : 0;
        if (s0 == -1) {
            offsets_.resize(2 * n0);
            for (std::size_t x = 0; x < n0; ++x) {
                offsets_[x] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(i0[x]) - low_);
                offsets_[n0 + x] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(i1[x]) - low_);
            }
            i0_ = offsets_.data();
            i1_ = offsets_.data() + n0;
        }
    }

    bool copies_planes() const { return copies_planes_; }
    std::size_t plane_floats() const { return static_cast<std::size_t>(in_.shape[0] * in_.shape[1]); }
    const std::uint64_t* i0() const { return i0_; }
    const std::uint64_t* i1() const { return i1_; }

    // Row (y, z) in place.
    const float* row(std::uint64_t y, std::uint64_t z) const {
        return in_.first + (low_ + static_cast<std::int64_t>(y) * in_.strides[1] + static_cast<std::int64_t>(z) * in_.strides[2]);
    }
    // Row y of a plane copied by copy_plane.
    const float* row_of_copy(const float* plane, std::uint64_t y) const { return plane + y * in_.shape[0]; }
    // Plane z, column-major, into `plane`.
    Status copy_plane(std::uint64_t z, float* plane) const {
        const std::uint64_t shape[2] = {in_.shape[0], in_.shape[1]};
        const std::int64_t dst_strides[2] = {1, static_cast<std::int64_t>(in_.shape[0])};
        const float* src = in_.first + static_cast<std::int64_t>(z) * in_.strides[2];
        return copy_across_layouts({shape, reinterpret_cast<const std::uint8_t*>(src),
                                    std::span<const std::int64_t>(in_.strides.data(), 2), sizeof(float),
                                    reinterpret_cast<std::uint8_t*>(plane), dst_strides, sizeof(float)});
    }

private:
    const VolumeF32& in_;
    std::int64_t low_ = 0;
    bool copies_planes_ = false;
    std::vector<std::uint64_t> offsets_;
    const std::uint64_t* i0_;
    const std::uint64_t* i1_;
};

// The rows one task reads: in place, or from its copies of the two planes it read last (an output row reads
// two planes).
class TaskRows {
public:
    explicit TaskRows(const InputRows& rows)
        : rows_(rows), planes_(rows.copies_planes() ? new float[2 * rows.plane_floats()] : nullptr) {}

    // Makes the rows of plane z readable; AllocationFailed when the plane cannot be copied.
    Status hold(std::uint64_t z) {
        if (!planes_) return {};
        for (std::size_t s = 0; s < 2; ++s) {
            if (held_[s] == z) {
                older_ = 1 - s;
                return {};
            }
        }
        const std::size_t slot = older_;
        QUARN_TRY_STATUS(rows_.copy_plane(z, copy(slot)));
        held_[slot] = z;
        older_ = 1 - slot;
        return {};
    }
    // Row (y, z) of a plane made readable by hold(z) (and not displaced by two later ones).
    const float* row(std::uint64_t y, std::uint64_t z) const {
        if (!planes_) return rows_.row(y, z);
        return rows_.row_of_copy(copy(held_[0] == z ? 0 : 1), y);
    }
    const std::uint64_t* i0() const { return rows_.i0(); }
    const std::uint64_t* i1() const { return rows_.i1(); }

private:
    float* copy(std::size_t slot) const { return planes_.get() + slot * rows_.plane_floats(); }

    const InputRows& rows_;
    std::unique_ptr<float[]> planes_;  // written before they are read: no zeroing
    std::uint64_t held_[2] = {kNoPlane, kNoPlane};
    std::size_t older_ = 0;
};

// An input whose fastest axis is axis 2 (row-major, or turned a quarter turn in the plane of axes 0 and 2) holds
// a plane as one voxel per cache line; only across all planes are its runs long. It is copied whole, column-major,
// by the tiled layout copy, before a pass reads it.
bool copied_whole(const VolumeF32& in) {
    return in.shape[0] > 1 && magnitude(in.strides[0]) != 1 && magnitude(in.strides[2]) < magnitude(in.strides[0]) &&
           magnitude(in.strides[2]) < magnitude(in.strides[1]);
}

Result<NdArray<float>> column_major_copy(const VolumeF32& in) {
    QUARN_TRY(NdArray<float> copy, NdArray<float>::uninit_column_major(Shape(in.shape.begin(), in.shape.end())));
    QUARN_TRY_STATUS(copy_across_layouts({copy.shape(), reinterpret_cast<const std::uint8_t*>(in.first), in.strides,
                                          sizeof(float), reinterpret_cast<std::uint8_t*>(copy.block_data()),
                                          copy.strides(), sizeof(float)}));
    return copy;
}

// Two input planes interpolated along axis 0 (m1 rows of n0 values each), kept across the output
// slices of one task: consecutive output slices mostly read the same two input planes.
class InterpolatedPlanes {
public:
    InterpolatedPlanes(const InputRows& rows, std::uint64_t m1, std::size_t n0, const AxisInterpolationTable& axis0,
                       const std::vector<std::uint8_t>& rows_used, const ResampleKernels& kernels)
        : rows_(rows), m1_(m1), n0_(n0), axis0_(axis0), rows_used_(rows_used), kernels_(kernels),
          values_(new float[2 * static_cast<std::size_t>(m1_) * n0]) {}

    // The interpolated plane z, computing it into the slot that does not hold `keep`.
    Result<const float*> plane(std::uint64_t z, std::uint64_t keep) {
        for (std::size_t s = 0; s < 2; ++s)
            if (held_[s] == z) return static_cast<const float*>(slot(s));
        const std::size_t s = held_[0] == keep ? 1 : 0;
        float* dst = slot(s);
        QUARN_TRY_STATUS(rows_.hold(z));
        for (std::uint64_t y = 0; y < m1_; ++y) {
            if (!rows_used_[y]) continue;
            kernels_.interpolate_row(rows_.row(y, z), rows_.i0(), rows_.i1(), axis0_.w1.data(), axis0_.w0.data(), n0_,
                                     dst + y * n0_);
        }
        held_[s] = z;
        return static_cast<const float*>(dst);
    }

private:
    float* slot(std::size_t s) { return values_.get() + s * static_cast<std::size_t>(m1_) * n0_; }

    TaskRows rows_;
    std::uint64_t m1_;
    std::size_t n0_;
    const AxisInterpolationTable& axis0_;
    const std::vector<std::uint8_t>& rows_used_;
    const ResampleKernels& kernels_;
    std::unique_ptr<float[]> values_;  // rows are written before they are read: no zeroing
    std::uint64_t held_[2] = {kNoPlane, kNoPlane};
};

// Every voxel of the input lies inside its block: the lowest and highest positions the strides reach, in
// 128-bit arithmetic so that no stride can wrap into range.
Status check_volume(const VolumeF32& in) {
    __int128 low = in.first - in.block.data(), high = low;
    for (std::size_t a = 0; a < 3; ++a) {
        if (in.shape[a] == 0) return {};
        const __int128 reach = static_cast<__int128>(in.strides[a]) * static_cast<__int128>(in.shape[a] - 1);
        (reach < 0 ? low : high) += reach;
    }
    if (low < 0 || high >= static_cast<__int128>(in.block.size()))
        return Error::invalid_dimensions(format("resampling input of shape {} reaches outside its block of {} values",
                                                format_list(std::span<const std::uint64_t>(in.shape)), in.block.size()));
    return {};
}

// The output block holds exactly one value per voxel of `out_shape`.
Status check_output(std::span<float> out, const Extent3& out_shape) {
    std::uint64_t count = 1;
    bool wrapped = false;
    for (std::size_t a = 0; a < 3; ++a) wrapped |= __builtin_mul_overflow(count, out_shape[a], &count);
    if (wrapped || count != out.size())
        return Error::invalid_dimensions(format("resampling output block of {} values does not match shape {}",
                                                out.size(), format_list(std::span<const std::uint64_t>(out_shape))));
    return {};
}

}  // namespace

const ResampleKernels& resample_kernels() { return resample_family().in_force(); }

std::span<const KernelVariant<ResampleKernels>> resample_kernel_variants() { return resample_family().variants(); }

VolumeF32 VolumeF32::column_major(std::span<const float> block, const Extent3& shape) {
    const auto m0 = static_cast<std::int64_t>(shape[0]), m1 = static_cast<std::int64_t>(shape[1]);
    return VolumeF32{block, block.data(), {1, m0, m0 * m1}, shape};
}

Status simd_trilinear_interpolate_f32(std::span<float> out, std::span<const float> in, const Extent3& in_shape,
                                      const Extent3& out_shape, const AxisInterpolationTable& axis0,
                                      const AxisInterpolationTable& axis1, const AxisInterpolationTable& axis2,
                                      const ResampleKernels& kernels) {
    QUARN_TRY_STATUS(check_blocks(out, in, in_shape, out_shape));
    return simd_trilinear_interpolate_f32(out, VolumeF32::column_major(in, in_shape), out_shape, axis0, axis1, axis2,
                                          kernels);
}

Status simd_trilinear_interpolate_f32(std::span<float> out, const VolumeF32& in, const Extent3& out_shape,
                                      const AxisInterpolationTable& axis0, const AxisInterpolationTable& axis1,
                                      const AxisInterpolationTable& axis2, const ResampleKernels& kernels) {
    const Extent3& in_shape = in.shape;
    QUARN_TRY_STATUS(check_output(out, out_shape));
    QUARN_TRY_STATUS(check_table(axis0, out_shape[0], in_shape[0], 0));
    QUARN_TRY_STATUS(check_table(axis1, out_shape[1], in_shape[1], 1));
    QUARN_TRY_STATUS(check_table(axis2, out_shape[2], in_shape[2], 2));
    if (out.empty()) return {};
    QUARN_TRY_STATUS(check_volume(in));
    if (copied_whole(in)) {
        QUARN_TRY(const NdArray<float> copy, column_major_copy(in));
        return simd_trilinear_interpolate_f32(out, VolumeF32::column_major({copy.block_data(), copy.block_len()}, in_shape),
                                              out_shape, axis0, axis1, axis2, kernels);
    }

    const std::size_t n0 = static_cast<std::size_t>(out_shape[0]);
    const std::size_t n1 = static_cast<std::size_t>(out_shape[1]);
    const std::uint64_t m1 = in_shape[1];
    const InputRows input(in, axis0.i0.data(), axis0.i1.data(), n0);
    // Only the input rows some output row reads are interpolated.
    std::vector<std::uint8_t> rows_used(static_cast<std::size_t>(m1), 0);
    for (std::size_t y = 0; y < n1; ++y) rows_used[axis1.i0[y]] = rows_used[axis1.i1[y]] = 1;
    const bool cache_planes = m1 <= kPlaneCacheFloats / n0;

    // The four row weights are formed once per output row.
    const auto blend = [&](const float* r00, const float* r10, const float* r01, const float* r11, std::size_t y,
                           std::size_t z) {
        const float wy0 = axis1.w0[y], wy1 = axis1.w1[y], wz0 = axis2.w0[z], wz1 = axis2.w1[z];
        kernels.blend_rows(r00, r10, r01, r11, wz0 * wy0, wz0 * wy1, wy0 * wz1, wy1 * wz1, n0,
                           out.data() + n0 * (y + n1 * z));
    };

    return parallel_for(static_cast<std::size_t>(out_shape[2]), slices_per_task(out_shape[2]),
                        [&](std::size_t z_begin, std::size_t z_end) -> Status {
        if (cache_planes) {
            InterpolatedPlanes planes(input, m1, n0, axis0, rows_used, kernels);
            for (std::size_t z = z_begin; z < z_end; ++z) {
                const std::uint64_t z0 = axis2.i0[z], z1 = axis2.i1[z];
                QUARN_TRY(const float* plane0, planes.plane(z0, z1));
                QUARN_TRY(const float* plane1, planes.plane(z1, z0));
                for (std::size_t y = 0; y < n1; ++y) {
                    const std::size_t y0 = axis1.i0[y] * n0, y1 = axis1.i1[y] * n0;
                    blend(plane0 + y0, plane0 + y1, plane1 + y0, plane1 + y1, y, z);
                }
            }
            return {};
        }
        // Planes too large to keep: interpolate the four rows each output row reads.
        TaskRows task_rows(input);
        std::vector<float> rows(4 * n0);
        for (std::size_t z = z_begin; z < z_end; ++z) {
            const std::uint64_t zs[2] = {axis2.i0[z], axis2.i1[z]};
            for (std::size_t y = 0; y < n1; ++y) {
                const std::uint64_t ys[2] = {axis1.i0[y], axis1.i1[y]};
                QUARN_TRY_STATUS(task_rows.hold(zs[0]));
                QUARN_TRY_STATUS(task_rows.hold(zs[1]));
                for (std::size_t k = 0; k < 4; ++k) {
                    kernels.interpolate_row(task_rows.row(ys[k & 1], zs[k >> 1]), task_rows.i0(), task_rows.i1(),
                                            axis0.w1.data(), axis0.w0.data(), n0, rows.data() + k * n0);
                }
                // Rows (y0, z0), (y1, z0), (y0, z1), (y1, z1) in that order.
                const float* r = rows.data();
                blend(r, r + n0, r + 2 * n0, r + 3 * n0, y, z);
            }
        }
        return {};
    });
}

Status resample_nearest_gather_chunks(std::span<float> out, std::span<const float> in, const Extent3& in_shape,
                                      const Extent3& out_shape, const std::vector<std::uint64_t>& index0,
                                      const std::vector<std::uint64_t>& index1,
                                      const std::vector<std::uint64_t>& index2) {
    QUARN_TRY_STATUS(check_blocks(out, in, in_shape, out_shape));
    return resample_nearest_gather_chunks(out, VolumeF32::column_major(in, in_shape), out_shape, index0, index1, index2);
}

Status resample_nearest_gather_chunks(std::span<float> out, const VolumeF32& in, const Extent3& out_shape,
                                      const std::vector<std::uint64_t>& index0,
                                      const std::vector<std::uint64_t>& index1,
                                      const std::vector<std::uint64_t>& index2) {
    const Extent3& in_shape = in.shape;
    QUARN_TRY_STATUS(check_output(out, out_shape));
    QUARN_TRY_STATUS(check_indices(index0, out_shape[0], in_shape[0], 0));
    QUARN_TRY_STATUS(check_indices(index1, out_shape[1], in_shape[1], 1));
    QUARN_TRY_STATUS(check_indices(index2, out_shape[2], in_shape[2], 2));
    if (out.empty()) return {};
    QUARN_TRY_STATUS(check_volume(in));
    if (copied_whole(in)) {
        QUARN_TRY(const NdArray<float> copy, column_major_copy(in));
        return resample_nearest_gather_chunks(out, VolumeF32::column_major({copy.block_data(), copy.block_len()}, in_shape),
                                              out_shape, index0, index1, index2);
    }

    const std::size_t n0 = static_cast<std::size_t>(out_shape[0]);
    const std::size_t n1 = static_cast<std::size_t>(out_shape[1]);
    const InputRows input(in, index0.data(), index0.data(), n0);
    bool x_identity = n0 == in_shape[0] && (in.strides[0] == 1 || input.copies_planes());
    for (std::size_t x = 0; x < n0 && x_identity; ++x) x_identity = index0[x] == x;
    const std::size_t row_bytes = n0 * sizeof(float);

    return parallel_for(static_cast<std::size_t>(out_shape[2]), slices_per_task(out_shape[2]),
                        [&](std::size_t z_begin, std::size_t z_end) -> Status {
        TaskRows rows(input);
        for (std::size_t z = z_begin; z < z_end; ++z) {
            float* slice = out.data() + n0 * n1 * z;
            // An output slice or row that reads the same input as the one before is a copy of it.
            if (z > z_begin && index2[z] == index2[z - 1]) {
                std::memcpy(slice, slice - n0 * n1, n1 * row_bytes);
                continue;
            }
            for (std::size_t y = 0; y < n1; ++y) {
                float* dst = slice + n0 * y;
                if (y > 0 && index1[y] == index1[y - 1]) {
                    std::memcpy(dst, dst - n0, row_bytes);
                    continue;
                }
                QUARN_TRY_STATUS(rows.hold(index2[z]));
                const float* src = rows.row(index1[y], index2[z]);
                if (x_identity) {
                    std::memcpy(dst, src, row_bytes);
                } else {
                    // Copied as bytes so NaN payloads, signalling ones included, pass unchanged.
                    const std::uint64_t* at = rows.i0();
                    for (std::size_t x = 0; x < n0; ++x) std::memcpy(dst + x, src + at[x], sizeof(float));
                }
            }
        }
        return {};
    });
}

}  // namespace quarn
