// array_test.cpp - strided n-d arrays: construction checks, contiguity, layouts, copies, release; the element-type list.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "array/typed_array.hpp"
#include "error/error.hpp"
#include "nifti/header/datatype.hpp"

namespace quarn {
namespace {

// One row of the layout table: the shape, strides and offset an ArrayLayout is built from, the
// contiguity and column-major answers expected of it, and the lowest element offset it should
// report.
struct LayoutCase {
    const char* name;
    Shape shape;
    Strides strides;
    std::size_t offset;
    bool contiguous;
    bool column_major;
    std::size_t lowest;
};

// Every case is expected to report a lowest offset of 0. For "both axes reversed" that is 5 - 1*1
// - 2*2 = 0. In "permuted with a gap" the strides sorted are 1 (length 3), then 4 (length 2), and
// 1*3 = 3 is not 4, so there is a hole. Length-1 axes may carry any stride and still count as
// contiguous and column-major; stride 0 never does.
TEST(ArrayLayout, ContiguityAndLowestAddress) {
    const LayoutCase cases[] = {
        {"column-major 2x3x4", {2, 3, 4}, {1, 2, 6}, 0, true, true, 0},
        {"row-major 2x3x4", {2, 3, 4}, {12, 4, 1}, 0, true, false, 0},
        {"permuted axes", {2, 3, 4}, {3, 1, 6}, 0, true, false, 0},
        {"permuted with a gap", {2, 3, 4}, {4, 1, 12}, 0, false, false, 0},
        {"axis 0 reversed", {2, 3}, {-1, 2}, 1, true, false, 0},
        {"both axes reversed", {2, 3}, {-1, -2}, 5, true, false, 0},
        {"every second element", {2, 3}, {2, 4}, 0, false, false, 0},
        {"length-1 axis with odd stride", {2, 1, 3}, {1, 99, 2}, 0, true, true, 0},
        {"1-d stride -1", {5}, {-1}, 4, true, false, 0},
        {"1-d stride 2", {5}, {2}, 0, false, false, 0},
        {"1-d length 1, any stride", {1}, {7}, 0, true, true, 0},
        {"zero-size", {0, 3}, {5, 9}, 0, true, true, 0},
        {"no axes", {}, {}, 0, true, true, 0},
        {"broadcast stride 0", {2, 3}, {1, 0}, 0, false, false, 0},
    };
    // SCOPED_TRACE puts the case's name on any failing expectation, so one loop reports each case
    // separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArrayLayout layout(c.shape, c.strides, c.offset);
        EXPECT_EQ(layout.is_contiguous(), c.contiguous);
        EXPECT_EQ(layout.is_column_major(), c.column_major);
        // The lowest offset is only asked of non-empty contiguous layouts; the others have no
        // single gap-free block to start.
        if (layout.size() > 0 && c.contiguous) {
            EXPECT_EQ(layout.lowest_offset(), c.lowest);
        }
    }
}

TEST(ArrayLayout, WalksInBothLogicalOrders) {
    // Row-major 2x3: element (i, j) at 3i + j.
    const ArrayLayout layout = ArrayLayout::row_major({2, 3});
    // Each walk hands the callback one memory offset per element, in its own logical order.
    std::vector<std::int64_t> row, col;
    layout.for_each_row_major([&](std::int64_t p) { row.push_back(p); });
    layout.for_each_column_major([&](std::int64_t p) { col.push_back(p); });
    EXPECT_EQ(row, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    // The column-major walk runs axis 0 fastest over the row-major 2x3: (0,0)=0, (1,0)=3, (0,1)=1,
    // (1,1)=4, and so on.
    EXPECT_EQ(col, (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5}));

    // Three axes, one reversed and one with a gap: each walk visits offset + sum(index * stride) with
    // its own axis running fastest.
    const ArrayLayout odd({2, 3, 4}, {1, -2, 10}, 4);
    // The expected offsets are built by hand with nested loops, the innermost loop being the axis
    // that walk runs fastest. For example, (0,1,0) lies at 4 - 2 = 2 and (1,2,3) at 4 + 1 - 4 + 30
    // = 31.
    std::vector<std::int64_t> want_row, want_col, got_row, got_col;
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < 3; ++j)
            for (std::int64_t k = 0; k < 4; ++k) want_row.push_back(4 + i - 2 * j + 10 * k);
    for (std::int64_t k = 0; k < 4; ++k)
        for (std::int64_t j = 0; j < 3; ++j)
            for (std::int64_t i = 0; i < 2; ++i) want_col.push_back(4 + i - 2 * j + 10 * k);
    odd.for_each_row_major([&](std::int64_t p) { got_row.push_back(p); });
    odd.for_each_column_major([&](std::int64_t p) { got_col.push_back(p); });
    EXPECT_EQ(got_row, want_row);
    EXPECT_EQ(got_col, want_col);
}

// from_column_major must get exactly as many elements as the shape holds. Too few gives
// OutOfBounds and too many gives IncompatibleShape. A shape with a zero axis accepts zero
// elements.
TEST(NdArray, ColumnMajorConstructionShapeErrors) {
    struct Case {
        const char* name;
        Shape shape;
        std::uint64_t count;
        const char* error;  // nullptr: succeeds
    };
    const Case cases[] = {
        {"exact", {2, 3}, 6, nullptr},
        {"too few", {2, 3}, 5, "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing"},
        {"too many", {2, 3}, 7, "invalid dimensions: ShapeError/IncompatibleShape: incompatible shapes"},
        {"empty range, zero axis", {4, 0}, 0, nullptr},
        {"empty range, 2x2", {2, 2}, 0, "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing"},
        {"overflow", {1ull << 32, 1ull << 31}, 0, "invalid dimensions: ShapeError/Overflow: arithmetic overflow"},
        {"zero axis hides no overflow", {1ull << 32, 0, 1ull << 32}, 0,
         "invalid dimensions: ShapeError/Overflow: arithmetic overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is sized from the case's count, so a count of 0 asks for an empty allocation,
        // which must still succeed.
        auto block = ArrayBlock::allocate(static_cast<std::size_t>(c.count) * 4);
        ASSERT_TRUE(block.ok());
        // Errors are checked by their full display text, kind and message together.
        auto r = NdArray<float>::from_column_major(std::move(block).value(), c.count, c.shape);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->shape(), c.shape);
            EXPECT_TRUE(r->is_column_major());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(NdArray, ByteSizePastSizeTFailsBeforeAllocating) {
    // Every element count fits in i64, so the shape checks pass, but count x element size does not fit
    // in 64 bits: unchecked, the product wraps to a block of 0 or 4 bytes that the caller then fills.
    constexpr std::uint64_t k30 = 1ull << 30, k31 = 1ull << 31, k61 = 1ull << 61, k62 = 1ull << 62;
    // Turning each result into "ok" or its error text lets every case be compared as one string.
    // In the first case, 2^31 * 2^31 = 2^62 elements times 4 bytes is 2^64, which would wrap to 0.
    const auto failure = [](const auto& result) { return result.ok() ? std::string("ok") : result.error().display(); };
    const struct {
        const char* name;
        std::string got;
        const char* want;
    } cases[] = {
        {"column-major f32, bytes wrap to 0", failure(NdArray<float>::uninit_column_major({k31, k31})),
         "memory allocation failed: cannot allocate 4611686018427387904 elements of 4 bytes"},
        {"row-major i32, bytes wrap to 4", failure(NdArray<std::int32_t>::uninit_row_major({k62 + 1})),
         "memory allocation failed: cannot allocate 4611686018427387905 elements of 4 bytes"},
        {"row-major f64, bytes wrap to 0", failure(NdArray<double>::uninit_row_major({k31, k30})),
         "memory allocation failed: cannot allocate 2305843009213693952 elements of 8 bytes"},
        {"given layout u64, bytes wrap to 0",
         failure(NdArray<std::uint64_t>::uninit_with_layout(ArrayLayout::row_major({k61}), k61)),
         "memory allocation failed: cannot allocate 2305843009213693952 elements of 8 bytes"},
        {"a bare block of 2^63 two-byte elements", failure(ArrayBlock::allocate_elements(SIZE_MAX / 2 + 1, 2)),
         "memory allocation failed: cannot allocate 9223372036854775808 elements of 2 bytes"},
    };
    // Every constructor path, including the bare block allocator, must report the element count
    // and size instead of allocating.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// from_block checks that every element the layout can reach lies inside the block's given length,
// before wrapping it.
TEST(NdArray, FromBlockRefusesLayoutsReachingOutside) {
    auto make = [](std::size_t len, ArrayLayout layout) {
        auto block = ArrayBlock::allocate(len * sizeof(std::int32_t));
        return NdArray<std::int32_t>::from_block(std::move(block).value(), len, std::move(layout));
    };
    // Offset 1 with stride -1 reaches indices 0 to 1 + 2*2 = 5, all inside six elements; the next
    // case, with offset 0, reaches -1.
    EXPECT_TRUE(make(6, ArrayLayout({2, 3}, {-1, 2}, 1)).ok());
    EXPECT_FALSE(make(6, ArrayLayout({2, 3}, {-1, 2}, 0)).ok());  // reaches index -1
    // A row-major 2x3 needs six elements, one more than the block holds.
    EXPECT_FALSE(make(5, ArrayLayout::row_major({2, 3})).ok());
    EXPECT_FALSE(make(6, ArrayLayout({2, 3}, {1}, 0)).ok());       // one stride for two axes
    EXPECT_FALSE(make(6, ArrayLayout({3}, {INT64_MAX}, 0)).ok());  // hostile stride cannot wrap
}

TEST(NdArray, CloneKeepsLayoutAndEveryValue) {
    // A 2x3 column-major block viewed with axis 0 reversed.
    std::vector<std::int16_t> values = {0, 1, 2, 3, 4, 5};
    auto block = ArrayBlock::allocate(values.size() * 2).value();
    std::memcpy(block.data(), values.data(), values.size() * 2);
    // Element (i, j) lies at 1 - i + 2j, so axis 0 reads the stored column backwards.
    auto a = NdArray<std::int16_t>::from_block(std::move(block), 6, ArrayLayout({2, 3}, {-1, 2}, 1)).value();
    auto b = a.clone().value();
    // The clone keeps the reversed strides and offset instead of compacting to a plain layout.
    EXPECT_EQ(b.strides(), (Strides{-1, 2}));
    EXPECT_EQ(b.layout().offset(), 1u);
    // The clone owns its own block, so writing to one array cannot show in the other.
    EXPECT_NE(b.block_data(), a.block_data());
    EXPECT_EQ(b.to_vector_row_major(), a.to_vector_row_major());
    // Row-major logical order: (0,0) at 1, (0,1) at 3, (0,2) at 5, then (1,0) at 0, (1,1) at 2,
    // (1,2) at 4.
    EXPECT_EQ(b.to_vector_row_major(), (std::vector<std::int16_t>{1, 3, 5, 0, 2, 4}));
    // at({0, 2}) resolves to offset 1 + 2*2 = 5, which holds 5.
    EXPECT_EQ(b.at({0, 2}), 5);
}

// release_block leaves the array empty. The raw pointer from release must go back through
// free_released with the same byte size.
TEST(NdArray, ReleasedBlockOutlivesTheArray) {
    auto a = NdArray<double>::from_values_column_major(std::vector<double>{1.5, 2.5}, {2}).value();
    ArrayBlock block = a.release_block();
    EXPECT_EQ(a.size(), 0u);
    const std::size_t bytes = block.size_bytes();
    void* raw = block.release();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(static_cast<double*>(raw)[1], 2.5);
    ArrayBlock::free_released(raw, bytes);
}

// The type-to-tag mapping is checked at compile time, so a mismatch stops the build instead of a
// test run.
static_assert(element_type_of<BFloat16> == ElementType::BF16 && element_type_of<double> == ElementType::F64);

// Each element type's enum value must equal its position in this table. Each type must also
// round-trip through its datatype code and report its byte size.
TEST(TypedArray, VariantOrderAndElementSizes) {
    // The alternatives in their fixed order, with their datatype codes and sizes.
    const struct {
        ElementType type;
        DataType datatype;
        std::size_t size;
    } table[] = {
        {ElementType::U8, DataType::U8, 1},    {ElementType::I8, DataType::I8, 1},
        {ElementType::I16, DataType::I16, 2},  {ElementType::U16, DataType::U16, 2},
        {ElementType::I32, DataType::I32, 4},  {ElementType::U32, DataType::U32, 4},
        {ElementType::I64, DataType::I64, 8},  {ElementType::U64, DataType::U64, 8},
        {ElementType::F16, DataType::F16, 2},  {ElementType::BF16, DataType::BF16, 2},
        {ElementType::F32, DataType::F32, 4},  {ElementType::F64, DataType::F64, 8},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(table[i].type), i);
        EXPECT_EQ(datatype_of(table[i].type), table[i].datatype);
        EXPECT_EQ(element_type_of_datatype(table[i].datatype), table[i].type);
        EXPECT_EQ(element_size(table[i].type), table[i].size);
    }
    // A TypedArray reports the element type it was built from. get_if matches only that exact
    // type, not another type of the same size such as uint16.
    TypedArray t(NdArray<BFloat16>::uninit_column_major({3}).value());
    EXPECT_EQ(t.element_type(), ElementType::BF16);
    EXPECT_EQ(datatype_of(t.element_type()), DataType::BF16);
    EXPECT_NE(t.get_if<BFloat16>(), nullptr);
    EXPECT_EQ(t.get_if<std::uint16_t>(), nullptr);
}

}  // namespace
}  // namespace quarn
