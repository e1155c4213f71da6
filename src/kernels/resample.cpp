// resample.cpp - choice of the resampling row loops and the pooled trilinear and nearest-neighbour passes.
#include "kernels/resample.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "error/format.hpp"
#include "kernels/layout.hpp"
#include "platform/threads/parallel.hpp"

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
// interpolated for each output row instead. 1 Mi floats keeps two planes per task at 8 MiB (12 MiB with the
// blended runs a plane is made from, when it is).
constexpr std::size_t kPlaneCacheFloats = std::size_t{1} << 20;

// Output slices per pool task: a few tasks per worker so uneven slices balance, while a task's
// run of slices shares the interpolated input planes it caches.
std::size_t slices_per_task(std::uint64_t slices) {
    const std::uint64_t tasks = std::uint64_t{4} * thread_cpu_count();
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

// Software prefetching where the hardware prefetchers cannot follow: runs read one after another from places far
// apart, and output rows written a slice apart. Measured on 256x256x176 volumes (the hardware's prefetching alone
// left the reads and writes waiting on memory): a run is asked for while the one two before it is read, an output
// row while the one four before it is written.
constexpr std::size_t kRunsAhead = 2;
constexpr std::size_t kRowsAhead = 4;

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Asks for every cache line of `count` floats from `first`: to be read soon (into every cache level), or to be
// written later (into the outer levels only, leaving the innermost to the work in between). Always inlined, and
// never wrapped in a function of their own: a prefetch has no effect the compiler can see, so a call to a function
// made only of prefetches may be dropped as a call to one without effects.
template <int kWrite>
[[gnu::always_inline]] inline void prefetch_floats(const float* first, std::size_t count) {
    constexpr std::size_t kLine = 64 / sizeof(float);
    constexpr int kLocality = kWrite ? 1 : 3;
    if (count == 0) return;
    for (std::size_t i = 0; i < count; i += kLine) __builtin_prefetch(first + i, kWrite, kLocality);
    __builtin_prefetch(first + count - 1, kWrite, kLocality);
}
[[gnu::always_inline]] inline void prefetch_to_read(const float* first, std::size_t count) {
    prefetch_floats<0>(first, count);
}
[[gnu::always_inline]] inline void prefetch_to_write(const float* first, std::size_t count) {
    prefetch_floats<1>(first, count);
}

// One output row of a nearest-neighbour pass: dst[i] = src[at[i]] for i < n (src[i] when `identity`), or, when
// `reversed`, dst[n - 1 - i] = src[at[i]]; copied as bytes so NaN payloads, signalling ones included, pass unchanged.
void gather_row(float* dst, const float* src, const std::uint64_t* at, std::size_t n, bool identity, bool reversed) {
    if (identity) {
        if (reversed) {
            layout_kernels().reverse[2](src, n, dst);
        } else {
            std::memcpy(dst, src, n * sizeof(float));
        }
        return;
    }
    if (reversed) {
        for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + (n - 1 - i), src + at[i], sizeof(float));
    } else {
        for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i, src + at[i], sizeof(float));
    }
}

// Where the rows of an input lie (runs along axis 0) and the planes the passes walk. A pass walks the planes of
// constant index along its plane axis, reading in each the rows along its row axis (the other of axes 1 and 2).
// Axis 2 is the plane axis unless it is the input's fastest (row-major, or a quarter turn in the plane of axes 0
// and 2), when a plane of constant axis-2 index holds one voxel per cache line: axis 1 takes its place, and a plane
// of constant axis-1 index holds runs along axis 2. Which axis is walked changes only the order in which output
// rows are made, never how one is computed.
// When axis 0 steps by 1 either way (column-major, axes reversed by a flip) the rows are read in place: row (r, p)
// starts at its lowest voxel and the axis-0 lookups are offsets from there. Every plane is read as one forward
// stream, as a column-major input is: a reversed axis 0 is read through lookups and weights in mirrored order, so
// that each row is read from its lowest voxel up, each value stored in its output place as it is made (the row
// kernel's reversed form, the same arithmetic); a reversed row axis is walked from its last row to its first. A
// stream whose rows each run forwards while the rows follow each other backwards, or that runs backwards throughout,
// is one the processor's prefetchers follow badly or not at all.
// Otherwise the rows along axis 0 come from the planes' runs when their row axis steps by 1 either way
// (`runs_across`): read whole, one after another, and turned over by the layout copy's tile kernel. A plane without
// runs is copied column-major by the tiled layout copy and its rows read from the copy.
class InputRows {
public:
    // The axis-0 lookups i0, i1 and, for the trilinear pass, their weights w1, w0 (null for the nearest one), one of
    // each per output index of axis 0 (n0).
    InputRows(const VolumeF32& in, const std::uint64_t* i0, const std::uint64_t* i1, const float* w1, const float* w0,
              std::size_t n0)
        : in_(in), i0_(i0), i1_(i1), w1_(w1), w0_(w0) {
        const std::int64_t s0 = magnitude(in.strides[0]), s1 = magnitude(in.strides[1]), s2 = magnitude(in.strides[2]);
        if (in.shape[0] > 1 && s0 != 1) {
            copies_planes_ = true;
            if (s2 < s0 && s2 < s1) plane_axis_ = 1;
            runs_across_ = magnitude(in.strides[row_axis()]) == 1;
            return;
        }
        rows_backwards_ = in.strides[row_axis()] < 0;
        if (in.shape[0] < 2 || in.strides[0] != -1) return;
        // Output index n0 - 1 - k reads row offsets -i0 and -i1 from the voxel of index 0, the row's highest.
        mirrored_ = true;
        low_ = -static_cast<std::int64_t>(in.shape[0] - 1);
        offsets_.resize(2 * n0);
        for (std::size_t k = 0; k < n0; ++k) {
            offsets_[k] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(i0[n0 - 1 - k]) - low_);
            offsets_[n0 + k] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(i1[n0 - 1 - k]) - low_);
        }
        i0_ = offsets_.data();
        i1_ = offsets_.data() + n0;
        if (w1 != nullptr) {
            weights_.assign(std::make_reverse_iterator(w1 + n0), std::make_reverse_iterator(w1));
            weights_.insert(weights_.end(), std::make_reverse_iterator(w0 + n0), std::make_reverse_iterator(w0));
            w1_ = weights_.data();
            w0_ = weights_.data() + n0;
        }
    }

    // The axis whose planes the passes walk (1 or 2), and the one along which a plane's rows follow each other.
    std::size_t plane_axis() const { return plane_axis_; }
    std::size_t row_axis() const { return 3 - plane_axis_; }
    // Axis 0 does not step by 1: rows along it are read from copies of their planes, or the planes along their runs.
    bool copies_planes() const { return copies_planes_; }
    // Rows read in place are walked from the last to the first (their axis runs backwards in memory).
    bool rows_backwards() const { return rows_backwards_; }
    // The k-th of `count` rows walked in that order.
    std::uint64_t row_in_walk(std::uint64_t k, std::uint64_t count) const {
        return rows_backwards_ ? count - 1 - k : k;
    }
    bool runs_across() const { return runs_across_; }
    std::size_t plane_floats() const { return static_cast<std::size_t>(in_.shape[0] * in_.shape[row_axis()]); }
    const std::uint64_t* i0() const { return i0_; }
    const std::uint64_t* i1() const { return i1_; }

    // One output row of the trilinear pass from `row` (read by row(), or a copied plane's row when rows are
    // copied), each value put in its place as it is made.
    void interpolate(const ResampleKernels& kernels, const float* row, std::size_t n0, float* out) const {
        (mirrored_ ? kernels.interpolate_row_reversed : kernels.interpolate_row)(row, i0_, i1_, w1_, w0_, n0, out);
    }
    // One output row of the nearest-neighbour pass from `row` alike (`identity`: the lookups are 0 .. n0 - 1),
    // each value put in its place as it is read.
    void gather(const float* row, std::size_t n0, bool identity, float* out) const {
        gather_row(out, row, i0_, n0, identity, mirrored_);
    }

    // Row r of plane p in place.
    const float* row(std::uint64_t r, std::uint64_t p) const {
        return in_.first + (low_ + static_cast<std::int64_t>(r) * in_.strides[row_axis()] +
                            static_cast<std::int64_t>(p) * in_.strides[plane_axis_]);
    }
    // Row r of a plane copied by copy_plane.
    const float* row_of_copy(const float* plane, std::uint64_t r) const { return plane + r * in_.shape[0]; }
    // Plane p, column-major, into `plane`.
    Status copy_plane(std::uint64_t p, float* plane) const {
        const std::uint64_t shape[2] = {in_.shape[0], in_.shape[row_axis()]};
        const std::int64_t src_strides[2] = {in_.strides[0], in_.strides[row_axis()]};
        const std::int64_t dst_strides[2] = {1, static_cast<std::int64_t>(in_.shape[0])};
        const float* src = in_.first + static_cast<std::int64_t>(p) * in_.strides[plane_axis_];
        return copy_across_layouts({shape, reinterpret_cast<const std::uint8_t*>(src), src_strides, sizeof(float),
                                    reinterpret_cast<std::uint8_t*>(plane), dst_strides, sizeof(float)});
    }

    // When runs_across(): the run of plane p at axis-0 index x, `run_length()` floats from its lowest voxel on,
    // in the order of the row axis or, when run_reversed(), the reverse.
    std::size_t run_length() const { return static_cast<std::size_t>(in_.shape[row_axis()]); }
    std::size_t run_count() const { return static_cast<std::size_t>(in_.shape[0]); }
    bool run_reversed() const { return in_.strides[row_axis()] < 0; }
    const float* run(std::uint64_t x, std::uint64_t p) const {
        const std::int64_t low = run_reversed() ? -static_cast<std::int64_t>(run_length() - 1) : 0;
        return in_.first + (static_cast<std::int64_t>(x) * in_.strides[0] +
                            static_cast<std::int64_t>(p) * in_.strides[plane_axis_] + low);
    }

private:
    const VolumeF32& in_;
    std::int64_t low_ = 0;
    std::size_t plane_axis_ = 2;
    bool copies_planes_ = false;
    bool runs_across_ = false;
    bool rows_backwards_ = false;
    bool mirrored_ = false;
    std::vector<std::uint64_t> offsets_;
    std::vector<float> weights_;  // w1 then w0, mirrored
    const std::uint64_t* i0_;
    const std::uint64_t* i1_;
    const float* w1_;
    const float* w0_;
};

// The step between runs of m floats lying side by side in a buffer: whole cache lines, an odd number of them. The
// tile kernel turns a block of a few floats of every run over before the next floats of the same lines, so the
// lines of all runs must stay in the cache meanwhile; a step of an even number of lines (a power of two, as runs of
// 256 floats have) would crowd them into a few of its sets.
std::size_t run_step(std::size_t m) {
    constexpr std::size_t kLine = 64 / sizeof(float);
    const std::size_t lines = (m + kLine - 1) / kLine;
    return (lines | 1) * kLine;
}

// n0 runs of m floats each, `step` floats apart at `runs` (each reversed when `reversed`), laid out as the rows
// along axis 0 of a plane at `plane`: m rows of n0 floats, `row_step` floats apart. One call of the layout copy's
// tile kernel: the runs of a plane lie side by side in a buffer that stays in the caches.
void lay_out_runs(const float* runs, std::size_t n0, std::size_t m, std::size_t step, bool reversed, float* plane,
                  std::size_t row_step) {
    const auto rows_apart = static_cast<std::ptrdiff_t>(row_step);
    float* first_row = reversed ? plane + (m - 1) * row_step : plane;
    layout_kernels().transpose[2](runs, static_cast<std::ptrdiff_t>(step), first_row,
                                  reversed ? -rows_apart : rows_apart, n0, m);
}

// The rows one task reads: in place, or, when `copies`, from its copies of the two planes it read last (an output
// row reads two planes).
class TaskRows {
public:
    TaskRows(const InputRows& rows, bool copies)
        : rows_(rows), planes_(copies ? new float[2 * rows.plane_floats()] : nullptr),
          runs_(copies && rows.runs_across() ? new float[rows.run_count() * run_step(rows.run_length())] : nullptr) {}

    // Makes the rows of plane p readable (copied from its runs, or by the layout copy, whose pool can fail).
    Status hold(std::uint64_t p) {
        if (!planes_) return {};
        for (std::size_t s = 0; s < 2; ++s) {
            if (held_[s] == p) {
                older_ = 1 - s;
                return {};
            }
        }
        const std::size_t slot = older_;
        if (runs_) {
            // The runs side by side first (whole cache lines, each asked for two runs ahead), then turned over.
            const std::size_t n = rows_.run_count(), m = rows_.run_length(), step = run_step(m);
            for (std::size_t x = 0; x < n; ++x) {
                if (x + kRunsAhead < n) prefetch_to_read(rows_.run(x + kRunsAhead, p), m);
                std::memcpy(runs_.get() + x * step, rows_.run(x, p), m * sizeof(float));
            }
            lay_out_runs(runs_.get(), n, m, step, rows_.run_reversed(), copy(slot), n);
        } else {
            QUARN_TRY_STATUS(rows_.copy_plane(p, copy(slot)));
        }
        held_[slot] = p;
        older_ = 1 - slot;
        return {};
    }
    // Row r of a plane made readable by hold(p) (and not displaced by two later ones).
    const float* row(std::uint64_t r, std::uint64_t p) const {
        if (!planes_) return rows_.row(r, p);
        return rows_.row_of_copy(copy(held_[0] == p ? 0 : 1), r);
    }

private:
    float* copy(std::size_t slot) const { return planes_.get() + slot * rows_.plane_floats(); }

    const InputRows& rows_;
    std::unique_ptr<float[]> planes_;  // written before they are read: no zeroing
    std::unique_ptr<float[]> runs_;    // a plane's runs on their way to a copy, when the input has runs
    std::uint64_t held_[2] = {kNoPlane, kNoPlane};
    std::size_t older_ = 0;
};

// Two input planes interpolated along axis 0 (`row_count` rows of n0 values each), kept across the output planes
// of one task: consecutive output planes mostly read the same two input planes.
class InterpolatedPlanes {
public:
    InterpolatedPlanes(const InputRows& input, std::uint64_t row_count, std::size_t n0,
                       const AxisInterpolationTable& axis0, const std::vector<std::uint8_t>& rows_used,
                       const ResampleKernels& kernels)
        : input_(input), rows_(input, input.copies_planes() && !input.runs_across()), row_count_(row_count), n0_(n0),
          axis0_(axis0), rows_used_(rows_used), kernels_(kernels),
          values_(new float[2 * static_cast<std::size_t>(row_count_) * n0]) {
        if (input.runs_across()) {
            negative_zeros_.assign(static_cast<std::size_t>(row_count), -0.0f);
            runs_.resize(run_step(static_cast<std::size_t>(row_count)) * n0);
        }
    }

    // The interpolated plane p, computing it into the slot that does not hold `keep`.
    Result<const float*> plane(std::uint64_t p, std::uint64_t keep) {
        for (std::size_t s = 0; s < 2; ++s)
            if (held_[s] == p) return static_cast<const float*>(slot(s));
        const std::size_t s = held_[0] == keep ? 1 : 0;
        float* dst = slot(s);
        if (input_.runs_across()) {
            interpolate_across(p, dst);
        } else {
            QUARN_TRY_STATUS(rows_.hold(p));
            for (std::uint64_t k = 0; k < row_count_; ++k) {
                const std::uint64_t r = input_.row_in_walk(k, row_count_);
                if (!rows_used_[r]) continue;
                input_.interpolate(kernels_, rows_.row(r, p), n0_, dst + r * n0_);
            }
        }
        held_[s] = p;
        return static_cast<const float*>(dst);
    }

private:
    float* slot(std::size_t s) { return values_.get() + s * static_cast<std::size_t>(row_count_) * n0_; }

    // Plane p from its runs: each output index x of axis 0 blends the two runs it reads, whole, then the layout
    // copy's tile kernel turns the n0 blended runs into the plane's rows. The blend kernel gives
    // ((run(i1) * w1 + run(i0) * w0) + z * 0) + z * 0 with z = -0: each added term is -0, which leaves every sum as
    // it is (a zero's sign and a NaN included), so each value has the bits interpolate_row gives it.
    void interpolate_across(std::uint64_t p, float* dst) {
        const std::size_t m = static_cast<std::size_t>(row_count_), step = run_step(m);
        const float* zeros = negative_zeros_.data();
        for (std::size_t x = 0; x < n0_; ++x) {
            if (x + kRunsAhead < n0_) {
                prefetch_to_read(input_.run(axis0_.i0[x + kRunsAhead], p), m);
                prefetch_to_read(input_.run(axis0_.i1[x + kRunsAhead], p), m);
            }
            kernels_.blend_rows(input_.run(axis0_.i1[x], p), input_.run(axis0_.i0[x], p), zeros, zeros, axis0_.w1[x],
                                axis0_.w0[x], 0.0f, 0.0f, m, runs_.data() + x * step);
        }
        lay_out_runs(runs_.data(), n0_, m, step, input_.run_reversed(), dst, n0_);
    }

    const InputRows& input_;
    TaskRows rows_;
    std::uint64_t row_count_;
    std::size_t n0_;
    const AxisInterpolationTable& axis0_;
    const std::vector<std::uint8_t>& rows_used_;
    const ResampleKernels& kernels_;
    std::unique_ptr<float[]> values_;  // rows are written before they are read: no zeroing
    std::uint64_t held_[2] = {kNoPlane, kNoPlane};
    std::vector<float> negative_zeros_, runs_;  // for planes made from their runs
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

    const std::size_t n0 = static_cast<std::size_t>(out_shape[0]);
    const std::size_t n1 = static_cast<std::size_t>(out_shape[1]);
    const InputRows input(in, axis0.i0.data(), axis0.i1.data(), axis0.w1.data(), axis0.w0.data(), n0);
    const std::size_t plane_axis = input.plane_axis(), row_axis = input.row_axis();
    const AxisInterpolationTable& planes_at = plane_axis == 2 ? axis2 : axis1;
    const AxisInterpolationTable& rows_at = plane_axis == 2 ? axis1 : axis2;
    const std::uint64_t row_count = in_shape[row_axis];
    const std::size_t out_rows = static_cast<std::size_t>(out_shape[row_axis]);
    // Only the input rows some output row reads are interpolated.
    std::vector<std::uint8_t> rows_used(static_cast<std::size_t>(row_count), 0);
    for (std::size_t r = 0; r < out_rows; ++r) rows_used[rows_at.i0[r]] = rows_used[rows_at.i1[r]] = 1;
    const bool cache_planes = row_count <= kPlaneCacheFloats / n0;

    // Output row (y, z): the four row weights are formed once per row, whichever axis the pass walks.
    const auto blend = [&](const float* r00, const float* r10, const float* r01, const float* r11, std::size_t y,
                           std::size_t z) {
        const float wy0 = axis1.w0[y], wy1 = axis1.w1[y], wz0 = axis2.w0[z], wz1 = axis2.w1[z];
        kernels.blend_rows(r00, r10, r01, r11, wz0 * wy0, wz0 * wy1, wy0 * wz1, wy1 * wz1, n0,
                           out.data() + n0 * (y + n1 * z));
    };
    // Walking planes of constant y, consecutive output rows lie a slice apart: each is asked for ahead.
    const bool scattered = plane_axis == 1;

    return parallel_for(static_cast<std::size_t>(out_shape[plane_axis]), slices_per_task(out_shape[plane_axis]),
                        [&](std::size_t p_begin, std::size_t p_end) -> Status {
        if (cache_planes) {
            InterpolatedPlanes planes(input, row_count, n0, axis0, rows_used, kernels);
            for (std::size_t p = p_begin; p < p_end; ++p) {
                const std::uint64_t p0 = planes_at.i0[p], p1 = planes_at.i1[p];
                QUARN_TRY(const float* plane0, planes.plane(p0, p1));
                QUARN_TRY(const float* plane1, planes.plane(p1, p0));
                for (std::size_t r = 0; r < kRowsAhead && r < out_rows && scattered; ++r)
                    prefetch_to_write(out.data() + n0 * (p + n1 * r), n0);
                for (std::size_t r = 0; r < out_rows; ++r) {
                    if (scattered && r + kRowsAhead < out_rows)
                        prefetch_to_write(out.data() + n0 * (p + n1 * (r + kRowsAhead)), n0);
                    const std::size_t r0 = rows_at.i0[r] * n0, r1 = rows_at.i1[r] * n0;
                    // Rows (y0, z0), (y1, z0), (y0, z1), (y1, z1), from planes of constant z or of constant y.
                    if (plane_axis == 2) {
                        blend(plane0 + r0, plane0 + r1, plane1 + r0, plane1 + r1, r, p);
                    } else {
                        blend(plane0 + r0, plane1 + r0, plane0 + r1, plane1 + r1, p, r);
                    }
                }
            }
            return {};
        }
        // Planes too large to keep: interpolate the four rows each output row reads.
        TaskRows task_rows(input, input.copies_planes());
        std::vector<float> rows(4 * n0);
        for (std::size_t p = p_begin; p < p_end; ++p) {
            const std::uint64_t ps[2] = {planes_at.i0[p], planes_at.i1[p]};
            for (std::size_t r = 0; r < out_rows; ++r) {
                const std::uint64_t rs[2] = {rows_at.i0[r], rows_at.i1[r]};
                QUARN_TRY_STATUS(task_rows.hold(ps[0]));
                QUARN_TRY_STATUS(task_rows.hold(ps[1]));
                // Rows (y0, z0), (y1, z0), (y0, z1), (y1, z1) in that order: k & 1 picks y, k >> 1 picks z.
                for (std::size_t k = 0; k < 4; ++k) {
                    const float* row = plane_axis == 2 ? task_rows.row(rs[k & 1], ps[k >> 1])
                                                       : task_rows.row(rs[k >> 1], ps[k & 1]);
                    input.interpolate(kernels, row, n0, rows.data() + k * n0);
                }
                const float* v = rows.data();
                if (plane_axis == 2) {
                    blend(v, v + n0, v + 2 * n0, v + 3 * n0, r, p);
                } else {
                    blend(v, v + n0, v + 2 * n0, v + 3 * n0, p, r);
                }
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

    const std::size_t n0 = static_cast<std::size_t>(out_shape[0]);
    const std::size_t n1 = static_cast<std::size_t>(out_shape[1]);
    const InputRows input(in, index0.data(), index0.data(), nullptr, nullptr, n0);
    const std::size_t plane_axis = input.plane_axis(), row_axis = input.row_axis();
    const std::vector<std::uint64_t>& planes_at = plane_axis == 2 ? index2 : index1;
    const std::vector<std::uint64_t>& rows_at = plane_axis == 2 ? index1 : index2;
    const std::size_t out_rows = static_cast<std::size_t>(out_shape[row_axis]);
    // Where consecutive output rows of a plane, and consecutive planes, lie apart.
    const std::size_t row_step = row_axis == 1 ? n0 : n0 * n1, plane_step = plane_axis == 1 ? n0 : n0 * n1;
    const std::size_t row_bytes = n0 * sizeof(float);
    // A plane read along its runs is gathered run by run, one per output index of axis 0, into rows along the row
    // axis that the layout copy's tile kernel lays out in the output; that turns the output plane over rather than
    // the input one, so it is done when the output plane is the smaller. Otherwise rows along axis 0 are gathered.
    const bool across = input.runs_across() && n0 * out_rows < input.plane_floats();
    // Rows along axis 0 copied whole: the lookups (mirrored ones included) are 0 .. n0 - 1.
    bool identity = n0 == in_shape[0];
    for (std::size_t x = 0; x < n0 && identity; ++x) identity = input.i0()[x] == x;
    std::vector<std::uint64_t> run_at;
    if (across) {
        // Offsets along a run from its lowest voxel, in output order.
        run_at.resize(out_rows);
        identity = out_rows == input.run_length() && !input.run_reversed();
        for (std::size_t r = 0; r < out_rows; ++r) {
            run_at[r] = input.run_reversed() ? input.run_length() - 1 - rows_at[r] : rows_at[r];
            identity = identity && rows_at[r] == r;
        }
    }

    return parallel_for(static_cast<std::size_t>(out_shape[plane_axis]), slices_per_task(out_shape[plane_axis]),
                        [&](std::size_t p_begin, std::size_t p_end) -> Status {
        TaskRows rows(input, input.copies_planes() && !across);
        const std::size_t step = run_step(out_rows);
        std::vector<float> runs(across ? n0 * step : 0);
        for (std::size_t p = p_begin; p < p_end; ++p) {
            float* plane = out.data() + plane_step * p;
            // An output plane or row that reads the same input as the one before is a copy of it.
            if (p > p_begin && planes_at[p] == planes_at[p - 1]) {
                if (row_step == n0) {
                    std::memcpy(plane, plane - plane_step, out_rows * row_bytes);
                } else {
                    for (std::size_t r = 0; r < out_rows; ++r)
                        std::memcpy(plane + row_step * r, plane - plane_step + row_step * r, row_bytes);
                }
                continue;
            }
            if (across) {
                // The output plane's lines are asked for while the runs are gathered, the runs two ahead.
                for (std::size_t r = 0; r < out_rows; ++r) prefetch_to_write(plane + row_step * r, n0);
                for (std::size_t x = 0; x < n0; ++x) {
                    if (x + kRunsAhead < n0)
                        prefetch_to_read(input.run(index0[x + kRunsAhead], planes_at[p]), input.run_length());
                    float* dst = runs.data() + step * x;
                    if (x > 0 && index0[x] == index0[x - 1]) {
                        std::memcpy(dst, dst - step, out_rows * sizeof(float));
                    } else {
                        gather_row(dst, input.run(index0[x], planes_at[p]), run_at.data(), out_rows, identity, false);
                    }
                }
                lay_out_runs(runs.data(), n0, out_rows, step, false, plane, row_step);
                continue;
            }
            // Walking planes of constant y, consecutive output rows lie a slice apart: each is asked for ahead.
            const bool scattered = plane_axis == 1;
            for (std::size_t r = 0; r < kRowsAhead && r < out_rows && scattered; ++r)
                prefetch_to_write(plane + row_step * r, n0);
            QUARN_TRY_STATUS(rows.hold(planes_at[p]));
            // Rows read in place follow the input's memory (the last output row first when it runs backwards: the
            // output rows are ordered as the input rows they read). An output row that reads the same input row as
            // the one made before it is a copy of that one.
            std::size_t made = 0;
            for (std::size_t k = 0; k < out_rows; ++k) {
                const auto r = static_cast<std::size_t>(input.row_in_walk(k, out_rows));
                float* dst = plane + row_step * r;
                if (scattered && r + kRowsAhead < out_rows) prefetch_to_write(dst + row_step * kRowsAhead, n0);
                const std::size_t before = made;
                made = r;
                if (k > 0 && rows_at[r] == rows_at[before]) {
                    std::memcpy(dst, plane + row_step * before, row_bytes);
                    continue;
                }
                input.gather(rows.row(rows_at[r], planes_at[p]), n0, identity, dst);
            }
        }
        return {};
    });
}

}  // namespace quarn
