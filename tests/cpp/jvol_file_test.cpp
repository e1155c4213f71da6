// jvol_file_test.cpp - the jvol load's sample conversions per route, and error order across volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error/format.hpp"
#include "io_test_support.hpp"
#include "jvol/codec/encoding.hpp"
#include "jvol/file_io.hpp"
#include "jvol/image/load.hpp"
#include "jvol/image/samples.hpp"
#include "jvol/image/save.hpp"

namespace quarn::jvol {
namespace {

template <class F>
using Volume = NdArray<F>;

template <class F>
Volume<F> column(const std::vector<F>& values) {
    auto v = codec::allocate_volume<F>({values.size(), 1, 1});
    EXPECT_TRUE(v.ok());
    std::copy(values.begin(), values.end(), v->block_data());
    return std::move(*v);
}

template <class T>
std::vector<T> voxels(const NiftiImage& image) {
    const auto* a = image.data.owned()->get_if<T>();
    EXPECT_NE(a, nullptr);
    return a ? a->to_vector_column_major() : std::vector<T>{};
}

// Integer targets round half away from zero and saturate in the precision of the route: on the
// single-precision route the largest float below 2^31 is 2147483520.
TEST(JvolAssembly, IntegerTargetsPerRoute) {
    const std::vector<double> samples = {2.5, -2.5, 0.49999999999999994, 2147483583.0, 2147483648.0, -3e9,
                                         std::numeric_limits<double>::quiet_NaN()};
    auto wide = assemble_image_f64({}, DataType::I32, 1.0, 0.0);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().display(), "invalid dimensions: jvol file has no channels");

    std::vector<Volume<double>> f64;
    f64.push_back(column(samples));
    auto from_f64 = assemble_image_f64(std::move(f64), DataType::I32, 1.0, 0.0);
    ASSERT_TRUE(from_f64.ok());
    EXPECT_EQ(voxels<std::int32_t>(*from_f64),
              (std::vector<std::int32_t>{3, -3, 0, 2147483583, 2147483647, -2147483647 - 1, 0}));

    std::vector<float> narrow(samples.begin(), samples.end());
    std::vector<Volume<float>> f32;
    f32.push_back(column(narrow));
    auto from_f32 = assemble_image_f32(std::move(f32), DataType::I32, 1.0, 0.0);
    ASSERT_TRUE(from_f32.ok());
    // 0.49999999999999994 is 0.5 in float; 2147483583 rounds to 2147483520.
    EXPECT_EQ(voxels<std::int32_t>(*from_f32),
              (std::vector<std::int32_t>{3, -3, 1, 2147483520, 2147483647, -2147483647 - 1, 0}));
}

// The stored value is (x - scl_inter) / scl_slope: the subtraction first, then the division; a float64
// target on the single-precision route works in doubles with the sample widened.
TEST(JvolAssembly, ScalingIsDividedOut) {
    std::vector<Volume<double>> f64;
    f64.push_back(column(std::vector<double>{10.0, 12.0, 7.0}));
    auto image = assemble_image_f64(std::move(f64), DataType::I16, 2.0, 10.0);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(voxels<std::int16_t>(*image), (std::vector<std::int16_t>{0, 1, -2}));  // -1.5 rounds away
    EXPECT_EQ(image->header.scl_slope, 2.0);
    EXPECT_EQ(image->header.scl_inter, 10.0);
    EXPECT_EQ(image->shape, (Shape{3, 1, 1}));

    std::vector<Volume<float>> f32;
    f32.push_back(column(std::vector<float>{0.1f}));
    auto wide = assemble_image_f32(std::move(f32), DataType::F64, 3.0, 0.1);
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(voxels<double>(*wide)[0], (static_cast<double>(0.1f) - 0.1) / 3.0);
}

// Under an intercept of -0.0 the header's rule, stored x slope + intercept, gives back every decoded sample, zeros
// with their sign, whatever the slope's sign, on both routes and for every float target: (x - (-0.0)) / slope
// would make each -0.0 sample +0.0 first.
TEST(JvolAssembly, SignOfZeroFollowsTheHeaderRule) {
    const std::vector<double> samples = {-0.0, 0.0, 1.5, -3.0};
    for (const double slope : {2.0, 0.5, -3.0}) {
        for (const DataType target : {DataType::F64, DataType::F32, DataType::F16, DataType::BF16}) {
            for (const bool single : {false, true}) {
                SCOPED_TRACE(
                    format("slope {}, target {}, {} route", slope, short_name(target), single ? "f32" : "f64"));
                auto image = [&]() -> Result<NiftiImage> {
                    if (single) {
                        std::vector<Volume<float>> volumes;
                        volumes.push_back(column(std::vector<float>(samples.begin(), samples.end())));
                        return assemble_image_f32(std::move(volumes), target, slope, -0.0);
                    }
                    std::vector<Volume<double>> volumes;
                    volumes.push_back(column(samples));
                    return assemble_image_f64(std::move(volumes), target, slope, -0.0);
                }();
                ASSERT_TRUE(image.ok()) << image.error().display();
                const auto wide = image->to_f64();
                const auto narrow = image->to_f32();
                ASSERT_TRUE(wide.ok() && narrow.ok());
                const std::vector<double> w = wide->to_vector_column_major();
                const std::vector<float> n = narrow->to_vector_column_major();
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    EXPECT_EQ(w[i], samples[i]) << i;
                    EXPECT_EQ(std::signbit(w[i]), std::signbit(samples[i])) << i;
                    EXPECT_EQ(n[i], samples[i]) << i;
                    EXPECT_EQ(std::signbit(n[i]), std::signbit(samples[i])) << i;
                }
            }
        }
    }
}

TEST(JvolAssembly, VolumesStackAlongTheFourthAxis) {
    std::vector<Volume<float>> volumes;
    for (float base : {0.0f, 100.0f, 200.0f}) {
        auto v = *codec::allocate_volume<float>({2, 3, 1});
        for (std::uint64_t a = 0; a < 2; ++a)
            for (std::uint64_t b = 0; b < 3; ++b) v.at({a, b, 0}) = base + static_cast<float>(10 * a + b);
        volumes.push_back(std::move(v));
    }
    auto image = assemble_image_f32(std::move(volumes), DataType::U8, 1.0, 0.0);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->shape, (Shape{2, 3, 1, 3}));
    // Column-major: axis 0 fastest, the volume index slowest; 210 and 211 stay, nothing saturates.
    EXPECT_EQ(voxels<std::uint8_t>(*image),
              (std::vector<std::uint8_t>{0, 10, 1, 11, 2, 12, 100, 110, 101, 111, 102, 112, 200, 210, 201, 211, 202,
                                         212}));
}

TEST(JvolAssembly, HalfTargetsPerRoute) {
    // 1 + 2^-11 + 2^-40: above the half tie only in the low 32 bits, which the double rule ignores.
    const double x = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    std::vector<Volume<double>> f64;
    f64.push_back(column(std::vector<double>{x}));
    auto from_f64 = assemble_image_f64(std::move(f64), DataType::F16, 1.0, 0.0);
    ASSERT_TRUE(from_f64.ok());
    EXPECT_EQ(voxels<Float16>(*from_f64)[0].bits, 0x3C00);  // the tie goes to even
    std::vector<Volume<float>> f32;
    f32.push_back(column(std::vector<float>{1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20)}));
    auto from_f32 = assemble_image_f32(std::move(f32), DataType::F16, 1.0, 0.0);
    ASSERT_TRUE(from_f32.ok());
    EXPECT_EQ(voxels<Float16>(*from_f32)[0].bits, 0x3C01);
}

// When a later volume is malformed in its sizes, an earlier volume whose bitstream fails to decode is
// still the error reported, as decoding the volumes in order would.
TEST(JvolLoad, FirstFailingVolumeInOrderIsReported) {
    auto encoded = codec::encoding::encode_volume(
        [] {
            auto v = *codec::allocate_volume<double>({8, 8, 8});
            for (std::size_t i = 0; i < v.size(); ++i) v.block_data()[i] = std::sin(0.37 * static_cast<double>(i)) * 100;
            return v;
        }(),
        90, JvolDtype::F32);
    ASSERT_TRUE(encoded.ok());
    JvolFile file;
    file.metadata.shape = {8, 8, 8};
    file.metadata.num_channels = 2;
    file.metadata.dtype = JvolDtype::F32;
    file.metadata.wavelet = encoded->wavelet;
    file.metadata.levels = encoded->levels;
    file.metadata.quality = 90;
    file.datatype = 16;
    EncodedVolume broken_stream = encoded->volume;
    // All-zero data of the right length: every code is one long zero run that never ends in a 1 bit.
    for (auto& block : broken_stream.blocks) std::fill(block.data.begin(), block.data.end(), 0);
    EncodedVolume broken_sizes = encoded->volume;
    broken_sizes.blocks.pop_back();
    file.channels = {broken_stream, broken_sizes};
    auto record = file.serialize();
    ASSERT_TRUE(record.ok());
    testing_io::TempDir dir;
    const std::string path = dir.file("a.jvol");
    ASSERT_TRUE(write_file(path, *record, 90).ok());
    for (std::uint16_t requested : {std::uint16_t{16}, std::uint16_t{64}}) {  // both decoders
        auto loaded = load(path, requested);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().display(), "invalid file format: jvol subband bitstream truncated or malformed");
    }
    file.channels = {encoded->volume, broken_sizes};
    record = file.serialize();
    ASSERT_TRUE(write_file(path, *record, 90).ok());
    auto loaded = load(path, kSavedDatatype);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "invalid file format: jvol subband count mismatch: expected 15, got 14");
}

}  // namespace
}  // namespace quarn::jvol
