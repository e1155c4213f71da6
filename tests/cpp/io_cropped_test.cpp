// io_cropped_test.cpp - the crop core against a voxel-by-voxel reference, its checks, and the cropped header.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "nifti/io/cropped.hpp"

namespace quarn::nifti::io {
namespace {

// An offset or extent of this size makes offset + shape wrap in 64 bits, unless the checks guard
// against it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A whole NIfTI-1 file in memory: header bytes (not read by the core beyond what it is given), fill to 352,
// then dims[0] x dims[1] x dims[2] x volumes voxels of `bpv` bytes, each byte a function of its position.
struct FileInMemory {
    NiftiHeader header;
    std::vector<std::uint8_t> bytes;
};

// Files with volumes > 1 are 4-D. The affine has voxel sizes 2, 2 and 3 and translation (-100,
// -120, -80). Voxel data starts at 352, the NIfTI-1 offset.
FileInMemory file_of(DataType type, std::array<std::int64_t, 3> dims, std::int64_t volumes = 1) {
    FileInMemory f;
    f.header.datatype = type;
    f.header.ndim = volumes > 1 ? 4 : 3;
    f.header.dim = {dims[0], dims[1], dims[2], volumes, 1, 1, 1};
    f.header.set_affine({{{2, 0, 0, -100}, {0, 2, 0, -120}, {0, 0, 3, -80}, {0, 0, 0, 1}}});
    f.bytes.resize(352 + f.header.data_size_bytes());
    // Each byte depends on its position, so a byte copied from the wrong place shows up as a
    // mismatch.
    for (std::size_t i = 352; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return f;
}

// The box's bytes, voxel by voxel.
std::vector<std::uint8_t> reference_box(const FileInMemory& f, const Box3& o, const Box3& s) {
    // The x index varies fastest, then y, then z, as in the file's voxel layout.
    const std::size_t bpv = bytes_per_voxel(f.header.datatype);
    const auto nx = static_cast<std::size_t>(f.header.dim[0]), ny = static_cast<std::size_t>(f.header.dim[1]);
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k < s[2]; ++k)
        for (std::size_t j = 0; j < s[1]; ++j)
            for (std::size_t i = 0; i < s[0]; ++i) {
                // For example, F64 in a 7 x 5 grid with offset {2, 1, 3} and i = j = k = 0 gives
                // 352 + ((3*5 + 1)*7 + 2)*8 = 352 + 912 = 1264.
                const std::size_t at = 352 + (((o[2] + k) * ny + (o[1] + j)) * nx + (o[0] + i)) * bpv;
                out.insert(out.end(), f.bytes.begin() + at, f.bytes.begin() + at + bpv);
            }
    return out;
}

Result<NiftiImage> crop(const FileInMemory& f, const Box3& o, const Box3& s) {
    // The data offset is 352, where file_of placed the voxels.
    return crop_from_buffer(f.header, f.bytes.data(), f.bytes.size(), 352, o, s);
}

TEST(CropCore, EveryCopyStrategySerialAndParallelMatchesTheReference) {
    const struct {
        DataType type;
        std::array<std::int64_t, 3> dims;
        Box3 offset, shape;
    } cases[] = {
        {DataType::U8, {7, 5, 6}, {0, 0, 1}, {7, 5, 4}},             // whole slices
        {DataType::I16, {7, 5, 6}, {0, 1, 0}, {7, 3, 6}},            // whole rows
        {DataType::F64, {7, 5, 6}, {2, 1, 3}, {4, 3, 2}},            // row by row
        {DataType::F32, {7, 5, 6}, {6, 4, 5}, {1, 1, 1}},            // the last voxel
        {DataType::F32, {130, 128, 6}, {0, 0, 0}, {130, 128, 6}},    // > 64 KiB slices, 6 of them: parallel
        {DataType::U16, {300, 120, 5}, {0, 7, 0}, {300, 110, 5}},
        {DataType::I32, {140, 130, 6}, {3, 2, 1}, {130, 127, 5}},
        {DataType::F32, {128, 128, 6}, {0, 0, 0}, {128, 128, 6}},    // exactly 64 KiB slices: serial
    };
    // Each case is checked byte for byte against the voxel-by-voxel reference, and its shape
    // against the box.
    for (const auto& c : cases) {
        const FileInMemory f = file_of(c.type, c.dims);
        auto r = crop(f, c.offset, c.shape);
        ASSERT_TRUE(r.ok()) << r.error().display();
        const auto bytes = r->data.bytes();
        ASSERT_TRUE(bytes.has_value());
        const std::vector<std::uint8_t> got(bytes->buffer + bytes->data_offset,
                                            bytes->buffer + bytes->data_offset + bytes->data_length);
        EXPECT_EQ(got, reference_box(f, c.offset, c.shape)) << c.dims[0] << "x" << c.dims[1];
        EXPECT_EQ(r->shape, (Shape{c.shape[0], c.shape[1], c.shape[2]}));
    }
}

TEST(CropCore, HeaderOfTheBox) {
    FileInMemory f = file_of(DataType::I16, {30, 40, 20}, 2);
    f.header.sform_code = 2;
    f.header.scl_slope = 2.5;
    auto r = crop(f, {10, 20, 5}, {4, 4, 4});
    ASSERT_TRUE(r.ok());
    const NiftiHeader& h = r->header;
    // The source is 4-D with two volumes, and the crop comes out 3-D with dim[3] = 1.
    EXPECT_EQ(h.ndim, 3);
    EXPECT_EQ(h.dim, (std::array<std::int64_t, 7>{4, 4, 4, 1, 1, 1, 1}));
    EXPECT_EQ(h.vox_offset, 352);
    EXPECT_EQ(h.sform_code, 2);
    // The crop's header has qform_code 1.
    EXPECT_EQ(h.qform_code, 1);
    EXPECT_EQ(h.scl_slope, 2.5);
    const AffineMatrix a = h.affine();
    // The new origin is the old one plus the affine applied to the offset: x is -100 + 2*10 = -80,
    // y is -120 + 2*20 = -80, and z is -80 + 3*5 = -65.
    EXPECT_EQ(a[0][3], -80.0);
    EXPECT_EQ(a[1][3], -80.0);
    EXPECT_EQ(a[2][3], -65.0);

    f.header.version = NiftiVersion::Nifti2;
    f.header.sform_code = 0;
    auto r2 = crop(f, {0, 0, 0}, {1, 1, 1});
    ASSERT_TRUE(r2.ok());
    // A NIfTI-2 header gives the crop a data offset of 544 instead of 352.
    EXPECT_EQ(r2->header.vox_offset, 544);
    // An sform_code of 0 in the source becomes 1 in the crop.
    EXPECT_EQ(r2->header.sform_code, 1);
}

TEST(CropCore, ChecksInOrderWithoutWrapping) {
    const FileInMemory f = file_of(DataType::U8, {25, 4, 3});
    const struct {
        Box3 offset, shape;
        const char* text;
    } cases[] = {
        {{0, 0, 0}, {2, 0, 0}, "Crop shape dimension 1 cannot be zero"},
        {{99, 99, 99}, {1, 1, 0}, "Crop shape dimension 2 cannot be zero"},
        {{10, 0, 0}, {20, 1, 1}, "Crop region exceeds dimension 0: 10 + 20 > 25"},
        {{0, kMax, 0}, {1, 2, 1}, "Crop region exceeds dimension 1: 18446744073709551615 + 2 > 4"},
        {{0, 0, 2}, {1, 1, kMax}, "Crop region exceeds dimension 2: 2 + 18446744073709551615 > 3"},
    };
    for (const auto& c : cases) {
        auto r = crop(f, c.offset, c.shape);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDimensions);
        EXPECT_EQ(r.error().detail(), c.text);
    }
    // The data needs 25 * 4 * 3 = 300 bytes after offset 352, or 652 in all, and the buffer is one
    // byte short at 651.
    auto short_buffer = crop_from_buffer(f.header, f.bytes.data(), f.bytes.size() - 1, 352, {0, 0, 0}, {1, 1, 1});
    ASSERT_FALSE(short_buffer.ok());
    EXPECT_EQ(short_buffer.error().detail(), "Buffer too small: need 300 bytes for data but buffer is 651 bytes (offset 352)");
    auto short_map = crop_from_mmap(f.header, f.bytes.data(), f.bytes.size() - 1, 352, {0, 0, 0}, {1, 1, 1});
    ASSERT_FALSE(short_map.ok());
    EXPECT_EQ(short_map.error().detail(), "File too small: need 300 bytes for data but mmap is 651 bytes (offset 352)");
    // kMax - 10 plus 300 bytes of data cannot be represented, and this is caught before any size
    // comparison.
    auto past_end = crop_from_buffer(f.header, f.bytes.data(), f.bytes.size(), kMax - 10, {0, 0, 0}, {1, 1, 1});
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().detail(), "Data offset + size would overflow");

    FileInMemory huge = file_of(DataType::F64, {1, 1, 1});
    // 2^40 * 2^30 voxels of 8 bytes is 2^73 bytes, past what 64 bits can count.
    huge.header.dim = {std::int64_t{1} << 40, std::int64_t{1} << 30, 1, 1, 1, 1, 1};
    auto too_large = crop_from_buffer(huge.header, huge.bytes.data(), huge.bytes.size(), 352, {0, 0, 0},
                                      {std::uint64_t{1} << 40, std::uint64_t{1} << 30, 1});
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().detail(), "Crop region too large: [1099511627776, 1073741824, 1] x 8 bytes would overflow");
    // A 1 x 1 x 1 box passes the region check, so the overflow is caught on the whole volume's
    // size instead.
    auto volume = crop_from_buffer(huge.header, huge.bytes.data(), huge.bytes.size(), 352, {0, 0, 0}, {1, 1, 1});
    ASSERT_FALSE(volume.ok());
    EXPECT_EQ(volume.error().detail(), "Volume too large: [1099511627776, 1073741824, 1] x 8 bytes would overflow");
}

TEST(CropCore, CentredOffset) {
    NiftiHeader h;
    h.dim = {100, 120, 80, 1, 1, 1, 1};
    // Each axis gets (dim - box) / 2: (100 - 64) / 2 = 18, (120 - 64) / 2 = 28, and (80 - 64) / 2
    // = 8.
    EXPECT_EQ(centred_box_offset(h, {64, 64, 64}, std::nullopt), (Box3{18, 28, 8}));
    // An axis where the box is larger than the image, 128 > 100 or 81 > 80, gets offset 0.
    EXPECT_EQ(centred_box_offset(h, {128, 64, 81}, std::nullopt), (Box3{0, 28, 0}));
    // When an explicit offset is given, it is returned unchanged.
    EXPECT_EQ(centred_box_offset(h, {1, 1, 1}, Box3{5, 6, 7}), (Box3{5, 6, 7}));
}

}  // namespace
}  // namespace quarn::nifti::io
