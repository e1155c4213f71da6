// convert_test.cpp - scaled conversions to f32, f64, f16, bf16 and the datatype conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "nifti/image/convert.hpp"
#include "nifti/image/image.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

template <class T>
NiftiImage owned_image(std::vector<T> values, double slope = 1.0, double inter = 0.0) {
    const std::uint64_t n = values.size();
    // A one-dimensional shape makes column-major and row-major order coincide, so the worked-value
    // tests can read results in either order.
    NiftiImage img = NiftiImage::from_array(TypedArray(NdArray<T>::from_values_column_major(values, {n}).value()));
    // The slope and intercept defaults of 1 and 0 give an image that every conversion below treats
    // as unscaled.
    img.header.scl_slope = slope;
    img.header.scl_inter = inter;
    return img;
}

// Copies the element's bytes into a zeroed 64-bit word, so ref_value can decode any element type
// of up to eight bytes, with the unused high bytes left at zero.
template <class T>
std::uint64_t raw_of(const T& v) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, &v, sizeof(T));  // little-endian machine: low bytes first
    return raw;
}

// Builds a float from an exact bit pattern, which lets the tests write NaNs with chosen payloads
// that a literal could not express.
float f32_from(std::uint32_t u) { return std::bit_cast<float>(u); }

// Source layouts over one 4x6 block: column-major, axis 1 reversed, and every second row (gaps).
struct LayoutCase {
    // Label shown through SCOPED_TRACE when a comparison fails.
    const char* name;
    ArrayLayout layout;
    // Decides the expected result layout: true keeps the source strides, false expects row-major.
    bool contiguous;
};
// The reversed case starts at offset 20 with strides {1,-4}, so (i,j) sits at 20+i-4j, covering
// 0..23 exactly once. The gapped case uses 2i+4j and touches only the even positions 0..22, 12 of
// the 24 elements.
const LayoutCase kLayouts[] = {
    {"column-major", ArrayLayout::column_major({4, 6}), true},
    {"axis 1 reversed", ArrayLayout({4, 6}, {1, -4}, 20), true},
    {"row-major", ArrayLayout::row_major({4, 6}), true},
    {"every second row", ArrayLayout({2, 6}, {2, 4}, 0), false},
};

// Fills one 24-element block with random raw bits, seeded by the datatype so each type gets
// repeatable data. For float types this also produces NaNs and infinities. Every layout is then
// converted four ways and compared bit for bit with the reference.
template <class T>
void check_owned_members(DataType dt) {
    SCOPED_TRACE(short_name(dt));
    std::mt19937_64 rng(static_cast<std::uint64_t>(dt));
    std::vector<T> block(24);
    for (auto& v : block) {
        const std::uint64_t r = rng();
        std::memcpy(&v, &r, sizeof(T));
    }
    // Float copies of the 1.5 and -2.25 header scaling; both are exact in float, so the f32 and
    // f64 references use the same factors.
    const float s32 = 1.5f, b32 = -2.25f;
    for (const auto& lc : kLayouts) {
        SCOPED_TRACE(lc.name);
        NiftiImage img = NiftiImage::from_array(TypedArray(strided<T>(block, lc.layout)));
        img.header.scl_slope = 1.5;
        img.header.scl_inter = -2.25;
        // The image's own typed array, read back to get the strides and shape the converted
        // results are measured against.
        const NdArray<T>& src = *img.data.owned()->get_if<T>();
        auto f32 = img.to_f32().value();
        auto f64 = img.to_f64().value();
        auto f16 = img.to_f16().value();
        auto bf16 = img.to_bf16().value();
        // Layout: a contiguous source keeps its strides, any other gives row-major.
        const Strides want = lc.contiguous ? src.strides() : ArrayLayout::row_major(src.shape()).strides();
        EXPECT_EQ(f32.strides(), want);
        EXPECT_EQ(f64.strides(), want);
        EXPECT_EQ(f16.strides(), want);
        EXPECT_EQ(bf16.strides(), want);
        // Reading every array in row-major order makes index i name the same voxel whatever the
        // strides are.
        const auto values = src.to_vector_row_major();
        const auto r32 = f32.to_vector_row_major();
        const auto r64 = f64.to_vector_row_major();
        const auto r16 = f16.to_vector_row_major();
        const auto rb16 = bf16.to_vector_row_major();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const RefValue v = ref_value(dt, raw_of(values[i]));
            const float want32 = ref_to_f32(v, s32, b32);
            ASSERT_EQ(f32_bits(r32[i]), f32_bits(want32)) << i;
            ASSERT_EQ(f64_bits(r64[i]), f64_bits(ref_to_f64(v, 1.5, -2.25))) << i;
            // The f16 and bf16 expectations are narrowed from the f32 reference, so half results
            // must equal the float32 result rounded once more, not a direct rounding of the
            // double.
            ASSERT_EQ(r16[i].bits, f32_to_f16_software(want32)) << i;
            ASSERT_EQ(rb16[i].bits, f32_to_bf16(want32)) << i;
        }
    }
}

// Each call pairs a C++ element type with its DataType tag; a mismatched pair would decode the raw
// bits as the wrong type.
TEST(ScaledConversion, EveryOwnedTypeAndLayoutMatchesReference) {
    check_owned_members<std::uint8_t>(DataType::U8);
    check_owned_members<std::int8_t>(DataType::I8);
    check_owned_members<std::int16_t>(DataType::I16);
    check_owned_members<std::uint16_t>(DataType::U16);
    check_owned_members<std::int32_t>(DataType::I32);
    check_owned_members<std::uint32_t>(DataType::U32);
    check_owned_members<std::int64_t>(DataType::I64);
    check_owned_members<std::uint64_t>(DataType::U64);
    check_owned_members<Float16>(DataType::F16);
    check_owned_members<BFloat16>(DataType::BF16);
    check_owned_members<float>(DataType::F32);
    check_owned_members<double>(DataType::F64);
}

// The unscaled widening of half arrays keeps the layout rule of the scaled conversions and every bit
// of the reference, -0.0 and NaN payloads included (a scaling by 1 and 0 would lose both).
template <class Half, class Widen, class Reference>
void check_half_widening(Widen widen, Reference reference) {
    std::mt19937 rng(7);
    std::vector<Half> block(24);
    // The first three elements are then overwritten with chosen patterns, so every layout sees
    // them at fixed positions.
    for (auto& v : block) v.bits = static_cast<std::uint16_t>(rng());
    block[0].bits = 0x8000;  // -0.0
    block[1].bits = 0x7C01;  // a signalling NaN as f16 (a finite value as bf16)
    block[2].bits = 0x7F81;  // a signalling NaN as bf16 (a NaN as f16 too)
    for (const auto& lc : kLayouts) {
        SCOPED_TRACE(lc.name);
        const NdArray<Half> src = strided<Half>(block, lc.layout);
        const NdArray<float> out = widen(src).value();
        EXPECT_EQ(out.strides(), lc.contiguous ? src.strides() : ArrayLayout::row_major(src.shape()).strides());
        const auto in = src.to_vector_row_major();
        const auto got = out.to_vector_row_major();
        // The reference takes the raw 16 bits and is compared by bit pattern, so a changed NaN
        // payload or a lost sign of zero fails the test.
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(f32_bits(got[i]), f32_bits(reference(in[i].bits))) << i;
    }
}

TEST(HalfArrayWidening, KeepsLayoutAndBits) {
    check_half_widening<Float16>(f16_array_to_f32, ref_f16_to_f32);
    check_half_widening<BFloat16>(bf16_array_to_f32, ref_bf16_to_f32);
}

TEST(ScaledConversion, UnchangedCopiesOnlyForTheOwnType) {
    // -0.0, a signalling NaN with payload, 1.0.
    const std::vector<float> f = {-0.0f, f32_from(0x7F800123u), 1.0f};
    struct Scaling {
        double slope, inter;
    };
    // Each pair must leave float data bit-identical. A zero slope, an intercept of -0.0, and a NaN
    // slope whose intercept is 5 all count as no scaling here.
    for (Scaling s : {Scaling{1, 0}, Scaling{0, 0}, Scaling{1, -0.0}, Scaling{NAN, 5}}) {
        SCOPED_TRACE(s.slope);
        const NiftiImage img = owned_image(f, s.slope, s.inter);
        auto out = img.to_f32().value();
        // Bit comparison is needed, because -0.0 == 0.0 and a NaN never compares equal.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f32_bits(out.first()[i]), f32_bits(f[i]));
        // Each is the identity: f64, f16 and bf16 results of f32 data are converted only, -0.0 kept.
        EXPECT_EQ(f64_bits(img.to_f64().value().first()[0]), f64_bits(-0.0));
        EXPECT_EQ(img.to_f16().value().first()[0].bits, 0x8000);
        EXPECT_EQ(img.to_bf16().value().first()[0].bits, 0x8000);
        // 0x7E00 is the f16 exponent field plus the top mantissa bit; both set means a quiet NaN.
        EXPECT_EQ(img.to_f16().value().first()[1].bits & 0x7E00, 0x7E00);  // NaN made quiet
    }
    // Own-type copies keep strides even for a source with gaps.
    NiftiImage gaps = NiftiImage::from_array(TypedArray(strided<double>({-0.0, 1, 2, 3}, ArrayLayout({2}, {2}, 0))));
    auto copy = gaps.to_f64().value();
    // Unlike the scaled path, which gives row-major output for a gapped source, the own-type copy
    // keeps stride 2.
    EXPECT_EQ(copy.strides(), (Strides{2}));
    EXPECT_EQ(f64_bits(copy.first()[0]), f64_bits(-0.0));
    const std::vector<Float16> h = {Float16{0x8000}, Float16{0x7C01}};
    auto hc = owned_image(h).to_f16().value();
    EXPECT_EQ(hc.first()[0].bits, 0x8000);
    // The signalling NaN comes back unquieted, showing the f16 copy does not pass through float32.
    EXPECT_EQ(hc.first()[1].bits, 0x7C01);
    const std::vector<BFloat16> bh = {BFloat16{0x8000}, BFloat16{0x7F81}};
    auto bc = owned_image(bh).to_bf16().value();
    EXPECT_EQ(bc.first()[0].bits, 0x8000);
    EXPECT_EQ(bc.first()[1].bits, 0x7F81);
    // With slope 2 they are recomputed: NaN quiet, -0 -> +0, 1.0 -> 2.0.
    auto bs = owned_image(std::vector<BFloat16>{BFloat16{0x8000}, BFloat16{0x7F81}, BFloat16{0x3F80}}, 2.0).to_bf16().value();
    EXPECT_EQ(bs.first()[0].bits, 0x0000);
    // The quiet bit is set on 0x7F81 while payload 1 is kept. The expected +0 follows IEEE
    // arithmetic, where -0*2 is -0 and -0 + 0 is +0.
    EXPECT_EQ(bs.first()[1].bits, 0x7FC1);
    EXPECT_EQ(bs.first()[2].bits, 0x4000);
}

TEST(ScaledConversion, WorkedValuesSinglePrecision) {
    // A slope of -0.0 counts as zero and is replaced by 1 while the intercept still applies: 7 + 2
    // = 9.
    EXPECT_EQ(owned_image(std::vector<std::uint8_t>{7}, -0.0, 2).to_f32()->first()[0], 9.0f);
    EXPECT_EQ(owned_image(std::vector<std::uint8_t>{200}, 2.5, -1).to_f32()->first()[0], 499.0f);
    // In float, 1234e-50 is lost next to 3, so the product leaves no trace.
    EXPECT_EQ(owned_image(std::vector<std::int16_t>{1234}, 1e-50, 3).to_f32()->first()[0], 3.0f);
    // 2^24+1 lies halfway between two floats and rounds to the even one, 2^24.
    EXPECT_EQ(owned_image(std::vector<std::int32_t>{(1 << 24) + 1}).to_f32()->first()[0], 16777216.0f);
    EXPECT_EQ(owned_image(std::vector<std::uint32_t>{0xFFFFFFFFu}).to_f32()->first()[0], 4294967296.0f);
    EXPECT_EQ(owned_image(std::vector<std::uint64_t>{~0ull}).to_f32()->first()[0], 18446744073709551616.0f);
    // Here 16777217 + 0.5 is formed in double and only then rounded up to 16777218. Rounding
    // 16777217 to float first would give 16777216, plus 0.5, back to 16777216.
    EXPECT_EQ(owned_image(std::vector<double>{16777217.0}, 1, 0.5).to_f32()->first()[0], 16777218.0f);
    EXPECT_EQ(owned_image(std::vector<double>{1e300}).to_f32()->first()[0], INFINITY);
    // Widening 0x7F81 gives 0x7F810000; the expected 0x7FC10000 sets the quiet bit, so this path
    // quiets NaNs even when unscaled.
    EXPECT_EQ(f32_bits(owned_image(std::vector<BFloat16>{BFloat16{0x7F81}}).to_f32()->first()[0]), 0x7FC10000u);
    EXPECT_EQ(owned_image(std::vector<BFloat16>{BFloat16{0x7F80}}).to_f32()->first()[0], INFINITY);
    EXPECT_EQ(owned_image(std::vector<Float16>{Float16{0x0001}}).to_f32()->first()[0], std::ldexp(1.0f, -24));
    // Zero elements still give a successful result with the shape {3, 0} preserved.
    auto empty = NiftiImage::from_array(TypedArray(NdArray<std::int16_t>::uninit_column_major({3, 0}).value())).to_f32().value();
    EXPECT_EQ(empty.shape(), (Shape{3, 0}));
}

TEST(ScaledConversion, WorkedValuesDoublePrecision) {
    // Zero slope again acts as 1 with the intercept kept: 3 + 5 = 8.
    EXPECT_EQ(owned_image(std::vector<std::uint8_t>{3}, 0, 5).to_f64()->first()[0], 8.0);
    // Unlike float, 2e-50 does not underflow in double.
    EXPECT_EQ(owned_image(std::vector<std::int16_t>{2}, 1e-50, 0).to_f64()->first()[0], 2e-50);
    // 2^53+1 has no double and rounds to the even neighbour 2^53.
    EXPECT_EQ(owned_image(std::vector<std::int64_t>{(1ll << 53) + 1}).to_f64()->first()[0], 9007199254740992.0);
    EXPECT_EQ(owned_image(std::vector<std::uint64_t>{~0ull}).to_f64()->first()[0], 18446744073709551616.0);
    EXPECT_EQ(owned_image(std::vector<std::int32_t>{INT32_MIN}).to_f64()->first()[0], -2147483648.0);
    EXPECT_EQ(owned_image(std::vector<double>{1e300}, 10).to_f64()->first()[0], 1e301);
    EXPECT_EQ(owned_image(std::vector<Float16>{Float16{0x7C00}}).to_f64()->first()[0], INFINITY);
    // A NaN result passes, since NaN is unequal to zero; the check only rules out a zero result.
    EXPECT_EQ(owned_image(std::vector<double>{1.0}, 1, NAN).to_f64()->first()[0] != 0.0, true);
}

TEST(ScaledConversion, WorkedValuesHalfPrecision) {
    auto f16 = [](std::vector<float> v, double slope = 1, double inter = 0) {
        return owned_image(v, slope, inter).to_f16().value().to_vector_column_major();
    };
    // Each input sits on or near a rounding boundary. 65520 is halfway between 65504 and 65536,
    // ties to even, and overflows. 1+2^-11 and 1+3*2^-11 are ties that go to the even mantissa.
    // 2^-25 is half the smallest subnormal and ties to zero, while 1.5*2^-25 rounds up to it.
    const auto r = f16({65520.0f - 0x1p-8f, 65520.0f, -131072.0f, 1 + 0x1p-11f, 1 + 3 * 0x1p-11f, 0x1p-25f,
                        1.5f * 0x1p-25f, -0x1p-26f, -0.0f});
    const std::uint16_t want[] = {0x7BFF, 0x7C00, 0xFC00, 0x3C00, 0x3C02, 0x0000, 0x0001, 0x8000, 0x8000};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(r[i].bits, want[i]) << i;
    auto scaled = owned_image(std::vector<Float16>{Float16{0x3E00}, Float16{0x78E2}, Float16{0x7E00}}, 2).to_f16().value();
    EXPECT_EQ(scaled.first()[0].bits, 0x4200);  // 1.5 * 2 = 3
    EXPECT_EQ(scaled.first()[1].bits, 0x7C00);  // 40000 * 2 overflows
    EXPECT_EQ(scaled.first()[2].bits & 0x7E00, 0x7E00);
    EXPECT_EQ(owned_image(std::vector<std::uint8_t>{255}, 0.5, -10).to_f16()->first()[0].bits, 0x5758);  // 117.5
    EXPECT_EQ(owned_image(std::vector<std::int32_t>{70000}).to_f16()->first()[0].bits, 0x7C00);
    EXPECT_EQ(owned_image(std::vector<std::uint64_t>{~0ull}).to_f16()->first()[0].bits, 0x7C00);
    // 1e-8 is below half of 2^-24 and so flushes to +0.
    EXPECT_EQ(owned_image(std::vector<double>{1e-8, 70000.0}).to_f16()->to_vector_column_major()[0].bits, 0x0000);
}

TEST(ScaledConversion, WorkedValuesBFloat16) {
    auto bf = [](auto values) { return owned_image(values).to_bf16().value().to_vector_column_major(); };
    // With seven mantissa bits, 1+2^-8 and 1+3*2^-8 are ties that round to even, and 257 ties down
    // to 256. 0x7F7F8000 is the tie above the largest finite value and rounds to infinity. The
    // signalling NaN loses its low payload and becomes 0x7FC0.
    const auto a = bf(std::vector<float>{1 + 0x1p-8f, 1 + 3 * 0x1p-8f, 255.0f, 257.0f, f32_from(0x7F7F8000u),
                                         f32_from(0x7F7F7FFFu), f32_from(0x7F800001u), -0.0f});
    const std::uint16_t want[] = {0x3F80, 0x3F82, 0x437F, 0x4380, 0x7F80, 0x7F7F, 0x7FC0, 0x8000};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(a[i].bits, want[i]) << i;
    EXPECT_EQ(bf(std::vector<Float16>{Float16{0x7BFF}})[0].bits, 0x4780);  // 65504 -> 65536
    EXPECT_EQ(bf(std::vector<Float16>{Float16{0x0001}})[0].bits, 0x3380);  // 2^-24 exactly
    EXPECT_EQ(bf(std::vector<std::uint64_t>{~0ull})[0].bits, 0x5F80);       // 2^64
    EXPECT_EQ(bf(std::vector<std::int32_t>{(1 << 24) + 1})[0].bits, 0x4B80);
    // Rounding to float first drops 2^-30 and leaves the tie 1+2^-8, which goes to even, 1.0. One
    // direct rounding would give 1+2^-7.
    EXPECT_EQ(bf(std::vector<double>{1 + 0x1p-8 + 0x1p-30})[0].bits, 0x3F80);  // rounded twice
    // An intercept of -0.0 keeps -0.0 + -0.0 negative.
    EXPECT_EQ(owned_image(std::vector<float>{-0.0f}, 1, -0.0).to_bf16()->first()[0].bits, 0x8000);
    // Byte-backed bf16 goes through float32 even unscaled: a NaN comes out quiet, -0.0 keeps its sign.
    const NiftiImage bytes = shared_bytes_image(DataType::BF16, true, {0x00, 0x80, 0x81, 0x7F, 0x80, 0x3F}, 0, {3});
    const auto b = bytes.to_bf16().value().to_vector_column_major();
    EXPECT_EQ(b[0].bits, 0x8000);
    EXPECT_EQ(b[1].bits, 0x7FC1);
    EXPECT_EQ(b[2].bits, 0x3F80);
}

TEST(ScaledConversion, ByteBackedResultsAreColumnMajor) {
    std::vector<std::uint8_t> bytes(2 * 3 * 2);
    // Each even byte gets i and each odd byte stays zero, so the six int16 values read 0..5 low
    // byte first.
    for (std::size_t i = 0; i < 6; ++i) bytes[2 * i] = static_cast<std::uint8_t>(i);
    const NiftiImage img = shared_bytes_image(DataType::I16, true, bytes, 4, {2, 3}, 2.0, 1.0);
    EXPECT_EQ(img.to_f16()->strides(), (Strides{1, 2}));
    EXPECT_EQ(img.to_bf16()->strides(), (Strides{1, 2}));
    // Column-major (1,2) is index 1+2*2 = 5, so the raw value is 5 and 2*5 + 1 = 11.
    EXPECT_EQ(img.to_f64()->at({1, 2}), 11.0);
    EXPECT_EQ(img.to_f32()->at({1, 2}), 11.0f);
    for (DataType t : {DataType::U8, DataType::I64, DataType::F16}) {
        auto converted = img.with_dtype(t).value();
        EXPECT_EQ(converted.data.owned()->strides(), (Strides{1, 2})) << short_name(t);
    }
    // NaN slope: the bytes are read unscaled.
    const NiftiImage nan_slope = shared_bytes_image(DataType::I16, true, bytes, 4, {2, 3}, NAN, 9.0);
    EXPECT_EQ(nan_slope.to_f32()->at({1, 2}), 5.0f);
    EXPECT_EQ(nan_slope.to_f64()->at({1, 2}), 5.0);
}

// Int must be the C++ type of target so that get_if can read back the converted array.
template <class Int>
std::vector<Int> with_dtype_values(std::vector<float> values, DataType target, double slope = 1, double inter = 0) {
    auto img = owned_image(values, slope, inter).with_dtype(target).value();
    return img.data.owned()->get_if<Int>()->to_vector_column_major();
}

TEST(DatatypeConversion, RoundsHalfAwayAndSaturates) {
    // Halves round away from zero and then saturate. 255.5 becomes 256 and clamps to 255, -0.5
    // becomes -1 and clamps to 0, NaN gives 0, and the last value lies just below one half.
    EXPECT_EQ(with_dtype_values<std::uint8_t>({254.5f, 255.5f, -0.4f, -0.5f, NAN, INFINITY, -INFINITY, 0.5f - 0x1p-25f},
                                              DataType::U8),
              (std::vector<std::uint8_t>{255, 255, 0, 0, 0, 255, 0, 0}));
    // -128.5 rounds to -129 and clamps to -128, and 2.5 gives 3, not the even 2.
    EXPECT_EQ(with_dtype_values<std::int8_t>({-128.5f, 127.49999f, -0.5f, 2.5f}, DataType::I8),
              (std::vector<std::int8_t>{-128, 127, -1, 3}));
    EXPECT_EQ(with_dtype_values<std::uint16_t>({65535.5f, -1.0f}, DataType::U16), (std::vector<std::uint16_t>{65535, 0}));
    EXPECT_EQ(with_dtype_values<std::int32_t>({8388609.0f}, DataType::I32), (std::vector<std::int32_t>{8388609}));

    // Scaling is applied before storing: 100*2+1 = 201, and 40001 clamps to 32767. The header is
    // then reset to an identity scaling.
    auto i16 = owned_image(std::vector<std::int16_t>{100, 20000}, 2, 1).with_dtype(DataType::I16).value();
    EXPECT_EQ(i16.data.owned()->get_if<std::int16_t>()->to_vector_column_major(), (std::vector<std::int16_t>{201, 32767}));
    EXPECT_EQ(i16.header.scl_slope, 1.0);
    EXPECT_EQ(i16.header.scl_inter, 0.0);
    EXPECT_EQ(i16.header.datatype, DataType::I16);
    // 1.5 and 2.5 both round away from zero, to 2 and 3.
    auto u8 = owned_image(std::vector<std::uint8_t>{3, 5}, 0.5).with_dtype(DataType::U8).value();
    EXPECT_EQ(u8.data.owned()->get_if<std::uint8_t>()->to_vector_column_major(), (std::vector<std::uint8_t>{2, 3}));

    // 2^63 clamps to INT64_MAX, and NaN gives 0. The literal 9007199254740993.0 already parses as
    // the double 2^53.
    auto i64 = owned_image(std::vector<double>{0x1p63, -0x1p63, -1e30, NAN, 0.5 - 0x1p-34, 9007199254740993.0})
                   .with_dtype(DataType::I64).value();
    EXPECT_EQ(i64.data.owned()->get_if<std::int64_t>()->to_vector_column_major(),
              (std::vector<std::int64_t>{INT64_MAX, INT64_MIN, INT64_MIN, 0, 0, 9007199254740992}));
    auto u64 = owned_image(std::vector<double>{-0.5, 0x1p64}).with_dtype(DataType::U64).value();
    EXPECT_EQ(u64.data.owned()->get_if<std::uint64_t>()->to_vector_column_major(), (std::vector<std::uint64_t>{0, UINT64_MAX}));
    // These results pass through float32. 16777217 becomes 2^24, and 2^31-65 goes to 2^31-128, 63
    // away rather than 65. 2^31-1 rounds to 2^31 and clamps.
    auto i32 = owned_image(std::vector<std::int32_t>{16777217, 2147483583, 2147483647}).with_dtype(DataType::I32).value();
    EXPECT_EQ(i32.data.owned()->get_if<std::int32_t>()->to_vector_column_major(),
              (std::vector<std::int32_t>{16777216, 2147483520, 2147483647}));
    // Float spacing below 2^32 is 256, so 2^32-129 rounds to 2^32-256, and 2^32-1 rounds to 2^32
    // and clamps.
    auto u32 = owned_image(std::vector<std::uint32_t>{4294967167u, 4294967295u}).with_dtype(DataType::U32).value();
    EXPECT_EQ(u32.data.owned()->get_if<std::uint32_t>()->to_vector_column_major(),
              (std::vector<std::uint32_t>{4294967040u, 4294967295u}));
    // The I64 target above gives 0, but this result of 1 matches the value rounding to 0.5 in
    // float32 and then away from zero.
    auto f64_to_u8 = owned_image(std::vector<double>{0.5 - 0x1p-34}).with_dtype(DataType::U8).value();
    EXPECT_EQ(f64_to_u8.data.owned()->get_if<std::uint8_t>()->first()[0], 1);
}

TEST(DatatypeConversion, KeepsHeaderAndLayout) {
    NiftiImage img = owned_image(std::vector<float>{1, 2, 3});
    img.header.descrip = "scan";
    img.header.aux_file = "aux";
    img.header.pixdim[1] = 0.7;
    img.header.vox_offset = 1024;
    img.header.version = NiftiVersion::Nifti2;
    img.header.scl_slope = 3;
    auto out = img.with_dtype(DataType::BF16).value();
    // Only the datatype and the scaling may differ; every other header field must survive the
    // conversion.
    NiftiHeader want = img.header;
    want.datatype = DataType::BF16;
    want.scl_slope = 1;
    want.scl_inter = 0;
    EXPECT_EQ(out.header, want);
    EXPECT_EQ(out.data.owned()->get_if<BFloat16>()->first()[2].bits, 0x4110);  // 9.0
    EXPECT_EQ(img.data.owned()->get_if<float>()->first()[2], 3.0f);            // source untouched

    // A reversed but contiguous float array keeps its strides in an integer result.
    NiftiImage rev = NiftiImage::from_array(TypedArray(strided<float>({0.4f, 1.6f, 2.5f, 3.5f}, ArrayLayout({2, 2}, {-1, 2}, 1))));
    auto r = rev.with_dtype(DataType::I16).value();
    EXPECT_EQ(r.data.owned()->strides(), (Strides{-1, 2}));
    EXPECT_EQ(r.data.owned()->get_if<std::int16_t>()->to_vector_row_major(), (std::vector<std::int16_t>{2, 4, 0, 3}));

    // More than seven axes: the record keeps its own shape.
    NiftiImage eight = NiftiImage::from_array(TypedArray(NdArray<std::uint8_t>::uninit_column_major({1, 1, 1, 1, 1, 1, 2, 3}).value()));
    EXPECT_EQ(eight.with_dtype(DataType::F32).value().shape.size(), 8u);
}

TEST(DatatypeConversion, MappedFloatsBecomeAnOwnedCopy) {
    std::vector<std::uint8_t> bytes(8);
    const float v[2] = {1.25f, -3.5f};
    std::memcpy(bytes.data(), v, 8);
    const NiftiImage img = shared_bytes_image(DataType::F32, true, bytes, 352, {2});
    // Converting to the type the bytes already hold must still produce an owned array.
    auto out = img.with_dtype(DataType::F32).value();
    ASSERT_TRUE(out.data.is_owned());
    EXPECT_EQ(out.data.owned()->get_if<float>()->to_vector_column_major(), (std::vector<float>{1.25f, -3.5f}));
    // A use count of 1 shows the result holds no reference to the mapped buffer.
    EXPECT_EQ(img.data.shared_bytes()->buffer.use_count(), 1);
    // Errors of the conversion come back unchanged.
    auto buffer = ByteBuffer::copy_of(bytes.data(), 4).value();
    // The record claims an offset of 8 into a 4-byte buffer; the expected message is the error the
    // conversion passes through.
    const NiftiImage bad = NiftiImage::from_parts(img.header, ImageData(SharedBytesData{buffer, 8, 8}));
    EXPECT_EQ(bad.with_dtype(DataType::U8).error().display(), "invalid dimensions: data offset 8 exceeds buffer length 4");
}

}  // namespace
}  // namespace quarn
