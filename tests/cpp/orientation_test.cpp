// orientation_test.cpp - orientation code text, orientation from an affine, and reorientation.
#include "transforms/orientation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

const std::string kExpectedTail =
    "'. Expected 3-letter code like 'RAS' or 'LPS' using R/L (right/left), A/P (anterior/posterior), "
    "S/I (superior/inferior).";

struct ParseCase {
    const char* text;
    std::array<std::uint8_t, 3> axes;
    const char* printed;
};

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

TEST(OrientationCodeTest, RefusesOtherTextQuotingItAsGiven) {
    const char* cases[] = {"", "RA", "RASL", " RAS", "RÄS", "\xEF\xBC\xB2\xEF\xBC\xA1\xEF\xBC\xB3" /* fullwidth RAS */,
                           "RAX", "R1S", "rax"};
    for (const char* text : cases) {
        auto parsed = OrientationCode::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidOrientation);
        EXPECT_EQ(parsed.error().detail(), std::string("Invalid orientation code '") + text + kExpectedTail);
        EXPECT_EQ(parsed.error().display(),
                  std::string("invalid orientation: Invalid orientation code '") + text + kExpectedTail);
    }
}

TEST(OrientationCodeTest, DistinctWorldAxes) {
    EXPECT_TRUE(OrientationCode::parse("LPS")->names_distinct_world_axes());
    EXPECT_TRUE(OrientationCode::parse("SRA")->names_distinct_world_axes());
    EXPECT_FALSE(OrientationCode::parse("RRA")->names_distinct_world_axes());
    EXPECT_FALSE(OrientationCode::parse("RLS")->names_distinct_world_axes());
}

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

}  // namespace
}  // namespace quarn
