// tensor_array_test.cpp - the array handed to tensor frameworks: private file maps, exact stored values, scaled float32.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "io_test_support.hpp"
#include "nifti/image/tensor_array.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using testing_io::Bytes;
using testing_io::TempDir;

// `values` stored as T in the given byte order.
template <class T>
Bytes stored_bytes(const std::vector<T>& values, bool native) {
    // The buffer starts as a straight copy of the in-memory representation, which is the native
    // byte order.
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    // For the other byte order, each element's sizeof(T) bytes are reversed in place; an int16 of
    // 0x0102 has its two bytes swapped.
    if (!native) {
        for (std::size_t i = 0; i < out.size(); i += sizeof(T)) std::reverse(out.begin() + i, out.begin() + i + sizeof(T));
    }
    return out;
}

// A memory-mapped image over a file of `offset` zero bytes followed by `payload`; the file stays.
NiftiImage mapped_image(const std::string& path, DataType type, bool native, std::size_t offset, const Bytes& payload,
                        Shape shape, double slope = 1.0, double inter = 0.0) {
    // The file is `offset` zero bytes and then the payload, so the mapped window of payload.size()
    // bytes starts at `offset`. A misaligned offset such as 353 therefore misaligns every element.
    Bytes whole(offset, 0);
    whole.insert(whole.end(), payload.begin(), payload.end());
    testing_io::write_file_bytes(path, whole);
    // `.value()` requires the open to succeed. The map keeps referring to the file's contents even
    // if the path is replaced afterwards.
    SharedMap map = MemoryMap::open(path).value();
    return NiftiImage::from_parts(header_for(type, shape, native, slope, inter),
                                  ImageData(MemoryMappedData{std::move(map), offset, payload.size()}));
}

// The owned array of an answer, checked to be one dense block without negative strides.
template <class T>
const NdArray<T>& owned_answer(const TensorArray& answer) {
    // The answer is a variant: a PrivateMappedF32 answer is not a TypedArray, so this pointer is
    // null for it.
    const TypedArray* typed = std::get_if<TypedArray>(&answer);
    EXPECT_NE(typed, nullptr);
    const NdArray<T>* array = typed->get_if<T>();
    EXPECT_NE(array, nullptr) << "element type " << static_cast<int>(typed->element_type());
    // "One dense block" means either full row-major or full column-major order.
    EXPECT_TRUE(array->is_row_major() || array->is_column_major());
    for (std::int64_t stride : array->strides()) EXPECT_GE(stride, 0);
    return *array;
}

// Twelve values fill the 2x3x2 and {12} shapes below and include 1e30 and -0.0.
const std::vector<float> kFloats = {0.5f, -1.25f, 3.0f, 1e30f, -0.0f, 7.0f, 8.5f, -9.0f, 10.0f, 11.0f, 12.0f, 13.0f};

// A native, aligned float32 file map with unit scaling is answered with its own copy-on-write
// mapping rather than a copy.
TEST(TensorArray, MappedFloat32IsAPrivateWritableMapOfTheFile) {
    TempDir dir;
    const std::string path = dir.file("f32.nii");
    const NiftiImage image = mapped_image(path, DataType::F32, true, 352, stored_bytes(kFloats, true), {2, 3, 2});
    ASSERT_TRUE(image.can_zero_copy());
    const Bytes file_before = testing_io::read_file_bytes(path);

    TensorArray first = array_for_tensor(image, true).value();
    const auto* pages = std::get_if<PrivateMappedF32>(&first);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->shape, (Shape{2, 3, 2}));
    // The strides are in elements and column-major for shape {2,3,2}: 1, then 2, then 2*3 = 6.
    EXPECT_EQ(pages->strides, (Strides{1, 2, 6}));
    EXPECT_NE(pages->first, image.as_f32_view()->first);  // its own mapping, not the shared one
    EXPECT_EQ(std::vector<float>(pages->first, pages->first + kFloats.size()), kFloats);

    // Every element is overwritten through the private mapping, and then neither the image's
    // shared view nor the file bytes may show the change.
    for (std::size_t i = 0; i < kFloats.size(); ++i) pages->first[i] = -100.0f;
    const NdView<float> shared = *image.as_f32_view();
    EXPECT_EQ(std::vector<float>(shared.first, shared.first + kFloats.size()), kFloats);
    EXPECT_EQ(testing_io::read_file_bytes(path), file_before);
    // A second call maps the file again, so the first answer's writes are not visible in it.
    const TensorArray second = array_for_tensor(image, true).value();
    const float* again = std::get<PrivateMappedF32>(second).first;
    EXPECT_EQ(std::vector<float>(again, again + kFloats.size()), kFloats);
}

TEST(TensorArray, MappedFloat32WhoseFileWasReplacedIsCopiedFromTheMap) {
    TempDir dir;
    const std::string path = dir.file("f32.nii");
    const NiftiImage image = mapped_image(path, DataType::F32, true, 352, stored_bytes(kFloats, true), {12});
    // The replacement has the same length (352 + 48 bytes, 12 floats of 4 bytes) but is filled
    // with 0x11. Reading the path again would therefore give other values than kFloats.
    testing_io::write_file_bytes(dir.file("other.nii"), Bytes(352 + 48, 0x11));
    std::filesystem::rename(dir.file("other.nii"), path);
    // Whether or not the stored type is wanted, the values must come from the image's existing map
    // as an owned float array.
    for (const bool stored_type_wanted : {true, false}) {
        const TensorArray answer = array_for_tensor(image, stored_type_wanted).value();
        EXPECT_EQ(owned_answer<float>(answer).to_vector_column_major(), kFloats);
    }
}

// Values that float32 cannot hold: labels past 2^24 and a double with more than 24 significant bits.
constexpr std::int32_t kBigLabel = (1 << 24) + 1;
// 2^53 + 1 needs 54 significant bits, so it does not survive a round trip through double.
constexpr std::int64_t kBigI64 = (std::int64_t{1} << 53) + 1;
constexpr double kFineDouble = 1.0 + 1e-12;

template <class T>
void expect_exact_stored_values(const std::vector<T>& values, DataType type) {
    TempDir dir;
    struct Case {
        const char* name;
        bool native;
        std::size_t offset;
        bool mapped;
    };
    // The cases cover a swapped byte order through both a map and shared bytes, a native map
    // misaligned by one byte, and native aligned bytes. Each must come back as an owned array of
    // the exact stored values.
    const Case cases[] = {
        {"other byte order, mapped", false, 352, true},
        {"other byte order, bytes", false, 352, false},
        {"native, misaligned by one byte", true, 353, true},
        {"native, aligned", true, 352, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = stored_bytes(values, c.native);
        // The shape is {n/2, 2}; every list passed below has an even length of 4 or 6.
        const Shape shape = {values.size() / 2, 2};
        // The same path is rewritten for each mapped case.
        const NiftiImage image = c.mapped ? mapped_image(dir.file("v.nii"), type, c.native, c.offset, payload, shape)
                                          : shared_bytes_image(type, c.native, payload, c.offset, shape);
        const TensorArray answer = array_for_tensor(image, true).value();
        const NdArray<T>& array = owned_answer<T>(answer);
        // The comparison is in column-major order, so the first axis of the answer runs fastest,
        // as the values were stored.
        EXPECT_TRUE(array.is_column_major());
        EXPECT_EQ(array.to_vector_column_major(), values);
    }
}

TEST(TensorArray, StoredValuesAreExactWhateverTheByteOrderAndAlignment) {
    // Each type gets its extremes, and the 32- and 64-bit types get values past 2^24 or 2^53. The
    // float list includes the subnormal 1e-40f.
    expect_exact_stored_values<std::int32_t>({kBigLabel, -kBigLabel, 0, 1, 2147483647, -7}, DataType::I32);
    expect_exact_stored_values<std::uint32_t>({4294967295u, 16777217u, 0, 3}, DataType::U32);
    expect_exact_stored_values<std::int64_t>({kBigI64, -kBigI64, 5, 6}, DataType::I64);
    expect_exact_stored_values<std::uint64_t>({~std::uint64_t{0}, 9, 8, 7}, DataType::U64);
    expect_exact_stored_values<std::int16_t>({-32768, 32767, 258, -2}, DataType::I16);
    expect_exact_stored_values<std::uint16_t>({65535, 1, 258, 0}, DataType::U16);
    expect_exact_stored_values<std::uint8_t>({255, 0, 1, 128}, DataType::U8);
    expect_exact_stored_values<std::int8_t>({-128, 127, 1, 0}, DataType::I8);
    expect_exact_stored_values<double>({kFineDouble, -kFineDouble, 1e300, 0.1}, DataType::F64);
    expect_exact_stored_values<float>({0.1f, -2.5f, 1e-40f, 3.0f}, DataType::F32);
}

// Each case must yield an owned float32 array, either because scaling changes the values or
// because the stored type is not kept.
TEST(TensorArray, ScaledUnsupportedAndHalfImagesGiveFloat32) {
    const std::vector<std::int16_t> i16 = {1, -2, 300, 4};
    const std::vector<std::uint32_t> u32 = {16777217u, 5, 6, 7};
    const std::vector<std::uint16_t> halves = {0x3C00, 0xC100, 0x7BFF, 0x0001};  // 1, -2.5, 65504, 2^-24
    struct Case {
        const char* name;
        NiftiImage image;
        bool stored_type_wanted;
        std::vector<float> expected;
    };
    // For slope 2 and intercept -1 the values are 1*2-1 = 1, -2*2-1 = -5, 300*2-1 = 599 and 4*2-1
    // = 7, read from the other byte order.
    Case cases[] = {
        {"slope 2, intercept -1", shared_bytes_image(DataType::I16, false, stored_bytes(i16, false), 352, {4}, 2.0, -1.0),
         true, {1.0f, -5.0f, 599.0f, 7.0f}},
        {"intercept alone", shared_bytes_image(DataType::I16, true, stored_bytes(i16, true), 352, {4}, 1.0, 0.5), true,
         {1.5f, -1.5f, 300.5f, 4.5f}},
        {"slope NaN reads as unscaled", shared_bytes_image(DataType::I16, true, stored_bytes(i16, true), 352, {4}, NAN, 3.0),
         false, {1.0f, -2.0f, 300.0f, 4.0f}},
        {"uint32 without a framework dtype", shared_bytes_image(DataType::U32, true, stored_bytes(u32, true), 352, {4}),
         false, {16777216.0f, 5.0f, 6.0f, 7.0f}},
        {"float16", shared_bytes_image(DataType::F16, false, stored_bytes(halves, false), 352, {4}), true,
         {1.0f, -2.5f, 65504.0f, std::ldexp(1.0f, -24)}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The float vectors are compared exactly, element by element.
        const TensorArray answer = array_for_tensor(c.image, c.stored_type_wanted).value();
        EXPECT_EQ(owned_answer<float>(answer).to_vector_column_major(), c.expected);
    }
    // NaN slope is the one "unscaled" rule, so the stored type is kept when wanted.
    const NiftiImage nan_slope = shared_bytes_image(DataType::I16, true, stored_bytes(i16, true), 352, {4}, NAN, 3.0);
    // With a NaN slope, the intercept 3.0 is not applied either. Wanting the stored type then
    // returns the original int16 values unchanged.
    EXPECT_EQ(owned_answer<std::int16_t>(array_for_tensor(nan_slope, true).value()).to_vector_column_major(), i16);
}

// Element (0,0) sits at the layout's third argument. For "reversed axis 0", offset 1 and strides
// {-1,2} read 1+2j to give 0, 1, 2, and 0+2j to give 10, 11, 12.
TEST(TensorArray, OwnedArraysComeAsOneBlockWithoutNegativeStrides) {
    // Value 10 i + j at index (i, j) of a 2x3 array, in several layouts.
    const std::vector<std::int16_t> row_major_values = {0, 1, 2, 10, 11, 12};
    struct Case {
        const char* name;
        std::vector<std::int16_t> block;
        ArrayLayout layout;
        Strides expected_strides;
    };
    // Row-major and column-major blocks keep their strides. Reversed or gapped layouts come back
    // as a packed row-major {3,1} block.
    const Case cases[] = {
        {"row-major keeps its strides", {0, 1, 2, 10, 11, 12}, ArrayLayout::row_major({2, 3}), {3, 1}},
        {"column-major keeps its strides", {0, 10, 1, 11, 2, 12}, ArrayLayout::column_major({2, 3}), {1, 2}},
        {"reversed axis 0 becomes row-major", {10, 0, 11, 1, 12, 2}, ArrayLayout({2, 3}, {-1, 2}, 1), {3, 1}},
        {"reversed axis 1 becomes row-major", {2, 1, 0, 12, 11, 10}, ArrayLayout({2, 3}, {3, -1}, 2), {3, 1}},
        {"gaps become row-major", {0, 99, 1, 99, 2, 99, 10, 99, 11, 99, 12, 99}, ArrayLayout({2, 3}, {6, 2}, 0), {3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NiftiImage image = NiftiImage::from_array(TypedArray(strided<std::int16_t>(c.block, c.layout)));
        const TensorArray stored = array_for_tensor(image, true).value();
        EXPECT_EQ(owned_answer<std::int16_t>(stored).strides(), c.expected_strides);
        EXPECT_EQ(owned_answer<std::int16_t>(stored).to_vector_row_major(), row_major_values);
        // Scaled, the float32 conversion keeps a reversed layout; the answer must not.
        NiftiImage scaled = NiftiImage::from_array(TypedArray(strided<std::int16_t>(c.block, c.layout)));
        // Only the slope is set, so the intercept stays 0 and each value doubles: 10 becomes 20.
        scaled.header.scl_slope = 2.0;
        const TensorArray floats = array_for_tensor(scaled, true).value();
        EXPECT_EQ(owned_answer<float>(floats).to_vector_row_major(), (std::vector<float>{0, 2, 4, 20, 22, 24}));
    }
    // An axis of length 1 may carry a negative stride; the answer's are all canonical (owned_answer checks).
    const NiftiImage flat = NiftiImage::from_array(TypedArray(strided<std::int16_t>({5, 6, 7}, ArrayLayout({1, 3}, {-3, 1}, 0))));
    const TensorArray answer = array_for_tensor(flat, true).value();
    EXPECT_EQ(owned_answer<std::int16_t>(answer).to_vector_row_major(), (std::vector<std::int16_t>{5, 6, 7}));

    // An owned array of another element type than the header's: float32 of its values.
    NiftiImage mismatched = NiftiImage::from_array(TypedArray(strided<std::int16_t>({1, 2}, ArrayLayout::row_major({2}))));
    // The header now names int32 while the array holds int16. That mismatch makes the answer a
    // float32 conversion of 1 and 2.
    mismatched.header.datatype = DataType::I32;
    const TensorArray converted = array_for_tensor(mismatched, true).value();
    EXPECT_EQ(owned_answer<float>(converted).to_vector_row_major(), (std::vector<float>{1, 2}));
}

// Six bytes cannot fill four int16 elements, which need eight.
TEST(TensorArray, BytesThatDoNotFillTheShapeFailAsTheFloat32Conversion) {
    const NiftiImage cut = shared_bytes_image(DataType::I16, true, Bytes(6, 0), 352, {4});
    const auto answer = array_for_tensor(cut, true);
    ASSERT_FALSE(answer.ok());
    // The failure must carry the same message that to_f32 reports for the same image.
    EXPECT_EQ(answer.error().display(), cut.to_f32().error().display());
}

}  // namespace
}  // namespace quarn
