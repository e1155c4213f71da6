// spatial.cpp - flips, crop or pad, and crop to a box: voxel copies in the stored element type and the moved affine.
#include "transforms/spatial.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

#include "error/format.hpp"
#include "kernels/decode.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"
#include "platform/byte_order.hpp"
#include "platform/threads/parallel.hpp"
#include "transforms/orientation.hpp"
#include "transforms/output_size.hpp"
#include "transforms/stored_voxels.hpp"

namespace quarn::transforms::spatial {

namespace {

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// A gap-free layout over `shape` whose axes run in the same memory order and direction as those of
// `like`, so a copy between the two moves whole runs (column-major when `like` has gaps).
ArrayLayout layout_like(const ArrayLayout& like, const Shape& shape) {
    const std::size_t n = shape.size();
    if (n != like.ndim() || !like.is_contiguous()) return ArrayLayout::column_major(shape);
    for (std::uint64_t len : shape)
        if (len == 0) return ArrayLayout::column_major(shape);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return magnitude(like.strides()[a]) < magnitude(like.strides()[b]);
    });
    Strides strides(n);
    std::int64_t step = 1;
    std::int64_t first = 0;
    for (std::size_t axis : order) {
        const bool reversed = like.strides()[axis] < 0;
        strides[axis] = reversed ? -step : step;
        if (reversed) first += static_cast<std::int64_t>(shape[axis] - 1) * step;
        step *= static_cast<std::int64_t>(shape[axis]);
    }
    return ArrayLayout(shape, std::move(strides), static_cast<std::size_t>(first));
}

// Where an output of `out_shape` takes its voxels from: per axis, the first input index read, the first
// output index written and the number copied; every other output voxel is zero.
struct BoxCopy {
    Shape out_shape;
    std::vector<std::uint64_t> src_start, dst_start, count;
};

// `n` elements from `first`, `step` apart; with a step of 1 or -1 they are one block of memory.
template <class T>
void zero_run(T* first, std::int64_t step, std::uint64_t n) {
    if (n == 0) return;
    if (step == 1 || step == -1) {
        // Every element type's zero (integer 0, +0.0 of each float) is all bits zero.
        std::memset(step == 1 ? first : first - static_cast<std::int64_t>(n - 1), 0, n * sizeof(T));
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) first[static_cast<std::int64_t>(i) * step] = T{};
}

// `n` stored elements from `src` (bytes, `src_step` elements apart) to `dst`, in the machine's byte order.
template <class T>
void copy_run(T* dst, std::int64_t dst_step, const std::uint8_t* src, std::int64_t src_step, std::uint64_t n,
              bool swap) {
    if (n == 0) return;
    constexpr auto size = static_cast<std::int64_t>(sizeof(T));
    swap = swap && size > 1;
    if (dst_step == src_step && (dst_step == 1 || dst_step == -1)) {
        // The run's lowest address in both is its first element walking forwards, its last walking backwards.
        const std::int64_t back = dst_step == 1 ? 0 : static_cast<std::int64_t>(n - 1);
        auto* out = reinterpret_cast<std::uint8_t*>(dst - back);
        const std::uint8_t* in = src - back * size;
        if (!swap) {
            std::memcpy(out, in, n * sizeof(T));
        } else {
            const DecodeKernels& k = decode_kernels();
            (size == 2 ? k.reverse_bytes_2 : size == 4 ? k.reverse_bytes_4 : k.reverse_bytes_8)(in, n, out);
        }
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::int64_t>(i);
        dst[at * dst_step] = std::bit_cast<T>(load_element<UnsignedOfSize<sizeof(T)>>(src + at * src_step * size, swap));
    }
}

// A row of at least this many elements is left alone when whole axes could join it, so a plain copy or a
// cut along the slowest axis still leaves rows to share out over the pool.
constexpr std::uint64_t kJoinedRowElements = std::uint64_t{1} << 16;
// Pool pieces of about 256 KiB of output: a 46 MB volume in ~180 tasks.
constexpr std::uint64_t kPieceBytes = std::uint64_t{256} << 10;

// Writes every voxel of `dst` once, by logical position: the box from `src` (of shape `in`), zeros around it. Rows
// run along the destination's fastest axis, so each row is a zeroed head, one copied run and a zeroed tail; rows
// are shared out over the pool. An axis the destination holds reversed is walked from its far end on both sides
// (the box mirrored with it), so the destination is written, and a source laid out like it read, forwards
// throughout: rows that each run forwards while they follow each other backwards defeat the processor's
// prefetchers.
template <class T>
Status fill_box(const VoxelsInPlace& src, const Shape& in, NdArray<T>& dst, BoxCopy box) {
    const Shape& out = dst.shape();
    const std::size_t n = out.size();
    for (std::uint64_t len : out)
        if (len == 0) return {};
    if (n == 0) {
        copy_run(dst.first(), 1, src.first, 1, 1, src.swap);
        return {};
    }
    constexpr auto size = static_cast<std::int64_t>(sizeof(T));
    Strides ss = src.strides;
    Strides ds = dst.strides();
    T* dst_base = dst.first();
    const std::uint8_t* src_base = src.first;
    for (std::size_t a = 0; a < n; ++a) {
        if (ds[a] >= 0) continue;
        dst_base += static_cast<std::int64_t>(out[a] - 1) * ds[a];
        ds[a] = -ds[a];
        box.dst_start[a] = out[a] - box.dst_start[a] - box.count[a];
        if (in[a] > 0) src_base += static_cast<std::int64_t>(in[a] - 1) * ss[a] * size;
        ss[a] = -ss[a];
        box.src_start[a] = in[a] - box.src_start[a] - box.count[a];
    }
    // Axes from the destination's fastest to its slowest, axes of length 1 last: the first is the row axis.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if ((out[a] == 1) != (out[b] == 1)) return out[b] == 1;
        return magnitude(ds[a]) < magnitude(ds[b]);
    });
    const std::size_t row = order[0];
    const std::int64_t dst_step = ds[row], src_step = ss[row];
    std::uint64_t head = box.dst_start[row], body = box.count[row], length = out[row];
    // Axes copied whole and laid out back to back in both arrays join the row, so a plain copy or a cut
    // along the slowest axis is a few long runs instead of many short ones.
    std::size_t merged = 1;
    while (merged < n && head == 0 && body == length && length < kJoinedRowElements) {
        const std::size_t next = order[merged];
        const auto span = static_cast<std::int64_t>(length);
        if (ds[next] != dst_step * span || ss[next] != src_step * span || box.dst_start[next] != 0 ||
            box.count[next] != out[next])
            break;
        length *= out[next];
        body = length;
        ++merged;
    }

    T* const dst_first = dst_base;
    // The row starts at the box's first voxel on every axis it spans: only the slowest of them can be cut,
    // the faster ones being whole in the input too (their strides matched above).
    const std::uint8_t* const src_first = src_base + size * [&] {
        std::int64_t first = 0;
        for (std::size_t k = 0; k < merged; ++k) first += static_cast<std::int64_t>(box.src_start[order[k]]) * ss[order[k]];
        return first;
    }();
    std::uint64_t rows = 1;
    for (std::size_t k = merged; k < n; ++k) rows *= out[order[k]];

    const auto fill_rows = [&](std::size_t begin, std::size_t end) {
        // The index of row `begin` on the other axes, fastest first, and its place in the destination.
        std::vector<std::uint64_t> index(n, 0);
        std::int64_t dst_at = 0;
        std::uint64_t rest = begin;
        for (std::size_t k = merged; k < n; ++k) {
            const std::size_t a = order[k];
            index[a] = rest % out[a];
            rest /= out[a];
            dst_at += static_cast<std::int64_t>(index[a]) * ds[a];
        }
        for (std::size_t r = begin; r < end; ++r) {
            // The row reads the input only when every other axis's index lies inside the box.
            bool inside = body != 0;
            std::int64_t src_at = 0;
            for (std::size_t k = merged; k < n && inside; ++k) {
                const std::size_t a = order[k];
                inside = index[a] >= box.dst_start[a] && index[a] - box.dst_start[a] < box.count[a];
                if (inside) src_at += static_cast<std::int64_t>(index[a] - box.dst_start[a] + box.src_start[a]) * ss[a];
            }
            T* line = dst_first + dst_at;
            if (inside) {
                const std::int64_t body_at = static_cast<std::int64_t>(head) * dst_step;
                zero_run(line, dst_step, head);
                copy_run(line + body_at, dst_step, src_first + src_at * size, src_step, body, src.swap);
                zero_run(line + body_at + static_cast<std::int64_t>(body) * dst_step, dst_step, length - head - body);
            } else {
                zero_run(line, dst_step, length);
            }
            // Odometer over the other axes, fastest first.
            for (std::size_t k = merged; k < n; ++k) {
                const std::size_t a = order[k];
                if (++index[a] < out[a]) {
                    dst_at += ds[a];
                    break;
                }
                dst_at -= static_cast<std::int64_t>(out[a] - 1) * ds[a];
                index[a] = 0;
            }
        }
    };
    const std::uint64_t row_bytes = length * sizeof(T);
    return parallel_for(static_cast<std::size_t>(rows), static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceBytes / row_bytes)),
                        fill_rows);
}

// A new array of the image's stored element type holding the box: laid out like an owned source, column-major
// for byte-backed voxels (their order).
Result<TypedArray> copy_out(const NiftiImage& image, const BoxCopy& box) {
    QUARN_TRY(const VoxelsInPlace source, VoxelsInPlace::of(image));
    QUARN_TRY_STATUS(checked_output_count(box.out_shape, element_size(source.type)));
    return visit_element_type(source.type, [&](auto tag) -> Result<TypedArray> {
        using T = typename decltype(tag)::type;
        const TypedArray* owned = image.data.owned();
        const ArrayLayout layout = owned != nullptr ? layout_like(owned->layout(), box.out_shape)
                                                    : ArrayLayout::column_major(box.out_shape);
        QUARN_TRY(NdArray<T> out, NdArray<T>::uninit_with_layout(layout, static_cast<std::size_t>(layout.size())));
        QUARN_TRY_STATUS(fill_box(source, image.shape, out, box));
        return TypedArray(std::move(out));
    });
}

// The header of a cropped or padded image: new dims, and `affine` (single precision) stored with both codes 1.
NiftiHeader moved_header(const NiftiHeader& source, const Shape& shape, const AffineMatrixF32& affine) {
    NiftiHeader header = source.clone();
    header.ndim = static_cast<std::uint8_t>(shape.size());
    for (std::size_t k = 0; k < 7; ++k) header.dim[k] = k < shape.size() ? static_cast<std::int64_t>(shape[k]) : 1;
    header.set_affine_f32(affine);
    return header;
}

template <class T>
Result<NdArray<T>> with_axes_reversed(NdArray<T> array, std::span<const std::uint64_t> axes) {
    Shape shape = array.shape();
    Strides strides = array.strides();
    std::int64_t first = static_cast<std::int64_t>(array.layout().offset());
    for (std::uint64_t axis : axes) {
        if (shape[axis] < 2) continue;
        // Reversing an axis starts it at its far end and walks it backwards; no voxel moves.
        first += static_cast<std::int64_t>(shape[axis] - 1) * strides[axis];
        strides[axis] = -strides[axis];
    }
    const std::size_t block_len = array.block_len();
    return NdArray<T>::from_block(array.release_block(), block_len,
                                  ArrayLayout(std::move(shape), std::move(strides), static_cast<std::size_t>(first)));
}

}  // namespace

Result<NiftiImage> flip(const NiftiImage& image, std::span<const std::uint64_t> axes) {
    for (std::uint64_t axis : axes) {
        if (axis >= image.shape.size())
            return Error::invalid_dimensions(
                format("Axis {} out of bounds for image with {} dimensions", axis, image.shape.size()));
    }
    QUARN_TRY_STATUS(refuse_beyond_header_axes(image));
    QUARN_TRY(TypedArray copy, image.to_owned_data());
    QUARN_TRY(TypedArray flipped, std::move(copy).visit([&](auto& array) -> Result<TypedArray> {
        QUARN_TRY(auto reversed, with_axes_reversed(std::move(array), axes));
        return TypedArray(std::move(reversed));
    }));
    return NiftiImage(image.header.clone(), ImageData(std::move(flipped)), image.shape);
}

Result<NiftiImage> crop_or_pad(const NiftiImage& image, std::span<const std::uint64_t> target_shape) {
    const std::size_t n = image.shape.size();
    if (target_shape.size() != n)
        return Error::invalid_dimensions(
            format("Target shape dimensions {} must match image dimensions {}", target_shape.size(), n));
    for (std::size_t a = 0; a < n; ++a) {
        if (target_shape[a] == 0) return Error::invalid_dimensions(format("Target shape dimension {} cannot be 0", a));
    }
    QUARN_TRY_STATUS(refuse_beyond_header_axes(image));

    BoxCopy box{Shape(target_shape.begin(), target_shape.end()), std::vector<std::uint64_t>(n),
                std::vector<std::uint64_t>(n), std::vector<std::uint64_t>(n)};
    // Signed shift of each axis's first output voxel in input voxels: +start when cropped, -before when padded.
    std::vector<float> shift(n, 0.0f);
    for (std::size_t a = 0; a < n; ++a) {
        const std::uint64_t current = image.shape[a], target = target_shape[a];
        if (target < current) {
            box.src_start[a] = (current - target) / 2;  // the odd voxel is cut from the end
            box.count[a] = target;
            shift[a] = static_cast<float>(box.src_start[a]);
        } else {
            box.dst_start[a] = (target - current) / 2;  // the odd zero goes to the end
            box.count[a] = current;
            shift[a] = -static_cast<float>(box.dst_start[a]);
        }
    }
    QUARN_TRY(TypedArray out, copy_out(image, box));

    AffineMatrixF32 affine = affine_f32(image.header);
    for (std::size_t a = 0; a < std::min<std::size_t>(n, 3); ++a) {
        if (shift[a] == 0.0f) continue;
        for (std::size_t r = 0; r < 3; ++r) affine[r][3] = affine[r][3] + affine[r][a] * shift[a];
    }
    return NiftiImage(moved_header(image.header, box.out_shape, affine), ImageData(std::move(out)), box.out_shape);
}

Result<NiftiImage> crop_region(const NiftiImage& image, const std::array<std::uint64_t, 3>& start,
                               const std::array<std::uint64_t, 3>& end) {
    if (image.shape.size() != 3)
        return Error::invalid_dimensions(format("crop requires a 3D image, got {} dimensions", image.shape.size()));
    BoxCopy box{Shape(3), std::vector<std::uint64_t>(3), std::vector<std::uint64_t>(3), std::vector<std::uint64_t>(3)};
    for (std::size_t a = 0; a < 3; ++a) {
        const std::uint64_t first = std::min(start[a], image.shape[a]);
        const std::uint64_t last = std::max(std::min(end[a], image.shape[a]), first);
        box.src_start[a] = first;
        box.count[a] = box.out_shape[a] = last - first;
    }
    QUARN_TRY(TypedArray out, copy_out(image, box));

    AffineMatrixF32 affine = affine_f32(image.header);
    const float s0 = static_cast<float>(box.src_start[0]), s1 = static_cast<float>(box.src_start[1]),
                s2 = static_cast<float>(box.src_start[2]);
    for (std::size_t r = 0; r < 3; ++r)
        affine[r][3] = ((affine[r][0] * s0 + affine[r][1] * s1) + affine[r][2] * s2) + affine[r][3];
    return NiftiImage(moved_header(image.header, box.out_shape, affine), ImageData(std::move(out)), box.out_shape);
}

}  // namespace quarn::transforms::spatial
