// orientation_test.cpp - orientation code text, orientation from an affine, and reorientation.
#include "transforms/orientation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nifti/image/image.hpp"
#include "voxel_reference.hpp"

#include <string>

namespace quarn {
namespace {

// Fixed end of the refusal message; the tests rebuild the whole message as the fixed prefix, the
// input quoted exactly as given, and this tail.
const std::string kExpectedTail =
    "'. Expected 3-letter code like 'RAS' or 'LPS' using R/L (right/left), A/P (anterior/posterior), "
    "S/I (superior/inferior).";

// Each parsed letter is one number: R=0, L=1, A=2, P=3, S=4, I=5. The world axis is the number
// divided by 2, and an odd number means the negative direction, as the cases below bear out.
struct ParseCase {
    const char* text;
    std::array<std::uint8_t, 3> axes;
    const char* printed;
};

// Letters parse in either case and always print in upper case. Repeated axes such as RRA still
// parse; whether the axes are distinct is a separate check.
TEST(OrientationCodeTest, ParsesLettersInEitherCase) {
    const ParseCase cases[] = {
        {"RAS", {0, 2, 4}, "RAS"}, {"ras", {0, 2, 4}, "RAS"}, {"rAs", {0, 2, 4}, "RAS"},
        {"LPI", {1, 3, 5}, "LPI"}, {"ASR", {2, 4, 0}, "ASR"}, {"RRA", {0, 0, 2}, "RRA"},
        {"ilp", {5, 1, 3}, "ILP"},
    };
    for (const ParseCase& c : cases) {
        auto parsed = OrientationCode::parse(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed->axes, c.axes) << c.text;
        EXPECT_EQ(parsed->to_string(), c.printed) << c.text;
        // Printing then parsing gives the code back.
        EXPECT_EQ(OrientationCode::parse(parsed->to_string())->axes, c.axes);
    }
}

// Empty, short, long and space-padded texts are all refused, and so are non-ASCII letters, an
// unknown letter, a digit and a lowercase code with a bad letter, each with the same error kind.
TEST(OrientationCodeTest, RefusesOtherTextQuotingItAsGiven) {
    const char* cases[] = {"", "RA", "RASL", " RAS", "RÄS", "\xEF\xBC\xB2\xEF\xBC\xA1\xEF\xBC\xB3" /* fullwidth RAS */,
                           "RAX", "R1S", "rax"};
    for (const char* text : cases) {
        auto parsed = OrientationCode::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidOrientation);
        // display() is the detail with the error kind's own prefix put in front of it.
        EXPECT_EQ(parsed.error().detail(), std::string("Invalid orientation code '") + text + kExpectedTail);
        EXPECT_EQ(parsed.error().display(),
                  std::string("invalid orientation: Invalid orientation code '") + text + kExpectedTail);
    }
}

// RLS has three different letters but still fails, because R (0) and L (1) both divide down to
// world axis x.
TEST(OrientationCodeTest, DistinctWorldAxes) {
    EXPECT_TRUE(OrientationCode::parse("LPS")->names_distinct_world_axes());
    EXPECT_TRUE(OrientationCode::parse("SRA")->names_distinct_world_axes());
    EXPECT_FALSE(OrientationCode::parse("RRA")->names_distinct_world_axes());
    EXPECT_FALSE(OrientationCode::parse("RLS")->names_distinct_world_axes());
}

// Puts the three vectors into the first three columns of a matrix with zero translation; the
// bottom row is zero except the 1 in [3][3].
AffineMatrixF32 with_columns(std::array<float, 3> c0, std::array<float, 3> c1, std::array<float, 3> c2) {
    AffineMatrixF32 m{};
    for (int r = 0; r < 3; ++r) {
        m[r][0] = c0[r];
        m[r][1] = c1[r];
        m[r][2] = c2[r];
    }
    m[3][3] = 1.0f;
    return m;
}

struct AffineCase {
    std::array<float, 3> c0, c1, c2;
    const char* expected;
};

// For each column, the row with the largest magnitude picks the world axis and its sign picks the
// letter. For example, column {0, 2, 0} gives A, {0, 0, 3} gives S and {-4, 0, 0} gives L, so the
// code is "ASL". In the last case, {0.5, -0.9, 0.1} gives P, {0.9, 0.5, 0} gives R and {0, 0, -1}
// gives I.
TEST(OrientationFromAffineTest, DominantComponentPerColumn) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AffineCase cases[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, "RAS"},
        {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, "LPS"},
        {{0, 2, 0}, {0, 0, 3}, {-4, 0, 0}, "ASL"},
        // Ties go to the later world axis.
        {{1, 1, 0}, {1, 0, 1}, {0, 1, 1}, "ASS"},
        {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, "IPL"},
        // Degenerate columns take their positional letter.
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, "RAS"},
        {{1e-8f, 0, 0}, {0, -5e-8f, 0}, {0, 0, 0}, "RAS"},
        {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, "RRS"},
        // A zero or NaN dominant component gives the negative letter; NaN columns are not degenerate.
        {{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}, "IAS"},
        {{0.5f, -0.9f, 0.1f}, {0.9f, 0.5f, 0}, {0, 0, -1}, "PRI"},
    };
    for (const AffineCase& c : cases) {
        EXPECT_EQ(orientation_from_affine(with_columns(c.c0, c.c1, c.c2)).to_string(), c.expected) << c.expected;
    }
}


// A float32 image over `shape` whose voxel (i, j, k) holds i + 10 j + 100 k.
NiftiImage coordinate_image(std::array<std::uint64_t, 3> shape, const AffineMatrixF32& affine) {
    // i is the innermost loop, so the values come out in column-major order, as
    // from_values_column_major expects. While every dimension is at most 10, each decimal digit of
    // a value is one index; for example, voxel (3, 4, 5) holds 543.
    std::vector<float> values;
    for (std::uint64_t k = 0; k < shape[2]; ++k)
        for (std::uint64_t j = 0; j < shape[1]; ++j)
            for (std::uint64_t i = 0; i < shape[0]; ++i) values.push_back(float(i + 10 * j + 100 * k));
    auto array = NdArray<float>::from_values_column_major(values, Shape(shape.begin(), shape.end()));
    // value() unwraps the result, since the test inputs are always well formed.
    return NiftiImage::from_array_with_affine(std::move(array).value(), affine);
}

AffineMatrixF32 identity_f32() { return with_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}); }

// The input voxel that output voxel `o` of a reorientation to `target` reads, the affine being the identity:
// output axis j runs along world axis target.axes[j] / 2 (the input axis of that number), backwards for L, P
// and I.
std::array<std::uint64_t, 3> reoriented_from(const OrientationCode& target, const std::array<std::uint64_t, 3>& dims,
                                             const std::array<std::uint64_t, 3>& o) {
    // Example: target LPS is {1, 3, 4} and dims are {4, 5, 6}. For o = (0, 0, 0), axis x is odd
    // and gives 3, axis y is odd and gives 4, and axis z is even and gives 0, so the source is (3,
    // 4, 0). For ASR ({2, 4, 0}), from becomes (o[2], o[0], o[1]).
    std::array<std::uint64_t, 3> from{};
    for (std::size_t j = 0; j < 3; ++j) {
        const std::size_t w = target.axes[j] / 2;
        from[w] = target.axes[j] % 2 ? dims[w] - 1 - o[j] : o[j];
    }
    return from;
}

// Reads through the layout's offset_of, so it returns the same voxel whatever the strides or
// memory order, including negative strides.
float voxel(const NiftiImage& image, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    const auto* array = image.data.owned()->get_if<float>();
    const std::uint64_t index[3] = {i, j, k};
    return array->block_data()[array->layout().offset_of(index)];
}

// With the identity affine, L and P flip axes x and y in place, so the shape stays {4, 5, 6}.
// Output (i, j, k) reads input (3 - i, 4 - j, k).
TEST(ReorientTest, IdentityToLpsReversesTheFirstTwoAxes) {
    auto out = transforms::orientation::reorient(coordinate_image({4, 5, 6}, identity_f32()),
                                                 *OrientationCode::parse("LPS"));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->shape, (Shape{4, 5, 6}));
    EXPECT_TRUE(out->data.owned()->get_if<float>()->is_column_major());
    for (std::uint64_t k = 0; k < 6; ++k)
        for (std::uint64_t j = 0; j < 5; ++j)
            for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(voxel(*out, i, j, k), float((3 - i) + 10 * (4 - j) + 100 * k));
    // After the flip, output voxel 0 along x sits at input voxel 3 (world x = 3), so column 0
    // becomes -1 with translation 3. Likewise y gets -1 with translation 4, and z is unchanged.
    const AffineMatrix expected = {{{-1, 0, 0, 3}, {0, -1, 0, 4}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(out->header.affine(), expected);
    EXPECT_EQ(out->header.datatype, DataType::F32);
    EXPECT_EQ(out->header.scl_slope, 1.0);
    EXPECT_EQ(out->header.scl_inter, 0.0);
    EXPECT_EQ(out->header.sform_code, 1);
    EXPECT_EQ(out->header.qform_code, 1);
    // The stored affine is double, while orientation_from_affine takes float32, so it is narrowed
    // element by element. Reading it back must give the target code.
    EXPECT_EQ(orientation_from_affine([&] {
                  AffineMatrixF32 m{};
                  for (int r = 0; r < 4; ++r)
                      for (int c = 0; c < 4; ++c) m[r][c] = float(out->header.affine()[r][c]);
                  return m;
              }()).to_string(),
              "LPS");
}

// Output axis 0 runs along world y (A), axis 1 along z (S) and axis 2 along x (R). The lengths {4,
// 5, 6} therefore become {5, 6, 4}, and output (i, j, k) reads input (k, i, j).
TEST(ReorientTest, IdentityToAsrPermutesAxes) {
    AffineMatrixF32 affine = identity_f32();
    affine[0][3] = 7.0f;
    auto out = transforms::orientation::reorient(coordinate_image({4, 5, 6}, affine), *OrientationCode::parse("ASR"));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->shape, (Shape{5, 6, 4}));
    EXPECT_EQ(out->header.dim[0], 5);
    EXPECT_EQ(out->header.dim[1], 6);
    EXPECT_EQ(out->header.dim[2], 4);
    for (std::uint64_t k = 0; k < 4; ++k)
        for (std::uint64_t j = 0; j < 6; ++j)
            for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(voxel(*out, i, j, k), float(k + 10 * i + 100 * j));
    // No axis is flipped, so the translation 7 stays in the x row. The unit entries move to the
    // columns that now run along each world axis.
    const AffineMatrix expected = {{{0, 0, 1, 7}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(out->header.affine(), expected);
}

// The coordinate values of coordinate_image held row-major, and column-major with axes 0 and 2
// reversed in memory (negative strides), as transforms and the constructor can leave them.
NiftiImage coordinate_image_in_layout(std::array<std::uint64_t, 3> shape, bool row_major) {
    // The offset is where voxel (0, 0, 0) sits in memory under the negative strides. For shape {4,
    // 3, 5}, the offset is 3 + 4·12 = 51; voxel (3, 0, 4) lands at 0 and voxel (0, 2, 0) lands at
    // 59, which spans exactly the 60 floats.
    const std::int64_t d0 = std::int64_t(shape[0]), d1 = std::int64_t(shape[1]), d2 = std::int64_t(shape[2]);
    const std::size_t count = std::size_t(d0 * d1 * d2);
    ArrayLayout layout = row_major ? ArrayLayout::row_major(Shape(shape.begin(), shape.end()))
                                   : ArrayLayout(Shape(shape.begin(), shape.end()), Strides{-1, d0, -d0 * d1},
                                                 std::size_t((d0 - 1) + (d2 - 1) * d0 * d1));
    // The block holds exactly count floats and is filled only through offset_of, so each voxel's
    // value follows its index and not its memory slot.
    auto block = ArrayBlock::allocate(count * sizeof(float));
    auto array = NdArray<float>::from_block(std::move(block).value(), count, layout);
    for (std::uint64_t k = 0; k < shape[2]; ++k)
        for (std::uint64_t j = 0; j < shape[1]; ++j)
            for (std::uint64_t i = 0; i < shape[0]; ++i) {
                const std::uint64_t index[3] = {i, j, k};
                array->block_data()[array->layout().offset_of(index)] = float(i + 10 * j + 100 * k);
            }
    return NiftiImage::from_array_with_affine(std::move(array).value(), identity_f32());
}

// Each source is compared against reorienting the plain column-major image. The output must be
// column-major and match it voxel for voxel, whatever order the source used.
TEST(ReorientTest, StoredMemoryOrderDoesNotChangeTheResult) {
    const NiftiImage reference = coordinate_image({4, 3, 5}, identity_f32());
    for (bool row_major : {true, false}) {
        const NiftiImage source = coordinate_image_in_layout({4, 3, 5}, row_major);
        for (const char* target : {"LPS", "ASR", "IRP"}) {
            auto expected = transforms::orientation::reorient(reference, *OrientationCode::parse(target));
            auto out = transforms::orientation::reorient(source, *OrientationCode::parse(target));
            ASSERT_TRUE(out.ok() && expected.ok()) << target;
            ASSERT_EQ(out->shape, expected->shape) << target;
            EXPECT_TRUE(out->data.owned()->get_if<float>()->is_column_major()) << target;
            for (std::uint64_t k = 0; k < out->shape[2]; ++k)
                for (std::uint64_t j = 0; j < out->shape[1]; ++j)
                    for (std::uint64_t i = 0; i < out->shape[0]; ++i)
                        EXPECT_EQ(voxel(*out, i, j, k), voxel(*expected, i, j, k)) << target << " " << row_major;
            EXPECT_EQ(out->header.affine(), expected->header.affine()) << target;
        }
    }
}

// Layouts an owned array can have: column-major, row-major, column-major with axes 0 and 2 reversed, and
// column-major with a gap after every voxel (strides doubled).
ArrayLayout layout_of(const Shape& shape, int kind) {
    // Kind 3 doubles every stride from offset 0, so its last voxel sits at 2·(size − 1). Kinds 0
    // to 2 stay within size slots.
    const std::int64_t d0 = std::int64_t(shape[0]), d1 = std::int64_t(shape[1]), d2 = std::int64_t(shape[2]);
    switch (kind) {
        case 0: return ArrayLayout::column_major(shape);
        case 1: return ArrayLayout::row_major(shape);
        case 2: return ArrayLayout(shape, Strides{-1, d0, -d0 * d1}, std::size_t((d0 - 1) + (d2 - 1) * d0 * d1));
        default: return ArrayLayout(shape, Strides{2, 2 * d0, 2 * d0 * d1}, 0);
    }
}

TEST(ReorientTest, EveryTargetOfEveryLayoutAcrossBlockEdges) {
    // Lengths of 1 and lengths that are not multiples of the 64-voxel blocks; the last shape is split over
    // several pool pieces. Voxel (i, j, k) holds i + 200 j + 40000 k, exact in float32.
    const std::array<std::uint64_t, 3> shapes[] = {{70, 3, 130}, {1, 66, 65}, {129, 2, 1}, {67, 129, 9}};
    for (const auto& dims : shapes) {
        const Shape shape(dims.begin(), dims.end());
        for (int kind = 0; kind < 4; ++kind) {
            const ArrayLayout layout = layout_of(shape, kind);
            // Twice the voxel count, so that kind 3's doubled strides fit. The other kinds use
            // only the first half, and the gaps stay zero.
            std::vector<float> block(static_cast<std::size_t>(2 * layout.size()));
            for (std::uint64_t k = 0; k < dims[2]; ++k)
                for (std::uint64_t j = 0; j < dims[1]; ++j)
                    for (std::uint64_t i = 0; i < dims[0]; ++i) {
                        const std::uint64_t index[3] = {i, j, k};
                        block[layout.offset_of(index)] = float(i + 200 * j + 40000 * k);
                    }
            const NiftiImage image =
                NiftiImage::from_array_with_affine(testing::strided(block, layout), identity_f32());
            // A mix of flips and axis permutations, all naming three distinct axes. None of them
            // is RAS, the identity's own orientation, which takes the copy path.
            for (const char* code : {"LAS", "RPI", "LPI", "ARS", "PLI", "SRA", "IRP", "ASR", "PIL", "SPL", "ILA",
                                     "SAR", "IPR"}) {
                const OrientationCode target = *OrientationCode::parse(code);
                auto out = transforms::orientation::reorient(image, target);
                ASSERT_TRUE(out.ok()) << out.error().display();
                std::array<std::uint64_t, 3> n{};
                // Output axis j is as long as the input axis its letter names. For example, ASR on
                // {70, 3, 130} gives {3, 130, 70}.
                for (std::size_t j = 0; j < 3; ++j) n[j] = dims[target.axes[j] / 2];
                ASSERT_EQ(out->shape, Shape(n.begin(), n.end())) << code;
                for (std::uint64_t c = 0; c < n[2]; ++c)
                    for (std::uint64_t b = 0; b < n[1]; ++b)
                        for (std::uint64_t a = 0; a < n[0]; ++a) {
                            const auto from = reoriented_from(target, dims, {a, b, c});
                            // ASSERT stops at the first wrong voxel, so a bad mapping reports one
                            // position rather than thousands.
                            ASSERT_EQ(voxel(*out, a, b, c), float(from[0] + 200 * from[1] + 40000 * from[2]))
                                << code << " layout " << kind << " at " << a << "," << b << "," << c;
                        }
            }
        }
    }
}

TEST(ReorientTest, ReadsBigEndianBytesAtAnOddOffsetInPlace) {
    // Big-endian int16 voxel (i, j, k) = i + 10 j + 100 k, starting 3 bytes into the buffer, slope 2 and
    // intercept 1: the outputs are 2 v + 1 in float32, wherever the run and tile edges fall.
    const std::array<std::uint64_t, 3> dims{70, 3, 66};
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t k = 0; k < dims[2]; ++k)
        for (std::uint64_t j = 0; j < dims[1]; ++j)
            for (std::uint64_t i = 0; i < dims[0]; ++i) {
                // The largest value, 69 + 20 + 6500 = 6589, fits in 16 bits. The high byte is
                // pushed first, making the data big-endian.
                const auto v = static_cast<std::uint16_t>(i + 10 * j + 100 * k);
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
                bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
    // The 3 is the byte offset described in the test comment, and 2.0 and 1.0 are the slope and
    // intercept.
    NiftiImage image =
        testing::shared_bytes_image(DataType::I16, false, bytes, 3, Shape(dims.begin(), dims.end()), 2.0, 1.0);
    image.header.set_affine_f32(identity_f32());
    for (const char* code : {"LAS", "ASR", "PIL", "SLA"}) {
        const OrientationCode target = *OrientationCode::parse(code);
        auto out = transforms::orientation::reorient(image, target);
        ASSERT_TRUE(out.ok()) << out.error().display();
        std::array<std::uint64_t, 3> n{};
        for (std::size_t j = 0; j < 3; ++j) n[j] = dims[target.axes[j] / 2];
        for (std::uint64_t c = 0; c < n[2]; ++c)
            for (std::uint64_t b = 0; b < n[1]; ++b)
                for (std::uint64_t a = 0; a < n[0]; ++a) {
                    const auto from = reoriented_from(target, dims, {a, b, c});
                    // The expected value is slope times raw value plus intercept. For example, the
                    // largest raw value 6589 gives 13179, which is exact in float32.
                    ASSERT_EQ(voxel(*out, a, b, c), 2.0f * float(from[0] + 10 * from[1] + 100 * from[2]) + 1.0f)
                        << code << " at " << a << "," << b << "," << c;
                }
    }
    // One byte short of the last voxel: refused before anything is read.
    bytes.pop_back();
    NiftiImage short_image =
        testing::shared_bytes_image(DataType::I16, false, bytes, 3, Shape(dims.begin(), dims.end()), 2.0, 1.0);
    short_image.header.set_affine_f32(identity_f32());
    auto refused = transforms::orientation::reorient(short_image, *OrientationCode::parse("LAS"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidDimensions);
}

// Each output voxel's world position under the new affine must equal its source voxel's position
// under the old one.
TEST(ReorientTest, EveryVoxelKeepsItsWorldPosition) {
    // An oblique, scaled affine with translation whose current orientation is "PIR".
    const AffineMatrixF32 affine = {{{0.1f, 0.2f, 2.0f, -30.0f},
                                     {-1.5f, 0.05f, 0.1f, 12.5f},
                                     {0.0f, -0.8f, 0.3f, 4.0f},
                                     {0, 0, 0, 1}}};
    const NiftiImage source = coordinate_image({3, 4, 5}, affine);
    // Column {0.1, -1.5, 0} is dominated by negative y (P), column {0.2, 0.05, -0.8} by negative z
    // (I), and column {2.0, 0.1, 0.3} by positive x (R).
    ASSERT_EQ(orientation_from_affine(affine).to_string(), "PIR");
    for (const char* target : {"RAS", "LPS", "ASR", "ILA", "SPL"}) {
        auto out = transforms::orientation::reorient(source, *OrientationCode::parse(target));
        ASSERT_TRUE(out.ok()) << target;
        const AffineMatrix moved = out->header.affine();
        for (std::uint64_t k = 0; k < out->shape[2]; ++k)
            for (std::uint64_t j = 0; j < out->shape[1]; ++j)
                for (std::uint64_t i = 0; i < out->shape[0]; ++i) {
                    // The value names its source voxel.
                    const auto v = static_cast<std::uint64_t>(voxel(*out, i, j, k));
                    // The shape {3, 4, 5} keeps every index below 10, so the three decimal digits
                    // of the value give back the source index exactly.
                    const double src[3] = {double(v % 10), double(v / 10 % 10), double(v / 100)};
                    const double dst[3] = {double(i), double(j), double(k)};
                    for (int r = 0; r < 3; ++r) {
                        // The sums are kept in double, so the 1e-4 tolerance only has to absorb
                        // the float32 rounding of the stored affines.
                        double before = affine[r][3], after = moved[r][3];
                        for (int c = 0; c < 3; ++c) {
                            before += double(affine[r][c]) * src[c];
                            after += moved[r][c] * dst[c];
                        }
                        EXPECT_NEAR(before, after, 1e-4) << target;
                    }
                }
    }
}

// Lowercase "ras" parses to the same code as RAS. The header must come back equal field for field,
// including the I16 datatype and slope 2.
TEST(ReorientTest, MatchingOrientationReturnsAnUnconvertedCopy) {
    auto values = NdArray<std::int16_t>::from_values_column_major(std::vector<std::int16_t>(24, 3), Shape{2, 3, 4});
    NiftiImage image = NiftiImage::from_array(TypedArray(std::move(values).value()));
    image.header.datatype = DataType::I16;
    image.header.scl_slope = 2.0;
    auto out = transforms::orientation::reorient(image, *OrientationCode::parse("ras"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->header, image.header);
    // The data is still int16, so no conversion to float and no scaling was applied on this path.
    ASSERT_NE(out->data.owned()->get_if<std::int16_t>(), nullptr);
}

TEST(ReorientTest, Refusals) {
    // Column 0 all zeros reads as R; column 1 dominated by x names x twice.
    const NiftiImage degenerate = coordinate_image({2, 2, 2}, with_columns({0, 0, 0}, {-1, 0, 0}, {0, 0, 1}));
    auto bad_affine = transforms::orientation::reorient(degenerate, *OrientationCode::parse("LPS"));
    ASSERT_FALSE(bad_affine.ok());
    EXPECT_EQ(bad_affine.error().kind(), ErrorKind::InvalidAffine);
    EXPECT_EQ(bad_affine.error().detail(),
              "cannot reorient: affine does not define three distinct spatial axes (detected RLS)");

    // A trailing length of 1 still counts as a fourth dimension and is refused.
    auto four_d = NdArray<float>::from_values_column_major(std::vector<float>(8, 1.0f), Shape{2, 2, 2, 1});
    const NiftiImage volume = NiftiImage::from_array_with_affine(std::move(four_d).value(), identity_f32());
    auto bad_dims = transforms::orientation::reorient(volume, *OrientationCode::parse("LPS"));
    ASSERT_FALSE(bad_dims.ok());
    EXPECT_EQ(bad_dims.error().kind(), ErrorKind::InvalidDimensions);
    EXPECT_EQ(bad_dims.error().detail(), "reorient requires a 3D image, got 4 dimensions");

    // RRA and RLS parse but do not name three distinct world axes, so reorient refuses them as
    // InvalidOrientation; SPL must succeed.
    for (const char* target : {"RRA", "RLS", "SPL" /* valid control */}) {
        auto out = transforms::orientation::reorient(coordinate_image({2, 2, 2}, identity_f32()),
                                                     *OrientationCode::parse(target));
        EXPECT_EQ(out.ok(), std::string(target) == "SPL") << target << (out.ok() ? "" : out.error().display());
        if (!out.ok()) {
            EXPECT_EQ(out.error().kind(), ErrorKind::InvalidOrientation) << target;
        }
    }
}

}  // namespace
}  // namespace quarn
