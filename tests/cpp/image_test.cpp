// image_test.cpp - image record construction and copies, scaling rules, and the storage accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "nifti/image/image.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

// A .nii-like file of `prefix` bytes followed by `payload`, mapped read-only.
SharedMap map_file(const std::string& name, std::size_t prefix, const std::vector<std::uint8_t>& payload) {
    // The file goes under googletest's temporary directory, so separate names keep the tests'
    // files apart.
    const std::string path = ::testing::TempDir() + name;
    std::vector<std::uint8_t> whole(prefix, 0);
    whole.insert(whole.end(), payload.begin(), payload.end());
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before it is mapped.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));
    auto map = MemoryMap::open(path).value();
    std::remove(path.c_str());  // the map keeps the pages
    return map;
}

// Gives n native-order float32 values 0.5, 1.5, 2.5 and so on as raw bytes. Element i is i + 0.5,
// so element 7 is 7.5.
std::vector<std::uint8_t> f32_bytes(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.5f);
    std::vector<std::uint8_t> out(n * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// from_array pads the shape with 1s to seven dims and sets ndim to the array's rank and datatype
// to its element type. The rest are fixed defaults: offset 352, unit pixdim, slope 1 and intercept
// 0, both codes 1 with identity srows, spatial units 2, NIfTI-1, and native order.
TEST(ImageRecord, FromArrayBuildsTheDefaultHeader) {
    const NiftiImage img = NiftiImage::from_array(NdArray<std::uint8_t>::uninit_column_major({4, 5, 6}).value());
    const NiftiHeader& h = img.header;
    EXPECT_EQ(img.shape, (Shape{4, 5, 6}));
    EXPECT_EQ(h.dim, (std::array<std::int64_t, 7>{4, 5, 6, 1, 1, 1, 1}));
    EXPECT_EQ(h.ndim, 3);
    EXPECT_EQ(h.datatype, DataType::U8);
    EXPECT_EQ(h.vox_offset, 352);
    for (double p : h.pixdim) EXPECT_EQ(p, 1.0);
    EXPECT_EQ(h.scl_slope, 1.0);
    EXPECT_EQ(h.scl_inter, 0.0);
    EXPECT_EQ(h.qform_code, 1);
    EXPECT_EQ(h.sform_code, 1);
    EXPECT_EQ(h.srow_x, (std::array<double, 4>{1, 0, 0, 0}));
    EXPECT_EQ(h.srow_z, (std::array<double, 4>{0, 0, 1, 0}));
    EXPECT_EQ(h.quatern_b, 0.0);
    EXPECT_EQ(h.qoffset_x, 0.0);
    EXPECT_EQ(h.spatial_units, 2);
    EXPECT_EQ(h.temporal_units, 0);
    EXPECT_EQ(h.version, NiftiVersion::Nifti1);
    EXPECT_TRUE(h.native_byte_order);
    EXPECT_TRUE(h.descrip.empty());

    const NiftiImage four = NiftiImage::from_array(NdArray<double>::uninit_column_major({2, 3, 4, 5}).value());
    EXPECT_EQ(four.header.ndim, 4);
    EXPECT_EQ(four.header.dim, (std::array<std::int64_t, 7>{2, 3, 4, 5, 1, 1, 1}));

    // A header holds at most seven dims. An eight-axis array gets ndim 7 and drops the eighth
    // extent (2) from dim, while shape keeps all eight.
    const NiftiImage eight = NiftiImage::from_array(NdArray<std::int16_t>::uninit_column_major({2, 1, 1, 1, 1, 1, 3, 2}).value());
    EXPECT_EQ(eight.header.ndim, 7);
    EXPECT_EQ(eight.header.dim, (std::array<std::int64_t, 7>{2, 1, 1, 1, 1, 1, 3}));
    EXPECT_EQ(eight.shape.size(), 8u);

    // A float32 array with the identity gives the same header but for the datatype.
    const AffineMatrixF32 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    // With the identity affine, from_array_with_affine gives the same header as from_array.
    // Resetting the datatype lets the whole headers be compared.
    NiftiImage f = NiftiImage::from_array_with_affine(NdArray<float>::uninit_column_major({4, 5, 6}).value(), identity);
    EXPECT_EQ(f.header.datatype, DataType::F32);
    f.header.datatype = DataType::U8;
    EXPECT_EQ(f.header, h);
}

// The affine's diagonal 2, 3, 4 becomes pixdim[1..3] and is also stored in the srow rows, with
// both codes set to 1.
TEST(ImageRecord, FromArrayWithAffineStoresBothForms) {
    const AffineMatrixF32 scaled = {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}};
    const NiftiImage a = NiftiImage::from_array_with_affine(NdArray<float>::uninit_column_major({2, 2, 2}).value(), scaled);
    EXPECT_EQ(a.header.pixdim[1], 2.0);
    EXPECT_EQ(a.header.pixdim[2], 3.0);
    EXPECT_EQ(a.header.pixdim[3], 4.0);
    EXPECT_EQ(a.header.srow_x, (std::array<double, 4>{2, 0, 0, 0}));
    EXPECT_EQ(a.header.qform_code, 1);
    EXPECT_EQ(a.header.sform_code, 1);
    // Flipping z makes the determinant negative, which shows up as pixdim[0] = -1.
    const AffineMatrixF32 flipped = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
    const NiftiImage b = NiftiImage::from_array_with_affine(NdArray<float>::uninit_column_major({2, 2, 2}).value(), flipped);
    EXPECT_EQ(b.header.pixdim[0], -1.0);
}

// from_parts takes the shape from the header's dims, 10 x 20 x 30, even though the array given
// holds only 3 floats.
TEST(ImageRecord, FromPartsTakesTheShapeFromTheHeader) {
    NiftiHeader h = header_for(DataType::F32, {10, 20, 30});
    const NiftiImage img = NiftiImage::from_parts(h, ImageData(TypedArray(NdArray<float>::uninit_column_major({3}).value())));
    EXPECT_EQ(img.shape, (Shape{10, 20, 30}));
}

TEST(ImageRecord, CloneSharesMapsAndCopiesOwnedArrays) {
    // 352 zero bytes and then 8 floats, so the data range is offset 352, length 32.
    SharedMap map = map_file("clone.nii", 352, f32_bytes(8));
    const std::uint8_t* mapped = map->data();
    auto original = std::make_unique<NiftiImage>(NiftiImage::from_parts(
        header_for(DataType::F32, {8}), ImageData(MemoryMappedData{map, 352, 32})));
    // The weak_ptr shows when the last owner of the map is gone, without keeping the map alive
    // itself.
    std::weak_ptr<const MemoryMap> watch = map;
    map.reset();
    // After the local handle is reset, the map stays alive only through original. The clone must
    // then share it: the buffer pointer is the same and it survives original's destruction.
    NiftiImage copy = original->clone().value();
    EXPECT_EQ(copy.data.bytes()->buffer, mapped);  // same map, no bytes copied
    original.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(copy.to_f32().value().to_vector_column_major()[7], 7.5f);
    copy = NiftiImage();
    EXPECT_TRUE(watch.expired());  // unmapped with its last holder

    // An owned array with a reversed axis keeps its stride and values.
    NiftiImage rev = NiftiImage::from_array(TypedArray(strided<std::int32_t>({0, 1, 2, 3, 4, 5}, ArrayLayout({2, 3}, {-1, 2}, 1))));
    NiftiImage rev_copy = rev.clone().value();
    const auto* a = rev.data.owned()->get_if<std::int32_t>();
    const auto* b = rev_copy.data.owned()->get_if<std::int32_t>();
    EXPECT_EQ(b->strides(), (Strides{-1, 2}));
    EXPECT_NE(a->block_data(), b->block_data());
    EXPECT_EQ(b->to_vector_row_major(), a->to_vector_row_major());
}

// spacing takes pixdim[1] to pixdim[ndim], here four values, as float32. The 9.0 entries beyond
// ndim are left out.
TEST(ImageRecord, SpacingRoundsPixdimToFloat) {
    NiftiHeader h = header_for(DataType::U8, {2, 2, 2, 2});
    h.pixdim = {1.0, 0.1, 0.2, 0.3, 2.0, 9.0, 9.0, 9.0};
    const NiftiImage img = NiftiImage::from_parts(h, ImageData());
    EXPECT_EQ(img.spacing(), (std::vector<float>{0.1f, 0.2f, 0.3f, 2.0f}));
    // 0.1f is slightly above 0.1, which shows the values were rounded to float and not kept as
    // doubles.
    EXPECT_GT(static_cast<double>(img.spacing()[0]), 0.1);
}

// The rule: a slope of 0 becomes 1 and keeps its intercept. A NaN or infinite slope becomes 1 and
// drops the intercept to 0. A NaN intercept is kept. is_unscaled holds only when the result is
// slope 1 and intercept 0, including -0.0, since -0.0 == 0.
TEST(Scaling, OneRuleForEveryConversionAndUnscaledTest) {
    struct Case {
        double slope, inter;
        double want_slope, want_inter;
        bool unscaled;
    };
    const Case cases[] = {
        {1, 0, 1, 0, true},
        {0, 0, 1, 0, true},
        {-0.0, -0.0, 1, -0.0, true},
        {0, 5, 1, 5, false},          // a zero slope keeps its intercept
        {2, 0, 2, 0, false},
        {NAN, 0, 1, 0, true},         // NaN slope: "no scaling"
        {NAN, 7, 1, 0, true},         // ... intercept dropped too
        {INFINITY, 3, 1, 0, true},
        {-INFINITY, 0, 1, 0, true},
        {1, NAN, 1, NAN, false},
        {1e-50, 0, 1e-50, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slope << " " << c.inter);
        NiftiHeader h;
        h.scl_slope = c.slope;
        h.scl_inter = c.inter;
        const LinearScaling s = voxel_scaling(h);
        EXPECT_EQ(s.slope, c.want_slope);
        // A NaN intercept cannot be compared with EXPECT_EQ, so isnan checks it instead.
        if (std::isnan(c.want_inter)) {
            EXPECT_TRUE(std::isnan(s.intercept));
        } else {
            EXPECT_EQ(s.intercept, c.want_inter);
        }
        EXPECT_EQ(is_unscaled(h), c.unscaled);
    }
    // voxel_scaling_f32 applies the same rule in double and then converts. 1e-50 is nonzero, so it
    // is kept, and it then underflows to 0.0f.
    NiftiHeader tiny;
    tiny.scl_slope = 1e-50;  // nonzero, so not replaced; rounds to 0 in float32
    EXPECT_EQ(voxel_scaling_f32(tiny).slope, 0.0f);
}

// Zero copy needs mapped, native-order F32 data at offset 352 with no effective scaling. A NaN
// slope counts as unscaled, while slope 2, intercept 0.5 or a NaN intercept do not. The view also
// exists when the data are scaled. Another byte order, I32/U32 (same size, not float) or offset
// 349 (not a multiple of 4) rule out both.
TEST(Accessors, ZeroCopyAndViewOverMappedFloats) {
    struct Case {
        const char* name;
        DataType dt;
        bool native;
        std::size_t offset;
        double slope, inter;
        bool zero_copy;
        bool view;
    };
    const Case cases[] = {
        {"f32 at 352, unscaled", DataType::F32, true, 352, 1, 0, true, true},
        {"slope 0", DataType::F32, true, 352, 0, 0, true, true},
        {"slope 2", DataType::F32, true, 352, 2, 0, false, true},
        {"intercept 0.5", DataType::F32, true, 352, 1, 0.5, false, true},
        {"intercept -0", DataType::F32, true, 352, 1, -0.0, true, true},
        {"NaN slope reads as unscaled", DataType::F32, true, 352, NAN, 4, true, true},
        {"NaN intercept", DataType::F32, true, 352, 1, NAN, false, true},
        {"other byte order", DataType::F32, false, 352, 1, 0, false, false},
        {"int32", DataType::I32, true, 352, 1, 0, false, false},
        {"uint32", DataType::U32, true, 352, 1, 0, false, false},
        {"offset 349", DataType::F32, true, 349, 1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 24 floats = 96 bytes, one per voxel of 2 x 3 x 4.
        SharedMap map = map_file("view.nii", c.offset, f32_bytes(24));
        const NiftiImage img = NiftiImage::from_parts(header_for(c.dt, {2, 3, 4}, c.native, c.slope, c.inter),
                                                      ImageData(MemoryMappedData{map, c.offset, 96}));
        EXPECT_EQ(img.can_zero_copy(), c.zero_copy);
        const auto view = img.as_f32_view();
        ASSERT_EQ(view.has_value(), c.view);
        if (view) {
            // The view points straight into the map at the data offset. Its shape and column-major
            // strides {1, 2, 6} come from the header dims.
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(view->first), map->data() + c.offset);
            EXPECT_EQ(view->shape, (Shape{2, 3, 4}));
            EXPECT_EQ(view->strides, (Strides{1, 2, 6}));
        }
    }
    // Shared bytes (a .nii.gz) never qualify for zero copy, but are viewable.
    const NiftiImage gz = shared_bytes_image(DataType::F32, true, f32_bytes(6), 352, {6});
    EXPECT_FALSE(gz.can_zero_copy());
    EXPECT_TRUE(gz.as_f32_view().has_value());
    // A range that does not hold one float per voxel gives no view; nor does an offset past the end.
    const NiftiImage short_range = shared_bytes_image(DataType::F32, true, f32_bytes(5), 352, {6});
    EXPECT_FALSE(short_range.as_f32_view().has_value());
    // The map is only 348 bytes, so the data offset 352 lies past its end.
    SharedMap small = map_file("small.nii", 348, {});
    const NiftiImage past = NiftiImage::from_parts(header_for(DataType::F32, {1}), ImageData(MemoryMappedData{small, 352, 4}));
    EXPECT_FALSE(past.can_zero_copy());
    EXPECT_FALSE(past.as_f32_view().has_value());
    // No voxels, an empty range at the end of the map: the view still points at the data's address
    // (arrays built on it need a real pointer, not null).
    const NiftiImage none = NiftiImage::from_parts(header_for(DataType::F32, {0, 3}), ImageData(MemoryMappedData{small, 348, 0}));
    const auto empty_view = none.as_f32_view();
    ASSERT_TRUE(empty_view.has_value());
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(empty_view->first), small->data() + 348);
}

// as_f32_slice needs the owned F32 elements to fill one block without gaps. A negative stride
// still qualifies, and the slice then starts at the block's lowest address.
TEST(Accessors, F32SliceOfOwnedArrays) {
    // Reversed axis 0: the whole block from its lowest address.
    NiftiImage rev = NiftiImage::from_array(TypedArray(strided<float>({0, 1, 2, 3, 4, 5}, ArrayLayout({2, 3}, {-1, 2}, 1))));
    const auto slice = rev.as_f32_slice();
    ASSERT_TRUE(slice.has_value());
    EXPECT_EQ(slice->data(), rev.data.owned()->get_if<float>()->block_data());
    EXPECT_EQ(slice->size(), 6u);
    // Every second element: no slice.
    NiftiImage step = NiftiImage::from_array(TypedArray(strided<float>({0, 1, 2, 3, 4, 5}, ArrayLayout({3}, {2}, 0))));
    EXPECT_FALSE(step.as_f32_slice().has_value());
    EXPECT_TRUE(step.as_f32_view().has_value());  // the view takes any layout
    NiftiImage i16 = NiftiImage::from_array(TypedArray(NdArray<std::int16_t>::uninit_column_major({3}).value()));
    EXPECT_FALSE(i16.as_f32_slice().has_value());
    EXPECT_FALSE(i16.as_f32_view().has_value());
    // Slope 0.5 removes the slice, but a NaN slope reads as unscaled and brings it back.
    rev.header.scl_slope = 0.5;
    EXPECT_FALSE(rev.as_f32_slice().has_value());
    rev.header.scl_slope = NAN;
    EXPECT_TRUE(rev.as_f32_slice().has_value());
}

// An offset of 352 in a 348-byte buffer fails to_owned_data. data_bytes, to_f32 and to_f64 report
// exactly the same error.
TEST(Accessors, ToOwnedDataRefusesAnOffsetPastTheBuffer) {
    auto buffer = ByteBuffer::copy_of(std::vector<std::uint8_t>(348).data(), 348).value();
    const NiftiImage img = NiftiImage::from_parts(header_for(DataType::I16, {2}), ImageData(SharedBytesData{buffer, 352, 4}));
    auto r = img.to_owned_data();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid dimensions: data offset 352 exceeds buffer length 348");
    EXPECT_EQ(img.data_bytes().error().display(), r.error().display());
    EXPECT_EQ(img.to_f32().error().display(), r.error().display());
    EXPECT_EQ(img.to_f64().error().display(), r.error().display());
    // A buffer that ends early: the clipped range does not fill the shape.
    const NiftiImage cut = NiftiImage::from_parts(header_for(DataType::I16, {4}), ImageData(SharedBytesData{buffer, 344, 8}));
    EXPECT_EQ(cut.to_owned_data().error().display(), "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing");
}

// Reinterprets the buffer's bytes as int16 in the machine's order, b.size() / 2 elements.
std::vector<std::int16_t> as_i16(const ByteBuffer& b) {
    std::vector<std::int16_t> out(b.size() / 2);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
}

TEST(Accessors, DataBytesAreColumnMajorWhateverTheLayout) {
    // Value 10 i + j at index (i, j) of a 2x3 array, in three layouts.
    const std::vector<std::int16_t> want = {0, 10, 1, 11, 2, 12};
    struct Case {
        const char* name;
        std::vector<std::int16_t> block;
        ArrayLayout layout;
    };
    const Case cases[] = {
        {"row-major", {0, 1, 2, 10, 11, 12}, ArrayLayout::row_major({2, 3})},
        {"column-major", {0, 10, 1, 11, 2, 12}, ArrayLayout::column_major({2, 3})},
        {"axis 0 reversed", {10, 0, 11, 1, 12, 2}, ArrayLayout({2, 3}, {-1, 2}, 1)},
        {"permuted", {0, 1, 2, 10, 11, 12}, ArrayLayout({2, 3}, {3, 1}, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout holds the same logical values, and data_bytes must give them in column-major
        // order every time.
        const NiftiImage img = NiftiImage::from_array(TypedArray(strided<std::int16_t>(c.block, c.layout)));
        auto bytes = img.data_bytes();
        ASSERT_TRUE(bytes.ok()) << bytes.error().display();
        EXPECT_EQ(as_i16(**bytes), want);
    }
    // A stride of 2 leaves gaps, and data_bytes refuses arrays that are not contiguous.
    const NiftiImage gaps = NiftiImage::from_array(TypedArray(strided<std::int16_t>({0, 1, 2, 3, 4, 5}, ArrayLayout({3}, {2}, 0))));
    EXPECT_EQ(gaps.data_bytes().error().display(), "array not contiguous: Array must be contiguous for serialization");

    // Mapped big-endian int16: swapped into the machine's order.
    SharedMap map = map_file("be.nii", 352, {0x01, 0x02, 0xFF, 0xFE});
    // native is false, so each 2-byte element is reversed: 01 02 becomes 0x0102, and FF FE becomes
    // 0xFFFE, which is -2 as int16.
    const NiftiImage be = NiftiImage::from_parts(header_for(DataType::I16, {2}, false), ImageData(MemoryMappedData{map, 352, 4}));
    EXPECT_EQ(as_i16(*be.data_bytes().value()), (std::vector<std::int16_t>{0x0102, -2}));

    // A buffer that ends early fails the shape check.
    auto short_buffer = ByteBuffer::copy_of(std::vector<std::uint8_t>(354).data(), 354).value();
    const NiftiImage cut = NiftiImage::from_parts(header_for(DataType::I16, {2}), ImageData(SharedBytesData{short_buffer, 352, 4}));
    EXPECT_EQ(cut.data_bytes().error().display(), "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing");

    // An empty array gives no bytes; more than seven axes cannot be described by a header.
    EXPECT_EQ(NiftiImage::from_array(TypedArray(NdArray<float>::uninit_column_major({0, 4}).value())).data_bytes().value()->size(), 0u);
    const NiftiImage eight = NiftiImage::from_array(TypedArray(NdArray<std::uint8_t>::uninit_column_major({1, 1, 1, 1, 1, 1, 1, 2}).value()));
    EXPECT_EQ(eight.data_bytes().error().kind(), ErrorKind::InvalidDimensions);
}

TEST(Accessors, DataBytesOfByteBackedImagesAreTheNativeElements) {
    // Every type in both byte orders, below and above the pool threshold, at an odd offset: the
    // saved bytes are each element with its bytes put in the machine's order.
    const DataType types[] = {DataType::U8,  DataType::I8,  DataType::I16, DataType::U16, DataType::I32, DataType::U32,
                              DataType::I64, DataType::U64, DataType::F16, DataType::BF16, DataType::F32, DataType::F64};
    for (DataType dt : types)
        for (bool native : {true, false})
            for (std::size_t count : {std::size_t{13}, (std::size_t{1} << 20) / bytes_per_voxel(dt) + 3}) {
                SCOPED_TRACE(::testing::Message() << short_name(dt) << (native ? " native " : " swapped ") << count);
                const std::size_t esize = bytes_per_voxel(dt);
                std::vector<std::uint8_t> bytes(count * esize);
                // Byte i is i * 7 + i / 251, cut to 8 bits. Neighbouring bytes differ, so any
                // reordering within an element changes the output.
                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
                // Offset 353 is odd, so no element starts on its natural alignment.
                const NiftiImage img = shared_bytes_image(dt, native, bytes, 353, {count});
                auto out = img.data_bytes();
                ASSERT_TRUE(out.ok()) << out.error().display();
                ASSERT_EQ((*out)->size(), bytes.size());
                for (std::size_t i = 0; i < count; ++i)
                    for (std::size_t b = 0; b < esize; ++b) {
                        // For non-native data, byte b of each output element comes from byte esize
                        // - 1 - b of the input element; native data are copied byte for byte.
                        const std::size_t from = native ? b : esize - 1 - b;
                        ASSERT_EQ((*out)->data()[i * esize + b], bytes[i * esize + from]) << i;
                    }
            }
}

}  // namespace
}  // namespace quarn
