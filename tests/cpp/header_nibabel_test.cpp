// header_nibabel_test.cpp - headers written by nibabel parse to the fields nibabel reads, and write back alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "nifti/header/header.hpp"
#include "platform/byte_order.hpp"

namespace quarn {
namespace {

// Fixtures are found under QUARN_TEST_DATA_DIR, a macro defined outside this file. Each fixture
// stem gets "_le" or "_be" appended, with ".hdr" holding the raw header bytes and ".txt" the
// fields as nibabel read them.
const std::string kDir = std::string(QUARN_TEST_DATA_DIR) + "/nibabel_headers/";

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which the
// size assertion in the tests then reports.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "key v1 v2 ..." lines written by make_nibabel_headers.py.
std::map<std::string, std::vector<std::string>> read_fields(const std::string& path) {
    // The first word of each line is the key and the remaining words are its values. A repeated
    // key appends to the earlier values, and a blank line leaves the map untouched because the key
    // read fails.
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        while (words >> word) out[key].push_back(word);
    }
    return out;
}

// A word strtod cannot parse yields 0, so a malformed value shows up as a mismatch rather than an
// exception.
double real(const std::string& s) { return std::strtod(s.c_str(), nullptr); }  // reads "nan" too
std::int64_t integer(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Text fields arrive hex-encoded so that blanks and NULs survive the whitespace split; "-" marks
// an empty field, which would otherwise leave its key without a word. Each pair of digits becomes
// one byte, for example "4142" gives the two bytes 0x41 0x42, and an odd trailing digit is
// dropped.
std::string text(const std::string& hex) {
    if (hex == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// NaN equals NaN here: nibabel writes NaN scaling for "unscaled".
void expect_same_real(double actual, double expected, const std::string& what) {
    // EXPECT_EQ treats NaN as unequal to itself, so a NaN expectation is checked with isnan. Any
    // other value must match exactly.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
    } else {
        EXPECT_EQ(actual, expected) << what;
    }
}

// name is the file stem shared by a fixture's two byte-order files, and version is what the parser
// must report for both.
struct Fixture {
    const char* name;
    NiftiVersion version;
};
// Each entry is parsed in both byte orders below, so four fixtures give eight parses.
constexpr Fixture kFixtures[] = {
    {"nifti1", NiftiVersion::Nifti1},
    {"nifti1_pair", NiftiVersion::Nifti1},
    {"nifti2", NiftiVersion::Nifti2},
    {"nifti1_qform_half_turn", NiftiVersion::Nifti1},  // a from 1 - |bcd|^2 would be rounding noise
};

TEST(HeaderNibabel, ParsesToTheFieldsNibabelReads) {
    for (const auto& fx : kFixtures) {
        for (const char* order : {"le", "be"}) {
            const std::string stem = kDir + fx.name + "_" + order;
            SCOPED_TRACE(stem);
            const auto bytes = read_file(stem + ".hdr");
            // Fixture files hold exactly the header, with no extension flags or voxel data, so
            // their size must equal the version's fixed header length.
            ASSERT_EQ(bytes.size(), header_size(fx.version));
            auto f = read_fields(stem + ".txt");
            ASSERT_FALSE(f.empty());
            auto parsed = NiftiHeader::from_bytes(bytes);
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            const NiftiHeader& h = *parsed;
            EXPECT_EQ(h.version, fx.version);
            // The flag is true only when the file's order matches the host's; on a little-endian
            // host "le" expects true and "be" expects false.
            EXPECT_EQ(h.native_byte_order, std::string(order) == ((kNativeByteOrder == ByteOrder::Little) ? "le" : "be"));
            EXPECT_EQ(h.ndim, integer(f["ndim"][0]));
            // The record keeps ndim apart from the seven axis lengths, so dim[k] is compared with
            // the k-th value listed under "dim".
            for (int k = 0; k < 7; ++k) EXPECT_EQ(h.dim[k], integer(f["dim"][k])) << k;
            for (int k = 0; k < 8; ++k) expect_same_real(h.pixdim[k], real(f["pixdim"][k]), "pixdim");
            EXPECT_EQ(h.vox_offset, integer(f["vox_offset"][0]));
            expect_same_real(h.scl_slope, real(f["scl_slope"][0]), "scl_slope");
            expect_same_real(h.scl_inter, real(f["scl_inter"][0]), "scl_inter");
            // Quaternion parameters and offsets are compared exactly, because the parser must pass
            // stored values through unchanged; only the derived affines below get a tolerance.
            EXPECT_EQ(h.quatern_b, real(f["quatern"][0]));
            EXPECT_EQ(h.quatern_c, real(f["quatern"][1]));
            EXPECT_EQ(h.quatern_d, real(f["quatern"][2]));
            EXPECT_EQ(h.qoffset_x, real(f["qoffset"][0]));
            EXPECT_EQ(h.qoffset_y, real(f["qoffset"][1]));
            EXPECT_EQ(h.qoffset_z, real(f["qoffset"][2]));
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(h.srow_x[c], real(f["srow_x"][c]));
                EXPECT_EQ(h.srow_y[c], real(f["srow_y"][c]));
                EXPECT_EQ(h.srow_z[c], real(f["srow_z"][c]));
            }
            EXPECT_EQ(h.intent_code, integer(f["intent_code"][0]));
            EXPECT_EQ(h.qform_code, integer(f["qform_code"][0]));
            EXPECT_EQ(h.sform_code, integer(f["sform_code"][0]));
            // The record holds the datatype as an enum, so it is mapped back to its code to
            // compare it with nibabel's number.
            EXPECT_EQ(datatype_code(h.datatype), integer(f["datatype"][0]));
            EXPECT_EQ(h.spatial_units, integer(f["spatial_units"][0]));
            EXPECT_EQ(h.temporal_units, integer(f["temporal_units"][0]));
            EXPECT_EQ(h.descrip, text(f["descrip"][0]));
            EXPECT_EQ(h.aux_file, text(f["aux_file"][0]));

            // Affines: nibabel normalises the quaternion its own way, so the qform agrees to rounding.
            const AffineMatrix best = h.affine();
            // This copy with sform_code 0 is the one compared with nibabel's qform affine, so the
            // quaternion path is exercised even for fixtures that carry an sform.
            NiftiHeader qonly = h;
            qonly.sform_code = 0;
            const AffineMatrix qform = qonly.affine();
            // Both matrices are flattened row by row, so index i is row i / 4, column i % 4; for
            // example, i = 6 is row 1, column 2.
            for (int i = 0; i < 16; ++i) {
                EXPECT_NEAR(best[i / 4][i % 4], real(f["best_affine"][i]), 1e-6) << "best " << i;
                EXPECT_NEAR(qform[i / 4][i % 4], real(f["qform_affine"][i]), 1e-6) << "qform " << i;
            }
        }
    }
}

// Our bytes agree with nibabel's on every field we write; a big-endian original writes as its
// little-endian twin does, and the two-file magic comes out as the single-file one.
TEST(HeaderNibabel, WritesTheFieldsAsNibabelDoes) {
    // A byte span of the written header that must equal the same span of nibabel's little-endian
    // file; bytes between spans are not compared.
    struct Range {
        std::size_t offset, width;
    };
    const std::vector<Range> nifti1 = {{0, 4},    {40, 16},  {68, 6},   {76, 44},
                                       {123, 1},  {148, 80}, {228, 24}, {252, 92}};  // magic compared apart
    // The NIfTI-2 spans skip bytes 4 to 12, where the magic sits; that span is checked separately
    // below.
    const std::vector<Range> nifti2 = {{0, 4},    {12, 68},  {104, 88}, {240, 104},
                                       {344, 152}, {500, 8}};
    for (const auto& fx : kFixtures) {
        SCOPED_TRACE(fx.name);
        const auto le = read_file(kDir + fx.name + "_le.hdr");
        const auto be = read_file(kDir + fx.name + "_be.hdr");
        auto from_le = NiftiHeader::from_bytes(le);
        auto from_be = NiftiHeader::from_bytes(be);
        ASSERT_TRUE(from_le.ok() && from_be.ok());
        // Both sources go through for_write() and then to_bytes(), so any difference in output can
        // only come from the parsed records.
        auto out_le = from_le->for_write().to_bytes();
        auto out_be = from_be->for_write().to_bytes();
        ASSERT_TRUE(out_le.ok() && out_be.ok());
        EXPECT_EQ(*out_le, *out_be);
        // nibabel's little-endian file is the reference for the byte spans, so the span comparison
        // runs only on a little-endian host; other hosts stop after the cross-order check.
        if (!(kNativeByteOrder == ByteOrder::Little)) continue;
        const auto& ranges = fx.version == NiftiVersion::Nifti1 ? nifti1 : nifti2;
        for (const auto& r : ranges)
            for (std::size_t i = r.offset; i < r.offset + r.width; ++i) EXPECT_EQ((*out_le)[i], le[i]) << "byte " << i;
        if (fx.version == NiftiVersion::Nifti1) {
            // This check concerns the nifti1_pair fixture, whose source magic differs from what
            // must be written here.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*out_le)[344]), 4), std::string("n+1\0", 4));
        } else {
            // All NIfTI-2 fixtures are single-file, so the eight written magic bytes must equal
            // the source's.
            EXPECT_TRUE(std::equal(le.begin() + 4, le.begin() + 12, out_le->begin() + 4));
        }
    }
}

}  // namespace
}  // namespace quarn
