// decode_test.cpp - raw voxel decoders against a scalar reference: every type, byte order, size, alignment.
#include <gtest/gtest.h>

#include <random>

#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "nifti/image/decode.hpp"
#include "platform/threads/call_width.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

constexpr DataType kTypes[] = {DataType::U8,  DataType::I8,  DataType::I16, DataType::U16,
                               DataType::I32, DataType::U32, DataType::I64, DataType::U64,
                               DataType::F16, DataType::BF16, DataType::F32, DataType::F64};
constexpr bool kLittleEndianMachine = std::endian::native == std::endian::little;

// Range lengths: a short one (vector tails), the longest range decoded on the calling thread
// (1 MiB - 1, with a trailing partial element for wide types) and one just past it (thread pool).
constexpr std::size_t kLengths[] = {37 * 8 + 5, kParallelDecodeThresholdBytes, kParallelDecodeThresholdBytes + 1 + 24};

struct Combo {
    DataType dt;
    bool native;
    std::size_t length;
    std::size_t offset;  // 352: aligned for every type; 353: odd
};

std::vector<Combo> all_combos() {
    std::vector<Combo> out;
    for (DataType dt : kTypes)
        for (bool native : {true, false})
            for (std::size_t length : kLengths)
                for (std::size_t offset : {352u, 353u}) out.push_back({dt, native, length, offset});
    return out;
}

std::string describe(const Combo& c) {
    return std::string(short_name(c.dt)) + (c.native ? " native" : " swapped") + " len " + std::to_string(c.length) +
           " offset " + std::to_string(c.offset);
}

// Each combo decodes the same bytes three ways: to float32 and float64 with the same slope 1.5 and
// intercept -2.25, and to the native type. Every element is checked against the scalar reference.
TEST(DecodeBytes, EveryTypeOrderSizeAndAlignmentMatchesReference) {
    const float slope32 = 1.5f, inter32 = -2.25f;
    for (const Combo& c : all_combos()) {
        SCOPED_TRACE(describe(c));
        const std::size_t esize = bytes_per_voxel(c.dt);
        // The count rounds down, so trailing bytes that do not make a whole element are left out.
        // For example, 301 bytes of F64 give 37 elements with 5 bytes over.
        const std::size_t count = c.length / esize;
        const auto bytes = random_bytes(c.length, static_cast<std::uint32_t>(c.length + esize));
        const NiftiImage image = shared_bytes_image(c.dt, c.native, bytes, c.offset, {count});
        // The byte range the image reports must span exactly the bytes written, or the element
        // indexing below would read the wrong voxels.
        const auto range = data_byte_range(*image.data.bytes()).value();
        ASSERT_EQ(range.size(), c.length);
        // The stored bytes are little-endian when native order meets a little-endian machine, or
        // swapped order meets a big-endian one. The reference loads raw values in that order.
        const bool little = c.native == kLittleEndianMachine;

        auto f32 = decode_bytes_to_f32(image, range, slope32, inter32);
        ASSERT_TRUE(f32.ok()) << f32.error().display();
        auto f64 = decode_bytes_to_f64(image, range, 1.5, -2.25);
        ASSERT_TRUE(f64.ok()) << f64.error().display();
        auto native = decode_bytes_native(image, range);
        ASSERT_TRUE(native.ok()) << native.error().display();
        ASSERT_EQ(f32->shape(), (Shape{count}));
        ASSERT_EQ(datatype_of(native->element_type()), c.dt);
        const float* out32 = f32->first();
        const double* out64 = f64->first();
        // visit hands back the first element whatever the element type, so the native output can
        // be compared as plain bytes with one loop for every type.
        const auto* out_native = static_cast<const std::uint8_t*>(native->visit([](const auto& a) -> const void* { return a.first(); }));
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t raw = ref_load(bytes.data() + i * esize, esize, little);
            const RefValue v = ref_value(c.dt, raw);
            // Comparing bit patterns instead of float values makes NaN payloads and the sign of
            // zero count. A plain float comparison would fail on every NaN and pass -0 against +0.
            ASSERT_EQ(f32_bits(out32[i]), f32_bits(ref_to_f32(v, slope32, inter32))) << "f32 element " << i;
            ASSERT_EQ(f64_bits(out64[i]), f64_bits(ref_to_f64(v, 1.5, -2.25))) << "f64 element " << i;
            // Native output is always in machine order, so reading it in machine order must give
            // the same integer as the stored bytes read in their stored order.
            const std::uint64_t native_raw = ref_load(out_native + i * esize, esize, kLittleEndianMachine);
            ASSERT_EQ(native_raw, raw) << "native element " << i;
        }
    }
}

// A slope of 1 with an intercept of +0 or -0 must hand float32 bits through untouched, signalling
// NaN payload included. Real arithmetic would turn -0 into +0 when adding +0, and could quiet the
// signalling NaN.
TEST(DecodeBytes, UnscaledFloat32KeepsEveryBitInEitherOrderAndAlignment) {
    // -0.0, a signalling NaN with payload, 1.0, and a quiet negative NaN.
    const std::uint32_t patterns[] = {0x80000000u, 0x7F800123u, 0x3F800000u, 0xFFC00001u};
    for (const bool native : {true, false}) {
        std::vector<std::uint8_t> bytes(sizeof patterns);
        std::memcpy(bytes.data(), patterns, sizeof patterns);
        // Reversing each 4-byte group puts every float in the order opposite the machine's, which
        // is what a swapped image declares.
        if (!native)
            for (std::size_t i = 0; i < bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
        for (const std::size_t offset : {352, 353}) {
            for (const float intercept : {0.0f, -0.0f}) {
                SCOPED_TRACE(::testing::Message() << "native " << native << " offset " << offset << " intercept "
                                                  << intercept);
                const NiftiImage image = shared_bytes_image(DataType::F32, native, bytes, offset, {4});
                auto out = decode_bytes_to_f32(image, data_byte_range(*image.data.bytes()).value(), 1.0f, intercept);
                for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(f32_bits(out->first()[i]), patterns[i]) << i;
            }
        }
    }
}

// -0.0 of every float type keeps its sign under the identity scaling, into float32 and float64, in either
// byte order; any other scaling computes stored x slope + intercept, where -0 x 2 + 0 is +0.
TEST(DecodeBytes, IdentityScalingKeepsTheSignOfNegativeZero) {
    // The bytes of -0 are held little-endian and reversed below whenever the image's declared
    // order is big-endian.
    struct Case {
        DataType dt;
        std::vector<std::uint8_t> little_endian_minus_zero;
    };
    const Case cases[] = {
        {DataType::F32, {0, 0, 0, 0x80}},
        {DataType::F64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {DataType::F16, {0, 0x80}},
        {DataType::BF16, {0, 0x80}},
    };
    for (const Case& c : cases) {
        for (const bool native : {true, false}) {
            SCOPED_TRACE(::testing::Message() << short_name(c.dt) << " native " << native);
            std::vector<std::uint8_t> bytes = c.little_endian_minus_zero;
            // If native is true on a little-endian machine, nothing is reversed. If native is
            // false on a little-endian machine, the bytes are reversed into big-endian, the
            // swapped order.
            if (native != kLittleEndianMachine) std::reverse(bytes.begin(), bytes.end());
            const NiftiImage image = shared_bytes_image(c.dt, native, bytes, 352, {1});
            const auto range = data_byte_range(*image.data.bytes()).value();
            EXPECT_EQ(f32_bits(decode_bytes_to_f32(image, range, 1.0f, 0.0f)->first()[0]), 0x80000000u);
            EXPECT_EQ(f64_bits(decode_bytes_to_f64(image, range, 1.0, 0.0)->first()[0]), f64_bits(-0.0));
            // With slope 2 the decoder computes the value: -0 x 2 is -0, and -0 + 0 is +0, whose
            // bits are all zero.
            EXPECT_EQ(f32_bits(decode_bytes_to_f32(image, range, 2.0f, 0.0f)->first()[0]), 0u);
            EXPECT_EQ(f64_bits(decode_bytes_to_f64(image, range, 2.0, 0.0)->first()[0]), 0u);
        }
    }
}

TEST(DecodeBytes, WorkedExamples) {
    auto f32_of = [](DataType dt, bool native, std::vector<std::uint8_t> bytes, Shape shape, float slope, float inter) {
        const NiftiImage image = shared_bytes_image(dt, native, bytes, 0, shape);
        return decode_bytes_to_f32(image, data_byte_range(*image.data.bytes()).value(), slope, inter);
    };
    // 0 x 2 - 1 = -1, 1 x 2 - 1 = 1, and 255 x 2 - 1 = 509.
    EXPECT_EQ(f32_of(DataType::U8, true, {0, 1, 255}, {3}, 2.0f, -1.0f)->to_vector_column_major(),
              (std::vector<float>{-1.0f, 1.0f, 509.0f}));
    // Bytes 01 02 read big-endian give 0x0102 = 258. Non-native order on a little-endian machine,
    // or native order on a big-endian one, is big-endian in both cases. The next line reads them
    // little-endian: 0x0201 = 513.
    EXPECT_EQ(f32_of(DataType::I16, kLittleEndianMachine ? false : true, {0x01, 0x02}, {1}, 1, 0)->first()[0], 258.0f);
    EXPECT_EQ(f32_of(DataType::I16, kLittleEndianMachine, {0x01, 0x02}, {1}, 1, 0)->first()[0], 513.0f);
    // A NaN slope makes every element NaN, by every path.
    for (DataType dt : kTypes) {
        // 128 bytes of 0x11 divide evenly for every type, for example 64 I16 or 16 F64 elements.
        // This way each type's full-vector path and tail meet the NaN slope.
        auto r = f32_of(dt, true, std::vector<std::uint8_t>(8 * 16, 0x11), {16 * 8 / bytes_per_voxel(dt)}, NAN, 0.0f);
        for (float v : r->to_vector_column_major()) ASSERT_TRUE(std::isnan(v)) << short_name(dt);
    }
    auto i32 = [](std::int64_t v) {
        std::vector<std::uint8_t> b(4);
        // This copies the first four bytes of the int64, which are its low-order bytes only on a
        // little-endian machine.
        std::memcpy(b.data(), &v, 4);  // little-endian machine
        return b;
    };
    // 2^24 + 1 lies between two float32 values. It rounds to the even one, 2^24.
    EXPECT_EQ(f32_of(DataType::I32, true, i32((1 << 24) + 1), {1}, 1, 0)->first()[0], 16777216.0f);
    // 4294967295 has no float32 of its own and rounds up to 2^32.
    EXPECT_EQ(f32_of(DataType::U32, true, i32(0xFFFFFFFFll), {1}, 1, 0)->first()[0], 4294967296.0f);
    // All-ones bytes are the same value in either order, so the swapped path must give the same
    // 2^32.
    EXPECT_EQ(f32_of(DataType::U32, false, {0xFF, 0xFF, 0xFF, 0xFF}, {1}, 1, 0)->first()[0], 4294967296.0f);
    std::vector<std::uint8_t> u64max(8, 0xFF);
    EXPECT_EQ(f32_of(DataType::U64, true, u64max, {1}, 1, 0)->first()[0], 18446744073709551616.0f);
    std::vector<std::uint8_t> f64(8);
    const double big = 16777217.0;
    std::memcpy(f64.data(), &big, 8);
    // The sum is rounded to float32 only once: 16777217.5 rounds to 16777218. Rounding 16777217 to
    // 16777216 first and then adding 0.5 would have ended at 16777216.
    EXPECT_EQ(f32_of(DataType::F64, true, f64, {1}, 1, 0.5f)->first()[0], 16777218.0f);
    const double huge = 1e300;
    std::memcpy(f64.data(), &huge, 8);
    // 1e300 is beyond float32's range, so narrowing gives infinity rather than an error.
    EXPECT_EQ(f32_of(DataType::F64, true, f64, {1}, 1, 0)->first()[0], INFINITY);

    // Double results: i64 2^53 + 1 -> 2^53; u64 max -> 2^64; i8 -128 with slope 2, intercept 1.
    auto f64_of = [](DataType dt, std::vector<std::uint8_t> bytes, double slope, double inter) {
        const NiftiImage image = shared_bytes_image(dt, true, bytes, 0, {1});
        return decode_bytes_to_f64(image, data_byte_range(*image.data.bytes()).value(), slope, inter).value().first()[0];
    };
    std::vector<std::uint8_t> i64(8);
    const std::int64_t p53 = (std::int64_t{1} << 53) + 1;
    std::memcpy(i64.data(), &p53, 8);
    // 2^53 + 1 is the first integer a double cannot hold. It rounds to 2^53.
    EXPECT_EQ(f64_of(DataType::I64, i64, 1, 0), 9007199254740992.0);
    EXPECT_EQ(f64_of(DataType::U64, u64max, 1, 0), 18446744073709551616.0);
    // Stored -128 gives -128 x 2 + 1 = -255. The next line gives 3 x 2 + 1 = 7.
    EXPECT_EQ(f64_of(DataType::I8, {0x80}, 2, 1), -255.0);
    EXPECT_EQ(f64_of(DataType::U8, {3}, 2, 1), 7.0);
    // Little-endian bytes 01 00 are bfloat16 0x0001, its smallest subnormal: 2^-126 x 2^-7 =
    // 2^-133.
    EXPECT_EQ(f64_of(DataType::BF16, {0x01, 0x00}, 1, 0), std::ldexp(1.0, -133));

    // Native: i16 bytes 01 02 stored in the other order give 0x0102.
    const NiftiImage be = shared_bytes_image(DataType::I16, !kLittleEndianMachine, {0x01, 0x02}, 0, {1});
    auto n = decode_bytes_native(be, data_byte_range(*be.data.bytes()).value()).value();
    // The image is declared in the order opposite the machine's. That is big-endian on either kind
    // of machine, so 01 02 reads as 0x0102 = 258.
    EXPECT_EQ(n.get_if<std::int16_t>()->first()[0], 258);
}

// Only whole elements count. Ten bytes are two float32 values plus two spare bytes. Asking for
// three elements is out of bounds, and asking for one leaves a whole element unused, which is an
// incompatible shape. Spare bytes short of an element are allowed, as seven bytes read as three
// u16 show.
TEST(DecodeBytes, ShapeChecksAndTrailingBytes) {
    struct Case {
        const char* name;
        DataType dt;
        std::size_t length;
        Shape shape;
        const char* error;
    };
    const Case cases[] = {
        {"10 f32 bytes as [2]", DataType::F32, 10, {2}, nullptr},
        {"10 f32 bytes as [3]", DataType::F32, 10, {3}, "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing"},
        {"10 f32 bytes as [1]", DataType::F32, 10, {1}, "invalid dimensions: ShapeError/IncompatibleShape: incompatible shapes"},
        {"7 u16 bytes as [3]", DataType::U16, 7, {3}, nullptr},
        {"empty as [4, 0]", DataType::I16, 0, {4, 0}, nullptr},
        {"empty as [2, 2]", DataType::I16, 0, {2, 2}, "invalid dimensions: ShapeError/OutOfBounds: out of bounds indexing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NiftiImage image = shared_bytes_image(c.dt, true, random_bytes(c.length, 7), 0, c.shape);
        const auto range = data_byte_range(*image.data.bytes()).value();
        auto f32 = decode_bytes_to_f32(image, range, 1, 0);
        auto f64 = decode_bytes_to_f64(image, range, 1, 0);
        auto native = decode_bytes_native(image, range);
        // On success the shape is kept. On failure all three decoders must report the same
        // message.
        if (c.error == nullptr) {
            ASSERT_TRUE(f32.ok() && f64.ok() && native.ok());
            EXPECT_EQ(f32->shape(), c.shape);
            EXPECT_EQ(native->shape(), c.shape);
        } else {
            ASSERT_FALSE(f32.ok());
            EXPECT_EQ(f32.error().display(), c.error);
            EXPECT_EQ(f64.error().display(), c.error);
            EXPECT_EQ(native.error().display(), c.error);
        }
    }
}

TEST(DecodeBytes, FourDimensionalShapeIsColumnMajor) {
    const Shape shape = {3, 4, 2, 5};
    std::vector<std::uint8_t> bytes(3 * 4 * 2 * 5 * 2);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(i);
        std::memcpy(bytes.data() + 2 * i, &v, 2);
    }
    const NiftiImage image = shared_bytes_image(DataType::U16, true, bytes, 0, shape);
    const auto range = data_byte_range(*image.data.bytes()).value();
    auto f = decode_bytes_to_f32(image, range, 1, 0).value();
    auto n = decode_bytes_native(image, range).value();
    // Column-major strides are the products of the earlier extents: 1, 3, 3 x 4 = 12 and 12 x 2 =
    // 24.
    EXPECT_EQ(f.strides(), (Strides{1, 3, 12, 24}));
    for (std::uint64_t x = 0; x < 3; ++x)
        for (std::uint64_t t = 0; t < 5; ++t) {
            // This is the column-major index of (x, 2, 1, t). For example, x = 1 and t = 1 give 1
            // + 3 x (2 + 4 x 3) = 43, and the u16 written there was 43.
            const std::uint64_t index = x + 3 * (2 + 4 * (1 + 2 * t));
            EXPECT_EQ(f.at({x, 2, 1, t}), static_cast<float>(index));
            EXPECT_EQ(n.get_if<std::uint16_t>()->at({x, 2, 1, t}), index);
        }
}

TEST(DecodeBytes, PooledResultIndependentOfThreadCount) {
    // The length is three times the single-thread limit plus a little, so the decode goes to the
    // pool.
    const std::size_t length = 3 * kParallelDecodeThresholdBytes + 13;
    const auto bytes = random_bytes(length, 99);
    // Each decode is run again limited to one thread. Identical bytes show that splitting the work
    // changes no element.
    const auto one_thread = [](const auto& f) { return with_thread_limit(1, f); };
    for (DataType dt : {DataType::I64, DataType::F16, DataType::BF16, DataType::F64, DataType::I8, DataType::I32})
        for (bool native : {true, false}) {
            SCOPED_TRACE(::testing::Message() << short_name(dt) << (native ? " native" : " swapped"));
            const std::size_t count = length / bytes_per_voxel(dt);
            // Offset 353 leaves every multi-byte type unaligned.
            const NiftiImage image = shared_bytes_image(dt, native, bytes, 353, {count});
            const auto range = data_byte_range(*image.data.bytes()).value();
            auto many = decode_bytes_to_f32(image, range, 0.5f, 3.0f).value();
            auto single = one_thread([&] { return decode_bytes_to_f32(image, range, 0.5f, 3.0f); }).value();
            ASSERT_EQ(std::memcmp(many.first(), single.first(), count * 4), 0);
            auto many64 = decode_bytes_to_f64(image, range, 0.5, 3.0).value();
            auto single64 = one_thread([&] { return decode_bytes_to_f64(image, range, 0.5, 3.0); }).value();
            ASSERT_EQ(std::memcmp(many64.first(), single64.first(), count * 8), 0);
            auto many_bytes = decode_bytes_native_to_buffer(image, range).value();
            auto single_bytes = one_thread([&] { return decode_bytes_native_to_buffer(image, range); }).value();
            ASSERT_EQ(std::memcmp(many_bytes->data(), single_bytes->data(), count * bytes_per_voxel(dt)), 0);
        }
}

TEST(DecodeKernels, SoftwarePathsGiveTheSameDecodes) {
    // The whole f16 decode with the F16C widening, then with the software one forced.
    const auto bytes = random_bytes(2 * 4096, 17);
    const NiftiImage image = shared_bytes_image(DataType::F16, true, bytes, 0, {4096});
    const auto range = data_byte_range(*image.data.bytes()).value();
    auto with_detected = decode_bytes_to_f32(image, range, 2.0f, 1.0f).value();
    const CpuFeatures real = cpu_features();
    // Claiming no processor features and reselecting should install the scalar half and decode
    // kernels. The next line records whether it did.
    override_cpu_features_for_testing(CpuFeatures{});
    reselect_kernels_for_testing();
    const bool software_in_force = &half_kernels() == &kHalfScalar && &decode_kernels() == &kDecodeScalar;
    auto with_software = decode_bytes_to_f32(image, range, 2.0f, 1.0f).value();
    // The real features and kernels are restored before anything is checked. Later tests then get
    // the detected kernels whatever this one finds.
    override_cpu_features_for_testing(real);
    reselect_kernels_for_testing();
    EXPECT_TRUE(software_in_force);
    EXPECT_EQ(std::memcmp(with_detected.first(), with_software.first(), 4096 * 4), 0);
}

}  // namespace
}  // namespace quarn
