// spatial_test.cpp - flips, crop or pad and crop to a box: voxels by logical position, headers and affines.
#include "transforms/spatial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "nifti/image/image.hpp"
#include "transforms/orientation.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using transforms::spatial::crop_or_pad;
using transforms::spatial::crop_region;
using transforms::spatial::flip;

// Calls f(index) for every multi-index of `shape`, axis 0 fastest.
void for_each_index(const Shape& shape, const std::function<void(const std::vector<std::uint64_t>&)>& f) {
    for (std::uint64_t len : shape)
        if (len == 0) return;
    std::vector<std::uint64_t> index(shape.size(), 0);
    for (;;) {
        f(index);
        std::size_t a = 0;
        for (; a < shape.size(); ++a) {
            if (++index[a] < shape[a]) break;
            index[a] = 0;
        }
        if (a == shape.size()) return;
    }
}

// An int16 volume whose voxels are numbered 1, 2, 3, ... in column-major order (0 never occurs, so a
// zero in a result is padding), laid out as `layout` asks; slope 2 and intercept 1 must survive.
NiftiImage numbered(const Shape& shape, ArrayLayout (*layout)(Shape) = ArrayLayout::column_major) {
    const ArrayLayout wanted = layout(shape);
    // Room for layouts with gaps between voxels (at most one element per voxel).
    std::vector<std::int16_t> block(static_cast<std::size_t>(2 * wanted.size()));
    std::int16_t next = 1;
    for_each_index(shape, [&](const std::vector<std::uint64_t>& i) { block[wanted.offset_of(i)] = next++; });
    NiftiImage img = NiftiImage::from_array(TypedArray(strided(block, wanted)));
    img.header.scl_slope = 2.0;
    img.header.scl_inter = 1.0;
    return img;
}

// Column-major layout with every axis reversed: what a flip of all axes leaves.
ArrayLayout reversed_column_major(Shape shape) {
    ArrayLayout c = ArrayLayout::column_major(shape);
    Strides s = c.strides();
    std::int64_t first = 0;
    for (std::size_t a = 0; a < s.size(); ++a) {
        first += static_cast<std::int64_t>(shape[a] - 1) * s[a];
        s[a] = -s[a];
    }
    return ArrayLayout(std::move(shape), std::move(s), static_cast<std::size_t>(first));
}

// Column-major with a gap after every voxel (strides doubled): an owned array that is not contiguous.
ArrayLayout gapped_column_major(Shape shape) {
    Strides s = ArrayLayout::column_major(shape).strides();
    for (auto& stride : s) stride *= 2;
    return ArrayLayout(std::move(shape), std::move(s), 0);
}

std::int16_t voxel(const NiftiImage& img, const std::vector<std::uint64_t>& index) {
    return img.data.owned()->get_if<std::int16_t>()->at(index);
}

// A rotated, scaled and shifted affine, so each axis moves the origin along its own world direction.
AffineMatrixF32 oblique_affine() {
    return {{{0.0f, -1.5f, 0.25f, 10.0f}, {2.0f, 0.0f, 0.0f, -20.0f}, {0.0f, 0.5f, 3.0f, 5.5f}, {0, 0, 0, 1}}};
}

// World position of a (possibly negative) voxel position under the affine, in double precision.
std::array<double, 3> world(const AffineMatrixF32& m, const std::array<double, 3>& v) {
    std::array<double, 3> w{};
    for (std::size_t r = 0; r < 3; ++r)
        w[r] = double(m[r][0]) * v[0] + double(m[r][1]) * v[1] + double(m[r][2]) * v[2] + double(m[r][3]);
    return w;
}

void expect_origin_at(const NiftiImage& out, const AffineMatrixF32& source, const std::array<double, 3>& voxel_pos) {
    const AffineMatrixF32 a = affine_f32(out.header);
    const auto expected = world(source, voxel_pos);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(a[r][3], expected[r], 1e-4) << "row " << r;
    // The linear part is the source's; both forms are written.
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(a[r][c], source[r][c]);
    EXPECT_EQ(out.header.sform_code, 1);
    EXPECT_EQ(out.header.qform_code, 1);
}

// ---- flip ----

struct FlipCase {
    std::vector<std::uint64_t> axes;
    std::array<bool, 3> reversed;  // net effect per axis
};

TEST(Flip, ReversesTheListedAxesWhateverTheInputLayout) {
    const FlipCase cases[] = {
        {{}, {false, false, false}},    {{0}, {true, false, false}},     {{1}, {false, true, false}},
        {{2}, {false, false, true}},    {{0, 1}, {true, true, false}},   {{0, 0}, {false, false, false}},
        {{2, 0, 2}, {true, false, false}}, {{0, 1, 2}, {true, true, true}},
    };
    ArrayLayout (*layouts[])(Shape) = {ArrayLayout::column_major, ArrayLayout::row_major, reversed_column_major};
    const Shape shape{4, 3, 5};
    for (auto layout : layouts) {
        const NiftiImage img = numbered(shape, layout);
        for (const FlipCase& c : cases) {
            auto out = flip(img, c.axes);
            ASSERT_TRUE(out.ok()) << out.error().display();
            EXPECT_EQ(out->shape, shape);
            EXPECT_TRUE(out->header == img.header);
            for_each_index(shape, [&](const std::vector<std::uint64_t>& i) {
                std::vector<std::uint64_t> from = i;
                for (std::size_t a = 0; a < 3; ++a)
                    if (c.reversed[a]) from[a] = shape[a] - 1 - i[a];
                ASSERT_EQ(voxel(*out, i), voxel(img, from));
            });
        }
    }
}

TEST(Flip, DecodesByteBackedVoxelsFirst) {
    // Big-endian int16 voxels 1..6 over shape (3, 2): flipping axis 0 gives 3 2 1 / 6 5 4.
    const std::vector<std::uint8_t> be = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
    const NiftiImage img = shared_bytes_image(DataType::I16, false, be, 352, {3, 2});
    auto out = flip(img, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data.owned()->get_if<std::int16_t>()->to_vector_column_major(),
              (std::vector<std::int16_t>{3, 2, 1, 6, 5, 4}));
    EXPECT_TRUE(out->header == img.header);
}

TEST(Flip, RefusesAnAxisBeyondTheImageBeforeReadingData) {
    // The storage is unreadable (offset past the buffer): the axis check must come first.
    NiftiImage img = shared_bytes_image(DataType::I16, true, {}, 0, {2, 2, 2});
    img.data = ImageData(SharedBytesData{ByteBuffer::allocate(4).value(), 100, 16});
    auto out = flip(img, std::vector<std::uint64_t>{0, 3});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "invalid dimensions: Axis 3 out of bounds for image with 3 dimensions");
}

// ---- crop_or_pad ----

struct CropPadCase {
    Shape shape;
    Shape target;
};

TEST(CropOrPad, CentresTheKeptBlockAndPadsWithZeros) {
    const CropPadCase cases[] = {
        {{5, 4, 3}, {2, 4, 6}},  // crop (odd cut), keep, pad (odd zero)
        {{2, 5, 4}, {5, 2, 4}},  // pad (odd), crop (odd), keep
        {{6, 6, 6}, {3, 8, 1}},
        {{3, 3, 3}, {3, 3, 3}},
        {{4, 5, 3}, {4, 3, 3}},  // whole rows along axis 0, cut along axis 1
        {{4, 4, 6}, {4, 4, 3}},  // whole planes, cut along the slowest axis
        {{4, 3, 2, 5}, {2, 3, 4, 3}},  // a fourth axis is cropped or padded too
    };
    ArrayLayout (*layouts[])(Shape) = {ArrayLayout::column_major, ArrayLayout::row_major, reversed_column_major,
                                       gapped_column_major};
    for (const CropPadCase& c : cases) {
        for (auto layout : layouts) {
            NiftiImage img = numbered(c.shape, layout);
            img.header.set_affine_f32(oblique_affine());
            auto out = crop_or_pad(img, c.target);
            ASSERT_TRUE(out.ok()) << out.error().display();
            EXPECT_EQ(out->shape, c.target);
            EXPECT_EQ(out->header.ndim, c.shape.size());
            for (std::size_t k = 0; k < 7; ++k)
                EXPECT_EQ(out->header.dim[k], k < c.target.size() ? static_cast<std::int64_t>(c.target[k]) : 1);
            EXPECT_EQ(out->header.datatype, DataType::I16);
            EXPECT_EQ(out->header.scl_slope, 2.0);
            EXPECT_EQ(out->header.scl_inter, 1.0);
            // Output index o on an axis reads input o + (c - t) / 2 when cropping, o - (t - c) / 2 when padding.
            std::vector<std::int64_t> shift(c.shape.size());
            for (std::size_t a = 0; a < c.shape.size(); ++a) {
                const auto cur = static_cast<std::int64_t>(c.shape[a]), t = static_cast<std::int64_t>(c.target[a]);
                shift[a] = t < cur ? (cur - t) / 2 : -((t - cur) / 2);
            }
            for_each_index(c.target, [&](const std::vector<std::uint64_t>& o) {
                std::vector<std::uint64_t> from(o.size());
                bool inside = true;
                for (std::size_t a = 0; a < o.size(); ++a) {
                    const std::int64_t i = static_cast<std::int64_t>(o[a]) + shift[a];
                    inside &= i >= 0 && i < static_cast<std::int64_t>(c.shape[a]);
                    from[a] = static_cast<std::uint64_t>(i);
                }
                ASSERT_EQ(voxel(*out, o), inside ? voxel(img, from) : 0);
            });
            // The first output voxel sits where input position `shift` was (only the first three axes move it).
            expect_origin_at(*out, oblique_affine(), {double(shift[0]), double(shift[1]), double(shift[2])});
        }
    }
}

TEST(CropOrPad, WorkedExamplesAlongOneAxis) {
    // 5 -> 2 keeps input 1 and 2 and moves the origin by +1 column 0; 2 -> 5 puts the input at 1 and 2.
    auto crop = crop_or_pad(numbered({5, 1, 1}), std::vector<std::uint64_t>{2, 1, 1});
    ASSERT_TRUE(crop.ok());
    EXPECT_EQ(crop->data.owned()->get_if<std::int16_t>()->to_vector_column_major(), (std::vector<std::int16_t>{2, 3}));
    EXPECT_EQ(crop->header.affine()[0][3], 1.0);
    auto pad = crop_or_pad(numbered({2, 1, 1}), std::vector<std::uint64_t>{5, 1, 1});
    ASSERT_TRUE(pad.ok());
    EXPECT_EQ(pad->data.owned()->get_if<std::int16_t>()->to_vector_column_major(),
              (std::vector<std::int16_t>{0, 1, 2, 0, 0}));
    EXPECT_EQ(pad->header.affine()[0][3], -1.0);
}

TEST(CropOrPad, PadsAnEmptyImageWithZeros) {
    const NiftiImage img = NiftiImage::from_array(NdArray<float>::uninit_column_major({0, 2, 2}).value());
    auto out = crop_or_pad(img, std::vector<std::uint64_t>{3, 2, 1});
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->data.owned()->get_if<float>()->to_vector_column_major(), std::vector<float>(6, 0.0f));
}

TEST(CropOrPad, ReadsByteBackedVoxels) {
    // Little-endian uint8 0..7 over (2, 2, 2), cropped to its second plane along axis 0.
    const NiftiImage img = shared_bytes_image(DataType::U8, true, {0, 1, 2, 3, 4, 5, 6, 7}, 352, {2, 2, 2});
    auto out = crop_or_pad(img, std::vector<std::uint64_t>{1, 2, 2});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data.owned()->get_if<std::uint8_t>()->to_vector_column_major(),
              (std::vector<std::uint8_t>{0, 2, 4, 6}));
}

struct RefusalCase {
    Shape shape;
    std::vector<std::uint64_t> target;
    ErrorKind kind;
    const char* display;
};

TEST(CropOrPad, ReadsBigEndianBytesInPlace) {
    // Big-endian int16 voxels numbered 1, 2, 3, ... over (5, 4, 3), 3 bytes into the buffer: the box comes out
    // in the machine's order, zeros around it, and a range one byte short is refused.
    const Shape shape{5, 4, 3};
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t v = 1; v <= 60; ++v) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    const NiftiImage img = shared_bytes_image(DataType::I16, false, bytes, 3, shape, 2.0, 1.0);
    const NiftiImage reference = numbered(shape);
    for (const Shape& target : {Shape{3, 6, 3}, Shape{7, 2, 4}, Shape{5, 4, 3}}) {
        auto out = crop_or_pad(img, target);
        auto expected = crop_or_pad(reference, target);
        ASSERT_TRUE(out.ok() && expected.ok()) << out.error().display();
        EXPECT_EQ(out->data.owned()->get_if<std::int16_t>()->to_vector_column_major(),
                  expected->data.owned()->get_if<std::int16_t>()->to_vector_column_major());
    }
    bytes.pop_back();
    auto refused = crop_or_pad(shared_bytes_image(DataType::I16, false, bytes, 3, shape), Shape{3, 3, 3});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidDimensions);
}

TEST(CropOrPad, RefusesBadTargetsAndImagesNoHeaderDescribes) {
    const RefusalCase cases[] = {
        {{4, 4, 4}, {4, 4}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target shape dimensions 2 must match image dimensions 3"},
        {{4, 4, 4, 2}, {4, 4, 4}, ErrorKind::InvalidDimensions,
         "invalid dimensions: Target shape dimensions 3 must match image dimensions 4"},
        {{4, 4, 4}, {64, 0, 64}, ErrorKind::InvalidDimensions, "invalid dimensions: Target shape dimension 1 cannot be 0"},
        {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, ErrorKind::InvalidDimensions,
         "invalid dimensions: image has 8 axes but a NIfTI header describes at most 7"},
        // The product of the target wraps 64 bits: refused before anything is allocated.
        {{1, 1, 1}, {1ull << 40, 1ull << 40, 1ull << 40}, ErrorKind::AllocationFailed,
         "memory allocation failed: an array of shape [1099511627776, 1099511627776, 1099511627776] with 1-byte "
         "elements does not fit in memory"},
    };
    for (const RefusalCase& c : cases) {
        const NiftiImage img = NiftiImage::from_array(NdArray<std::uint8_t>::uninit_column_major(c.shape).value());
        auto out = crop_or_pad(img, c.target);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind(), c.kind);
        EXPECT_EQ(out.error().display(), c.display);
    }
    const NiftiImage eight = NiftiImage::from_array(NdArray<std::uint8_t>::uninit_column_major(Shape(8, 1)).value());
    EXPECT_EQ(flip(eight, std::vector<std::uint64_t>{0}).error().display(),
              "invalid dimensions: image has 8 axes but a NIfTI header describes at most 7");
}

// ---- crop_region ----

struct RegionCase {
    std::array<std::uint64_t, 3> start, end;
    Shape size;
};

TEST(CropRegion, ClampsTheBoxAndMovesTheOriginToItsFirstVoxel) {
    const RegionCase cases[] = {
        {{1, 0, 2}, {3, 3, 4}, {2, 3, 2}},
        {{1, 1, 1}, {1000, 1000, 1000}, {4, 2, 3}},  // ends clamped to the volume
        {{2, 0, 0}, {1, 3, 4}, {0, 3, 4}},           // end below start: empty axis
        {{9, 0, 0}, {12, 3, 4}, {0, 3, 4}},          // start beyond the volume: empty at the far face
    };
    for (const RegionCase& c : cases) {
        NiftiImage img = numbered({5, 3, 4}, ArrayLayout::row_major);
        img.header.set_affine_f32(oblique_affine());
        auto out = crop_region(img, c.start, c.end);
        ASSERT_TRUE(out.ok()) << out.error().display();
        EXPECT_EQ(out->shape, c.size);
        EXPECT_EQ(out->header.ndim, 3);
        EXPECT_EQ(out->header.datatype, DataType::I16);
        EXPECT_EQ(out->header.scl_slope, 2.0);
        for_each_index(c.size, [&](const std::vector<std::uint64_t>& o) {
            ASSERT_EQ(voxel(*out, o), voxel(img, {c.start[0] + o[0], c.start[1] + o[1], c.start[2] + o[2]}));
        });
        std::array<double, 3> first{};
        for (std::size_t a = 0; a < 3; ++a) first[a] = double(std::min<std::uint64_t>(c.start[a], img.shape[a]));
        expect_origin_at(*out, oblique_affine(), first);
    }
}

TEST(CropRegion, LargeBoxOfA64CubeAndTheThreeAxisRule) {
    const NiftiImage cube = NiftiImage::from_array(NdArray<float>::uninit_column_major({64, 64, 64}).value());
    auto out = crop_region(cube, {10, 10, 10}, {1000, 1000, 1000});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->shape, (Shape{54, 54, 54}));
    EXPECT_EQ(out->header.affine()[0][3], 10.0);
    const NiftiImage four = NiftiImage::from_array(NdArray<float>::uninit_column_major({4, 4, 4, 1}).value());
    EXPECT_EQ(crop_region(four, {0, 0, 0}, {1, 1, 1}).error().display(),
              "invalid dimensions: crop requires a 3D image, got 4 dimensions");
}

}  // namespace
}  // namespace quarn
