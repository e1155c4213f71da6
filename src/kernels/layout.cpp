// layout.cpp - the layout-changing copy: its plan (joined axes, then rows or tiles) and its pieces on the pool.
#include "kernels/layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "error/format.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn {

namespace {

KernelFamily<LayoutKernels>& layout_family() {
    static KernelFamily<LayoutKernels> family{
        {Isa::Scalar, &kLayoutScalar}, {Isa::Sse41, &kLayoutSse41}, {Isa::Avx2, &kLayoutAvx2}};
    return family;
}

// Built while the program starts (see select.hpp).
[[maybe_unused]] const KernelFamily<LayoutKernels>& kMadeAtStart = layout_family();

// Pool pieces of about 64 Ki elements: a 256x256x176 volume in ~180 tasks, each long enough that its start-up
// cost is lost in the copy.
constexpr std::uint64_t kPieceElements = std::uint64_t{1} << 16;
// Runs that are converted and reversed, gathered or scattered go through scratch rows of this many elements.
constexpr std::size_t kRunChunk = 1024;
// The largest element a copy moves.
constexpr std::size_t kMaxElementSize = 8;
// Square tiles of 64 KiB (32 KiB for 2- and 8-byte elements, keeping sides powers of two, so the register
// blocks of 2, 4 or 8 fill whole tiles). Long runs and rows per tile let both sides move whole cache lines
// and the hardware prefetchers follow them; a tile is read into one contiguous buffer first, so the turn reads
// rows a tile apart, whatever the source's stride between them (a slice apart, in the common case).
constexpr std::size_t kTileSide[4] = {256, 128, 128, 64};
constexpr std::size_t kTileBytes = 64 << 10;

std::size_t size_index(std::size_t size) { return static_cast<std::size_t>(std::countr_zero(size)); }

// One axis of the copy: its length and its element step on each side.
struct Axis {
    std::uint64_t len;
    std::int64_t src;
    std::int64_t dst;
};

// The element offsets, on both sides, of a flat index over `axes` (the first axis fastest), advanced one index
// at a time.
class OuterIndex {
public:
    OuterIndex(std::span<const Axis> axes, std::uint64_t flat) : axes_(axes), index_(axes.size(), 0) {
        for (std::size_t k = 0; k < axes.size(); ++k) {
            index_[k] = flat % axes[k].len;
            flat /= axes[k].len;
            src += static_cast<std::int64_t>(index_[k]) * axes[k].src;
            dst += static_cast<std::int64_t>(index_[k]) * axes[k].dst;
        }
    }

    void next() {
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            src += axes_[k].src;
            dst += axes_[k].dst;
            if (++index_[k] < axes_[k].len) return;
            src -= static_cast<std::int64_t>(axes_[k].len) * axes_[k].src;
            dst -= static_cast<std::int64_t>(axes_[k].len) * axes_[k].dst;
            index_[k] = 0;
        }
    }

    std::int64_t src = 0;
    std::int64_t dst = 0;

private:
    std::span<const Axis> axes_;
    std::vector<std::uint64_t> index_;
};

std::uint64_t element_count(std::span<const Axis> axes) {
    std::uint64_t n = 1;
    for (const Axis& a : axes) n *= a.len;
    return n;
}

// `count` elements of `size` bytes from `src`, `step` elements apart, side by side into `dst`.
void gather(const std::uint8_t* src, std::int64_t step, std::size_t count, std::size_t size, std::uint8_t* dst) {
    const std::int64_t stride = step * static_cast<std::int64_t>(size);
    const auto each = [&](auto tag) {
        constexpr std::size_t kSize = sizeof(tag);
        for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * kSize, src + static_cast<std::int64_t>(i) * stride, kSize);
    };
    switch (size) {
        case 1: each(std::uint8_t{}); break;
        case 2: each(std::uint16_t{}); break;
        case 4: each(std::uint32_t{}); break;
        default:
            for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * size, src + static_cast<std::int64_t>(i) * stride, size);
    }
}

// The copy of one array into another, planned once and run piece by piece.
class Plan {
public:
    Plan(const LayoutCopy& copy, const RunConversion* convert, const LayoutKernels& kernels)
        : src_(copy.src), dst_(copy.dst), src_size_(copy.src_size), dst_size_(copy.dst_size), convert_(convert),
          kernels_(kernels) {
        const auto ssize = static_cast<std::int64_t>(src_size_), dsize = static_cast<std::int64_t>(dst_size_);
        for (std::size_t a = 0; a < copy.shape.size(); ++a) {
            if (copy.shape[a] == 0) {
                empty_ = true;
                return;
            }
            if (copy.shape[a] == 1) continue;
            Axis axis{copy.shape[a], copy.src_strides[a], copy.dst_strides[a]};
            // The destination is walked forwards: an axis it holds reversed is reversed on both sides.
            if (axis.dst < 0) reverse(axis, ssize, dsize);
            axes_.push_back(axis);
        }
        // Axes from the destination's fastest; neighbours that lie back to back on both sides become one.
        std::stable_sort(axes_.begin(), axes_.end(), [](const Axis& a, const Axis& b) { return a.dst < b.dst; });
        std::vector<Axis> joined;
        for (const Axis& axis : axes_) {
            if (!joined.empty()) {
                Axis& last = joined.back();
                const auto span = static_cast<std::int64_t>(last.len);
                if (axis.dst == last.dst * span && axis.src == last.src * span) {
                    last.len *= axis.len;
                    continue;
                }
            }
            joined.push_back(axis);
        }
        axes_ = std::move(joined);
        if (axes_.empty()) return;
        // The source's fastest axis; when it is not the destination's, tiles of the two turn rows into columns.
        std::size_t fastest = 0;
        for (std::size_t k = 1; k < axes_.size(); ++k)
            if (magnitude(axes_[k].src) < magnitude(axes_[fastest].src)) fastest = k;
        if (fastest != 0 && magnitude(axes_[fastest].src) == 1 && axes_[0].dst == 1) {
            Axis across = axes_[fastest];
            if (across.src < 0) reverse(across, ssize, dsize);
            axes_.erase(axes_.begin() + static_cast<std::ptrdiff_t>(fastest));
            // A short fastest destination axis (the last of a 4-D image, often a few volumes) takes the next ones
            // that continue it in the destination into the tile's rows, so tiles stay whole.
            const std::size_t side = kTileSide[size_index(dst_size_)];
            std::uint64_t down = axes_[0].len;
            down_axes_ = 1;
            while (down < side && down_axes_ < axes_.size() && axes_[down_axes_].dst == static_cast<std::int64_t>(down)) {
                down *= axes_[down_axes_].len;
                ++down_axes_;
            }
            axes_.insert(axes_.begin() + static_cast<std::ptrdiff_t>(down_axes_), across);
            tiled_ = true;
        }
    }

    Status run() const {
        if (empty_) return {};
        if (axes_.empty()) {
            copy_run(src_, 1, dst_, 1, 1);
            return {};
        }
        return tiled_ ? run_tiles() : run_rows();
    }

private:
    static std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

    // Starts the axis at its far end on both sides and walks it the other way; the same elements meet.
    void reverse(Axis& axis, std::int64_t ssize, std::int64_t dsize) {
        const auto last = static_cast<std::int64_t>(axis.len - 1);
        src_ += axis.src * last * ssize;
        dst_ += axis.dst * last * dsize;
        axis.src = -axis.src;
        axis.dst = -axis.dst;
    }

    // `count` elements along a run: `src` steps `src_step` source elements, `dst` steps `dst_step` destination
    // elements (positive).
    void copy_run(const std::uint8_t* src, std::int64_t src_step, std::uint8_t* dst, std::int64_t dst_step,
                  std::size_t count) const {
        if (src_step == 1 && dst_step == 1) {
            if (convert_ != nullptr) {
                (*convert_)(src, count, dst);
            } else {
                std::memcpy(dst, src, count * dst_size_);
            }
            return;
        }
        alignas(64) std::uint8_t gathered[kRunChunk * kMaxElementSize];
        alignas(64) std::uint8_t converted[kRunChunk * kMaxElementSize];
        alignas(64) std::uint8_t placed[kRunChunk * kMaxElementSize];
        const auto ssize = static_cast<std::int64_t>(src_size_);
        for (std::size_t done = 0; done < count;) {
            const std::size_t len = std::min(kRunChunk, count - done);
            const std::uint8_t* from = src + static_cast<std::int64_t>(done) * src_step * ssize;
            std::uint8_t* out = dst_step == 1 ? dst + done * dst_size_ : placed;
            if (src_step == 1) {
                if (convert_ != nullptr) {
                    (*convert_)(from, len, out);
                } else {
                    std::memcpy(out, from, len * dst_size_);
                }
            } else if (src_step == -1) {
                // The run's lowest address holds its last element.
                const std::uint8_t* lowest = from - static_cast<std::int64_t>(len - 1) * ssize;
                if (convert_ != nullptr) {
                    (*convert_)(lowest, len, converted);
                    kernels_.reverse[size_index(dst_size_)](converted, len, out);
                } else {
                    kernels_.reverse[size_index(dst_size_)](lowest, len, out);
                }
            } else if (convert_ != nullptr) {
                gather(from, src_step, len, src_size_, gathered);
                (*convert_)(gathered, len, out);
            } else {
                gather(from, src_step, len, src_size_, out);
            }
            if (dst_step != 1) {
                // Scattered back out to a destination with gaps.
                std::uint8_t* to = dst + static_cast<std::int64_t>(done) * dst_step * static_cast<std::int64_t>(dst_size_);
                for (std::size_t i = 0; i < len; ++i)
                    std::memcpy(to + static_cast<std::int64_t>(i) * dst_step * static_cast<std::int64_t>(dst_size_),
                                placed + i * dst_size_, dst_size_);
            }
            done += len;
        }
    }

    // Runs along the destination's fastest axis, long ones cut into pieces.
    Status run_rows() const {
        const Axis row = axes_[0];
        const std::span<const Axis> outer(axes_.begin() + 1, axes_.end());
        const std::uint64_t chunk = std::min(row.len, kPieceElements);
        const std::uint64_t chunks = (row.len + chunk - 1) / chunk;
        const std::uint64_t units = element_count(outer) * chunks;
        const auto ssize = static_cast<std::int64_t>(src_size_), dsize = static_cast<std::int64_t>(dst_size_);
        return parallel_for(static_cast<std::size_t>(units), static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceElements / chunk)),
                            [&](std::size_t begin, std::size_t end) {
            OuterIndex at(outer, begin / chunks);
            std::uint64_t part = begin % chunks;
            for (std::size_t unit = begin; unit < end; ++unit) {
                const std::uint64_t first = part * chunk;
                const auto offset = static_cast<std::int64_t>(first);
                copy_run(src_ + (at.src + offset * row.src) * ssize, row.src, dst_ + (at.dst + offset * row.dst) * dsize,
                         row.dst, static_cast<std::size_t>(std::min(chunk, row.len - first)));
                if (++part == chunks) {
                    part = 0;
                    at.next();
                }
            }
        });
    }

    // Tiles of the plane of the destination's fastest axis (rows of the tile: its step is 1 on the destination;
    // with the axes that continue it there, when it is short) and the source's (columns: step 1 on the source).
    // A tile's source runs are read whole into a buffer, turned over, and written out as whole destination
    // rows; tiles go in the destination's order.
    Status run_tiles() const {
        const std::span<const Axis> down(axes_.begin(), axes_.begin() + static_cast<std::ptrdiff_t>(down_axes_));
        const Axis across = axes_[down_axes_];
        const std::span<const Axis> outer(axes_.begin() + static_cast<std::ptrdiff_t>(down_axes_) + 1, axes_.end());
        const std::uint64_t down_len = element_count(down);
        const std::size_t side = kTileSide[size_index(dst_size_)];
        const std::uint64_t tiles_down = (down_len + side - 1) / side, tiles_across = (across.len + side - 1) / side;
        const std::uint64_t per_plane = tiles_down * tiles_across;
        const std::uint64_t units = element_count(outer) * per_plane;
        const auto ssize = static_cast<std::int64_t>(src_size_), dsize = static_cast<std::int64_t>(dst_size_);
        const auto turn = kernels_.transpose[size_index(dst_size_)];
        // Pieces of about kPieceElements elements, counted by the tiles' real sides (a short axis makes short tiles).
        const std::uint64_t tile_elements = std::max<std::uint64_t>(
            1, std::min<std::uint64_t>(side, down_len) * std::min<std::uint64_t>(side, across.len));
        const auto grain = static_cast<std::size_t>(std::max<std::uint64_t>(1, kPieceElements / tile_elements));
        return parallel_for(static_cast<std::size_t>(units), grain, [&](std::size_t begin, std::size_t end) -> Status {
            const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kTileBytes]);
            if (!buffer) return Error::allocation_failed("cannot allocate a tile of a layout copy");
            std::uint8_t* const tile = buffer.get();
            OuterIndex at(outer, begin / per_plane);
            std::uint64_t in_plane = begin % per_plane;
            for (std::size_t unit = begin; unit < end; ++unit) {
                const std::uint64_t d0 = (in_plane % tiles_down) * side, a0 = (in_plane / tiles_down) * side;
                const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(side, down_len - d0));
                const std::size_t cols = static_cast<std::size_t>(std::min<std::uint64_t>(side, across.len - a0));
                const std::uint8_t* src = src_ + (at.src + static_cast<std::int64_t>(a0)) * ssize;
                std::uint8_t* dst = dst_ + (at.dst + static_cast<std::int64_t>(d0) + static_cast<std::int64_t>(a0) * across.dst) * dsize;
                OuterIndex row(down, d0);
                for (std::size_t r = 0; r < rows; ++r, row.next()) {
                    const std::uint8_t* run = src + row.src * ssize;
                    if (convert_ != nullptr) {
                        (*convert_)(run, cols, tile + r * side * dst_size_);
                    } else {
                        std::memcpy(tile + r * side * dst_size_, run, cols * dst_size_);
                    }
                }
                turn(tile, static_cast<std::ptrdiff_t>(side), dst, across.dst, rows, cols);
                if (++in_plane == per_plane) {
                    in_plane = 0;
                    at.next();
                }
            }
            return {};
        });
    }

    const std::uint8_t* src_;
    std::uint8_t* dst_;
    std::size_t src_size_, dst_size_;
    const RunConversion* convert_;
    const LayoutKernels& kernels_;
    // From the destination's fastest; when tiled, the source's fastest follows the first down_axes_ of them.
    std::vector<Axis> axes_;
    std::size_t down_axes_ = 1;
    bool tiled_ = false;
    bool empty_ = false;
};

}  // namespace

const LayoutKernels& layout_kernels() { return layout_family().in_force(); }

std::span<const KernelVariant<LayoutKernels>> layout_kernel_variants() { return layout_family().variants(); }

void gather_column_major_range(const std::uint8_t* first, std::span<const std::uint64_t> shape,
                               std::span<const std::int64_t> strides, std::uint64_t begin, std::uint64_t end,
                               std::uint8_t* dst, const LayoutKernels& kernels) {
    constexpr std::size_t kSize = 4;
    if (begin >= end) return;
    if (shape.empty()) {  // the one element of an array of no axes
        std::memcpy(dst, first, kSize);
        return;
    }
    // The index of `begin` on every axis, and the element offset it lies at.
    std::vector<std::uint64_t> index(shape.size());
    std::int64_t at = 0;
    std::uint64_t rest = begin;
    for (std::size_t a = 0; a < shape.size(); ++a) {
        index[a] = rest % shape[a];
        rest /= shape[a];
        at += static_cast<std::int64_t>(index[a]) * strides[a];
    }
    const std::int64_t step = strides[0];
    for (std::uint64_t done = begin; done < end;) {
        const auto len = static_cast<std::size_t>(std::min(shape[0] - index[0], end - done));
        const std::uint8_t* src = first + at * static_cast<std::int64_t>(kSize);
        if (step == 1) {
            std::memcpy(dst, src, len * kSize);
        } else if (step == -1) {
            kernels.reverse[size_index(kSize)](src - static_cast<std::int64_t>(len - 1) * kSize, len, dst);
        } else {
            gather(src, step, len, kSize, dst);
        }
        dst += len * kSize;
        done += len;
        // To the start of the next run: axis 0 back to 0, the next axis that has room one on.
        at -= static_cast<std::int64_t>(index[0]) * step;
        index[0] = 0;
        for (std::size_t a = 1; a < shape.size() && done < end; ++a) {
            at += strides[a];
            if (++index[a] < shape[a]) break;
            at -= static_cast<std::int64_t>(shape[a]) * strides[a];
            index[a] = 0;
        }
    }
}

Status copy_across_layouts(const LayoutCopy& copy, const RunConversion* convert, const LayoutKernels& kernels) {
    const std::size_t n = copy.shape.size();
    if (copy.src_strides.size() != n || copy.dst_strides.size() != n)
        return Error::invalid_dimensions(format("layout copy over {} axes given {} and {} strides", n,
                                                copy.src_strides.size(), copy.dst_strides.size()));
    const bool moved_size = std::has_single_bit(copy.dst_size) && copy.dst_size <= kMaxElementSize;
    const bool sizes_fit = convert != nullptr ? copy.src_size >= 1 && copy.src_size <= kMaxElementSize
                                              : copy.src_size == copy.dst_size;
    if (!moved_size || !sizes_fit)
        return Error::invalid_dimensions(
            format("layout copy of {}-byte elements into {}-byte elements", copy.src_size, copy.dst_size));
    return Plan(copy, convert, kernels).run();
}

}  // namespace quarn
