// layout_test.cpp - the layout-changing copy against an element-by-element reference: every layout pair, size and conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "kernel_harness.hpp"
#include "kernels/layout.hpp"
#include "platform/threads/call_width.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

// A layout over `shape` in a block: axes laid out in `order` (fastest first), the axes in `reversed` walked
// backwards, every step `gap` times the packed one (gap 1: no gaps). Returns strides and the first element's
// position in a block of block_len elements.
struct Placed {
    // Per-axis steps in elements. Reversed axes have negative steps.
    Strides strides;
    // The offset of index zero from the start of the block. For a reversed axis, it is that axis's
    // far end.
    std::int64_t first = 0;
    // Holds gap times the product of the lengths, which is the number of elements the block needs.
    std::size_t block_len = 1;
};

// Each axis, fastest first, gets the running step, and the step then grows by that axis's length.
// For example, shape {2, 3}, order {1, 0}, axis 0 reversed and gap 1 give strides {-3, 1}, first 3
// and block_len 6, so index (1, 0) sits at 0.
Placed place(const Shape& shape, const std::vector<std::size_t>& order, const std::vector<bool>& reversed,
             std::int64_t gap) {
    Placed p;
    p.strides.assign(shape.size(), 0);
    std::int64_t step = gap;
    for (std::size_t axis : order) {
        p.strides[axis] = reversed[axis] ? -step : step;
        // A zero-length axis is skipped here, so shape[axis] - 1 never wraps.
        if (reversed[axis] && shape[axis] > 0) p.first += static_cast<std::int64_t>(shape[axis] - 1) * step;
        // Lengths are taken as at least 1, so an empty axis does not zero the later steps or the
        // block length.
        step *= static_cast<std::int64_t>(std::max<std::uint64_t>(shape[axis], 1));
    }
    p.block_len = static_cast<std::size_t>(step);
    return p;
}

// Calls f(src_position, dst_position) for every index of `shape`.
template <class F>
void for_each_index(const Shape& shape, const Placed& src, const Placed& dst, const F& f) {
    // Any zero-length axis means there are no indices and f is never called. A shape with no axes
    // gives exactly one call, at the two firsts.
    for (std::uint64_t len : shape)
        if (len == 0) return;
    // The index runs like an odometer with axis 0 fastest, so calls come in column-major order.
    std::vector<std::uint64_t> index(shape.size(), 0);
    for (;;) {
        std::int64_t s = src.first, d = dst.first;
        for (std::size_t a = 0; a < shape.size(); ++a) {
            s += static_cast<std::int64_t>(index[a]) * src.strides[a];
            d += static_cast<std::int64_t>(index[a]) * dst.strides[a];
        }
        f(s, d);
        // The first axis that does not wrap ends the carry. The ones before it restart at 0.
        std::size_t a = 0;
        for (; a < shape.size(); ++a) {
            if (++index[a] < shape[a]) break;
            index[a] = 0;
        }
        // Every axis wrapped back to 0, so all indices have been visited.
        if (a == shape.size()) return;
    }
}

struct CopyCase {
    const char* name;
    Shape shape;
    std::vector<std::size_t> src_order, dst_order;  // fastest first
    std::vector<bool> src_reversed, dst_reversed;
    // Gap multiplies every step of that side, leaving unused elements between the placed ones.
    std::int64_t src_gap, dst_gap;
};

// The cases pair source and destination layouts, including reversed and permuted axes, gaps,
// length-1 and empty axes, and a shape with no axes.
const CopyCase kCases[] = {
    // The exports after a flip: a column-major array with reversed axes into a row-major one.
    {"flipped column-major to row-major", {37, 29, 13}, {0, 1, 2}, {2, 1, 0}, {true, true, true}, {false, false, false}, 1, 1},
    {"axis 1 flipped to row-major", {130, 5, 131}, {0, 1, 2}, {2, 1, 0}, {false, true, false}, {false, false, false}, 1, 1},
    {"4-d, axes 0 and 3 flipped, to row-major", {21, 6, 5, 9}, {0, 1, 2, 3}, {3, 2, 1, 0}, {true, false, false, true},
     {false, false, false, false}, 1, 1},
    // A short fastest destination axis takes the axes that continue it into the tiles' rows.
    {"short last axis, to row-major", {300, 3, 2, 2}, {0, 1, 2, 3}, {3, 2, 1, 0}, {true, false, true, false},
     {false, false, false, false}, 1, 1},
    // Reversed runs along the destination's fastest axis, and axes joined behind them.
    {"axis 0 flipped to column-major", {300, 7, 3}, {0, 1, 2}, {0, 1, 2}, {true, false, false}, {false, false, false}, 1, 1},
    {"last axis flipped, row-major kept", {4, 5, 70}, {2, 1, 0}, {2, 1, 0}, {false, false, true}, {false, false, false}, 1, 1},
    // A C-ordered array into column-major order (the constructor from NumPy), tiles with edges on both sides.
    {"row-major to column-major", {259, 3, 140}, {2, 1, 0}, {0, 1, 2}, {false, false, false}, {false, false, false}, 1, 1},
    {"permuted axes with gaps", {11, 17, 6}, {1, 2, 0}, {0, 1, 2}, {false, true, false}, {false, false, false}, 2, 1},
    {"no unit step in the source", {9, 10, 11}, {0, 1, 2}, {2, 1, 0}, {false, false, false}, {false, false, false}, 3, 1},
    {"destination reversed", {12, 13}, {0, 1}, {1, 0}, {false, false}, {true, false}, 1, 1},
    {"destination with gaps", {8, 9, 4}, {2, 1, 0}, {0, 1, 2}, {false, false, false}, {false, false, false}, 1, 2},
    {"length-1 axes", {1, 40, 1, 33}, {3, 2, 1, 0}, {0, 1, 2, 3}, {true, false, true, false}, {false, false, false, false}, 1, 1},
    {"one long row", {100000}, {0}, {0}, {true}, {false}, 1, 1},
    {"one element", {1, 1}, {0, 1}, {1, 0}, {false, false}, {false, false}, 1, 1},
    {"no axes", {}, {}, {}, {}, {}, 1, 1},
    {"an empty axis", {5, 0, 3}, {0, 1, 2}, {2, 1, 0}, {false, false, false}, {false, false, false}, 1, 1},
};

// Each case and element size is copied by every layout variant and compared with an
// element-by-element memcpy over every index.
TEST(LayoutCopy, EveryElementLandsAtItsIndexForEachSize) {
    for (const CopyCase& c : kCases) {
        const Placed src = place(c.shape, c.src_order, c.src_reversed, c.src_gap);
        const Placed dst = place(c.shape, c.dst_order, c.dst_reversed, c.dst_gap);
        for (const std::size_t size : {1u, 2u, 4u, 8u}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << size << "-byte elements");
            const auto source = testing::random_bytes(src.block_len * size, 7);
            // Only indexed positions of expect are written. Gaps in the destination must stay 0xA5
            // in the copy too.
            std::vector<std::uint8_t> out(dst.block_len * size, 0xA5), expect(out);
            for_each_index(c.shape, src, dst, [&](std::int64_t s, std::int64_t d) {
                std::memcpy(expect.data() + d * static_cast<std::int64_t>(size), source.data() + s * static_cast<std::int64_t>(size), size);
            });
            // Pointers point at index zero. Source and destination sizes are equal, since no
            // conversion is given.
            const LayoutCopy copy{c.shape, source.data() + src.first * static_cast<std::int64_t>(size), src.strides, size,
                                  out.data() + dst.first * static_cast<std::int64_t>(size), dst.strides, size};
            testing::for_each_variant_against_scalar(layout_kernel_variants(), [&](const LayoutKernels&, const LayoutKernels& k) {
                // Refilling before each variant keeps an earlier variant's output from hiding a
                // missed element.
                std::fill(out.begin(), out.end(), 0xA5);
                ASSERT_TRUE(copy_across_layouts(copy, nullptr, k).ok());
                ASSERT_EQ(out, expect);
            });
        }
    }
}

// Ranges of column-major order gathered from each layout: whole, and cut inside rows and planes.
TEST(LayoutCopy, GatheredColumnMajorRangesHoldTheElementOfEachIndex) {
    for (const CopyCase& c : kCases) {
        const Placed src = place(c.shape, c.src_order, c.src_reversed, c.src_gap);
        std::vector<std::size_t> column_major(c.shape.size());
        std::iota(column_major.begin(), column_major.end(), std::size_t{0});
        // The destination is packed column-major, so position d is the column-major rank of the
        // index.
        const Placed dst = place(c.shape, column_major, std::vector<bool>(c.shape.size(), false), 1);
        const auto source = testing::random_bytes(src.block_len * 4, 9);
        std::vector<std::uint8_t> expect(dst.block_len * 4);
        // Counts the indices. For {37, 29, 13} it is 13949, and for an empty axis it is 0.
        std::uint64_t count = 0;
        for_each_index(c.shape, src, dst, [&](std::int64_t s, std::int64_t d) {
            std::memcpy(expect.data() + d * 4, source.data() + s * 4, 4);
            ++count;
        });
        // For 13949 the ranges are [0, 13949), [4649, 11160), [6974, 6975) and [13948, 13949). For
        // a count of 0 every range is empty.
        const std::uint64_t ranges[][2] = {{0, count}, {count / 3, count - count / 5}, {count / 2, std::min(count, count / 2 + 1)},
                                           {count > 0 ? count - 1 : 0, count}};
        testing::for_each_variant_against_scalar(layout_kernel_variants(), [&](const LayoutKernels&, const LayoutKernels& k) {
            for (const auto& [begin, end] : ranges) {
                SCOPED_TRACE(::testing::Message() << c.name << ", [" << begin << ", " << end << ")");
                // One extra element past the range serves as a guard.
                std::vector<std::uint8_t> out((end - begin) * 4 + 4, 0xA5);
                gather_column_major_range(source.data() + src.first * 4, c.shape, src.strides, begin, end, out.data(), k);
                ASSERT_EQ(0, std::memcmp(out.data(), expect.data() + begin * 4, (end - begin) * 4));
                ASSERT_EQ(out.back(), 0xA5);  // nothing written past the range
            }
        });
    }
}

// A conversion from int16 to float32 on the way, through tiles, reversed runs and gathered runs alike.
TEST(LayoutCopy, ConvertsEachElementOnTheWay) {
    // Widens each int16 to v * 0.5 + 3; for example, -4 becomes 1.0.
    const auto convert = [](const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t v;
            std::memcpy(&v, src + 2 * i, 2);
            const float f = static_cast<float>(v) * 0.5f + 3.0f;
            std::memcpy(dst + 4 * i, &f, 4);
        }
    };
    // The conversion is built once and used for every case and variant.
    const RunConversion conversion(convert);
    for (const CopyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Placed src = place(c.shape, c.src_order, c.src_reversed, c.src_gap);
        const Placed dst = place(c.shape, c.dst_order, c.dst_reversed, c.dst_gap);
        const auto source = testing::random_bytes(src.block_len * 2, 9);
        // -7.0 fills the positions the copy must not touch.
        std::vector<float> out(dst.block_len, -7.0f), expect(out);
        for_each_index(c.shape, src, dst, [&](std::int64_t s, std::int64_t d) {
            convert(source.data() + 2 * s, 1, reinterpret_cast<std::uint8_t*>(expect.data() + d));
        });
        // Source elements are 2 bytes and destination elements 4. Differing sizes are accepted
        // here only with a conversion passed alongside.
        const LayoutCopy copy{c.shape, source.data() + 2 * src.first, src.strides, 2,
                              reinterpret_cast<std::uint8_t*>(out.data() + dst.first), dst.strides, 4};
        testing::for_each_variant_against_scalar(layout_kernel_variants(), [&](const LayoutKernels&, const LayoutKernels& k) {
            std::fill(out.begin(), out.end(), -7.0f);
            ASSERT_TRUE(copy_across_layouts(copy, &conversion, k).ok());
            ASSERT_EQ(out, expect);
        });
    }
}

TEST(LayoutCopy, SameBytesOnOneThreadAndOnAll) {
    const Shape shape{300, 40, 170};
    const Placed src = place(shape, {0, 1, 2}, {true, false, true}, 1);
    const Placed dst = place(shape, {2, 1, 0}, {false, false, false}, 1);
    const auto source = testing::random_bytes(src.block_len * 4, 3);
    // The destination is left null in the base and set before each run.
    const LayoutCopy base{shape, source.data() + src.first * 4, src.strides, 4, nullptr, dst.strides, 4};
    std::vector<std::uint8_t> one(dst.block_len * 4), all(dst.block_len * 4);
    LayoutCopy copy = base;
    copy.dst = one.data();
    // The first copy runs under a limit of one thread, the second without a limit, and their bytes
    // must match.
    ASSERT_TRUE(with_thread_limit(1, [&] { return copy_across_layouts(copy); }).ok());
    copy.dst = all.data();
    ASSERT_TRUE(copy_across_layouts(copy).ok());
    EXPECT_EQ(one, all);
}

TEST(LayoutCopy, RefusesSizesItCannotMoveAndStridesThatDoNotMatchTheShape) {
    const Shape shape{2, 3};
    const Strides strides{1, 2}, short_strides{1};
    std::vector<std::uint8_t> a(64), b(64);
    const auto refused = [&](LayoutCopy copy) {
        const Status st = copy_across_layouts(copy);
        // Refusal means the copy fails with InvalidDimensions, not with some other error.
        return !st.ok() && st.error().kind() == ErrorKind::InvalidDimensions;
    };
    // Sizes 4 and 2 differ with no conversion given.
    EXPECT_TRUE(refused({shape, a.data(), strides, 4, b.data(), strides, 2}));  // a copy changes no size
    // A size of 3 bytes is refused.
    EXPECT_TRUE(refused({shape, a.data(), strides, 3, b.data(), strides, 3}));
    // The source has one stride for a two-axis shape.
    EXPECT_TRUE(refused({shape, a.data(), short_strides, 4, b.data(), strides, 4}));
    // The same shape with matching strides and sizes succeeds, which shows the refusals above come
    // from the altered fields.
    EXPECT_TRUE(copy_across_layouts({shape, a.data(), strides, 4, b.data(), strides, 4}).ok());
}

TEST(LayoutCopy, ToLayoutKeepsEveryValueAtItsIndex) {
    // A 3 x 4 x 5 array holds 60 int16 values.
    auto made = NdArray<std::int16_t>::uninit_column_major({3, 4, 5});
    ASSERT_TRUE(made.ok());
    NdArray<std::int16_t> a = std::move(made).value();
    // The values -30 to 29 are distinct and fit int16, so any misplaced element changes the
    // column-major list.
    std::iota(a.block_data(), a.block_data() + a.block_len(), std::int16_t{-30});
    auto row_major = row_major_copy_tiled(a);
    ASSERT_TRUE(row_major.ok());
    EXPECT_TRUE(row_major->is_row_major());
    EXPECT_EQ(row_major->to_vector_column_major(), a.to_vector_column_major());
    // A layout over shape {3, 5, 4} does not match the array's {3, 4, 5}, so the copy must fail.
    EXPECT_FALSE(copy_to_layout(a, ArrayLayout::row_major({3, 5, 4})).ok());
}

}  // namespace
}  // namespace quarn
