// header_write_test.cpp - version choice for writing, the written byte layout, and write -> parse round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "nifti/header/header.hpp"
#include "platform/byte_order.hpp"

namespace quarn {
namespace {

// Reads a T stored at byte offset off of the buffer, in the machine's byte order. It does no
// bounds check itself, so every caller passes an offset inside the 348- or 540-byte header.
template <class T>
T at(const std::vector<std::uint8_t>& b, std::size_t off) {
    return load<T>(b.data() + off, kNativeByteOrder);
}

// Gives every field the writer tests look at a distinct, mostly nonzero value, so a field written
// to the wrong place or left out shows up as a wrong or zero byte.
NiftiHeader sample_header(NiftiVersion v) {
    NiftiHeader h;
    h.version = v;
    h.ndim = 4;
    h.dim = {7, 5, 3, 2, 1, 1, 1};
    h.datatype = DataType::I16;
    h.pixdim = {-1.0, 1.5, 2.25, 3.0, 0.5, 1.0, 1.0, 1.0};
    // 352 and 544 are the header sizes 348 and 540 plus four bytes, the usual data starts for each
    // version.
    h.vox_offset = v == NiftiVersion::Nifti1 ? 352 : 544;
    h.scl_slope = 2.0;
    h.scl_inter = -3.5;
    h.quatern_b = 0.25;
    h.quatern_c = -0.5;
    h.quatern_d = 0.125;
    h.qoffset_x = -90.0;
    h.qoffset_y = 126.0;
    h.qoffset_z = -72.0;
    h.srow_x = {1.5, 0.0, 0.0, 10.0};
    h.srow_y = {0.0, 2.25, -0.5, 20.0};
    h.srow_z = {0.0, 0.375, 3.0, 30.0};
    h.intent_code = 3;
    h.qform_code = 2;
    h.sform_code = 4;
    h.spatial_units = 2;
    h.temporal_units = 1;
    // The description holds a three-byte UTF-8 character, so the byte length differs from the
    // character count.
    h.descrip = "T1 \xE2\x80\x93 test";
    h.aux_file = "aux.txt";
    return h;
}

// One for_write case: the version and vox_offset going in, and the version and offset expected to
// come out.
struct PromoteCase {
    const char* name;
    NiftiVersion version;
    std::array<std::int64_t, 7> dim;
    std::int64_t vox_offset;
    NiftiVersion written;
    std::int64_t written_offset;
};

// for_write moves a NIfTI-1 header to NIfTI-2 when any of the seven dims is above 32767 or
// vox_offset has no exact float32 value. On that move an offset below 544 is raised to 544, and
// larger offsets are kept. A NIfTI-2 header is never narrowed and its offset is not touched, even
// 540.
TEST(HeaderForWrite, PromotesWhatNifti1CannotHold) {
    using V = NiftiVersion;
    // 2^24 = 16777216. Above it float32 holds only even integers, so 2^24 + 1 is inexact and 2^24
    // + 2 is exact.
    constexpr std::int64_t k2_24 = std::int64_t{1} << 24;
    const PromoteCase cases[] = {
        {"small dims stay", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, 352, V::Nifti1, 352},
        {"32767 fits", V::Nifti1, {32767, 10, 10, 1, 1, 1, 1}, 352, V::Nifti1, 352},
        {"40000 promoted, offset raised", V::Nifti1, {40000, 10, 10, 1, 1, 1, 1}, 352, V::Nifti2, 544},
        {"offset 544 kept", V::Nifti1, {40000, 10, 10, 1, 1, 1, 1}, 544, V::Nifti2, 544},
        {"offset 600 kept", V::Nifti1, {40000, 10, 10, 1, 1, 1, 1}, 600, V::Nifti2, 600},
        {"dim 7 beyond ndim counts", V::Nifti1, {10, 10, 10, 1, 1, 1, 32768}, 352, V::Nifti2, 544},
        {"nifti2 never narrowed", V::Nifti2, {10, 10, 10, 1, 1, 1, 1}, 544, V::Nifti2, 544},
        {"nifti2 offset untouched", V::Nifti2, {10, 10, 10, 1, 1, 1, 1}, 540, V::Nifti2, 540},
        // The float32 vox_offset of NIfTI-1 would move the data start: written as NIfTI-2 instead.
        {"offset 2^24 exact", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, k2_24, V::Nifti1, k2_24},
        {"offset 2^24 + 1 inexact", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, k2_24 + 1, V::Nifti2, k2_24 + 1},
        {"offset 2^24 + 2 exact", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, k2_24 + 2, V::Nifti1, k2_24 + 2},
        {"offset 2^40 + 1 inexact", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, (std::int64_t{1} << 40) + 1, V::Nifti2,
         (std::int64_t{1} << 40) + 1},
        {"offset int64 max inexact", V::Nifti1, {10, 10, 10, 1, 1, 1, 1}, std::numeric_limits<std::int64_t>::max(),
         V::Nifti2, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiftiHeader h = sample_header(c.version);
        // ndim is 3 in every case, yet the "dim 7" case still promotes, so all seven dim entries
        // are checked, not just the first ndim.
        h.ndim = 3;
        h.dim = c.dim;
        h.vox_offset = c.vox_offset;
        // for_write returns a new header; h stays as it was, so the comparisons below can use it
        // as the input.
        const NiftiHeader w = h.for_write();
        EXPECT_EQ(w.version, c.written);
        EXPECT_EQ(w.vox_offset, c.written_offset);
        // Nothing else changes.
        NiftiHeader rest = w;
        rest.version = h.version;
        rest.vox_offset = h.vox_offset;
        EXPECT_EQ(rest, h);
        // The written header states exactly where the data start.
        auto bytes = w.to_bytes();
        ASSERT_TRUE(bytes.ok()) << bytes.error().display();
        // NIfTI-1 stores vox_offset as a float32 at byte 108, and NIfTI-2 as an int64 at byte 168.
        // Comparing as doubles checks that the stored value is exactly the written offset.
        if (c.written == V::Nifti1) {
            EXPECT_EQ(static_cast<double>(at<float>(*bytes, 108)), static_cast<double>(c.written_offset));
        } else {
            EXPECT_EQ(at<std::int64_t>(*bytes, 168), c.written_offset);
        }
    }
}

// to_bytes itself does not promote. A NIfTI-1 header with any dim above 32767 fails with
// InvalidDimensions, and the message lists all seven dims.
TEST(HeaderToBytes, RefusesNifti1DimsAbove32767) {
    NiftiHeader h = sample_header(NiftiVersion::Nifti1);
    h.ndim = 3;
    h.dim = {40000, 10, 10, 1, 1, 1, 1};
    auto r = h.to_bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidDimensions);
    EXPECT_EQ(r.error().detail(), "dimensions [40000, 10, 10, 1, 1, 1, 1] exceed NIfTI-1 limit (32767); use NIfTI-2");
    // dim[5] lies beyond ndim = 3 but is still refused.
    h.dim = {10, 10, 10, 1, 1, 32768, 1};
    r = h.to_bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "dimensions [10, 10, 10, 1, 1, 32768, 1] exceed NIfTI-1 limit (32767); use NIfTI-2");
    // 32767, the int16 maximum, is the largest dim accepted.
    h.dim = {32767, 10, 10, 1, 1, 1, 1};
    EXPECT_TRUE(h.to_bytes().ok());
}

// Offsets of the fields a writer fills; every other byte must be zero.
struct Field {
    // offset is the field's first byte in the header; width is its size in bytes.
    std::size_t offset;
    std::size_t width;
};

// Collects every byte index covered by the given fields into a set, then expects each byte outside
// the set to be zero. This catches stray writes and unzeroed unused fields. Overlapping fields are
// harmless.
void expect_only_fields_set(const std::vector<std::uint8_t>& b, std::initializer_list<Field> fields) {
    std::set<std::size_t> allowed;
    for (const auto& f : fields)
        for (std::size_t i = 0; i < f.width; ++i) allowed.insert(f.offset + i);
    for (std::size_t i = 0; i < b.size(); ++i)
        if (!allowed.count(i)) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
}

// NIfTI-1 layout: sizeof_hdr at 0, dim[0] = ndim at 40, then the seven int16 dims at 42 to 54,
// intent_code at 68, datatype at 70 and bitpix at 72 (16 for I16). After these come eight float
// pixdim from 76 and vox_offset, slope and intercept at 108, 112 and 116.
TEST(HeaderToBytes, Nifti1Layout) {
    const NiftiHeader h = sample_header(NiftiVersion::Nifti1);
    auto r = h.to_bytes();
    ASSERT_TRUE(r.ok());
    const auto& b = *r;
    ASSERT_EQ(b.size(), 348u);
    EXPECT_EQ(at<std::int32_t>(b, 0), 348);
    EXPECT_EQ(at<std::int16_t>(b, 40), 4);
    const std::int16_t dims[7] = {7, 5, 3, 2, 1, 1, 1};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(at<std::int16_t>(b, 42 + 2 * k), dims[k]);
    EXPECT_EQ(at<std::int16_t>(b, 68), 3);
    EXPECT_EQ(at<std::int16_t>(b, 70), 4);
    EXPECT_EQ(at<std::int16_t>(b, 72), 16);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(at<float>(b, 76 + 4 * k), static_cast<float>(h.pixdim[k]));
    EXPECT_EQ(at<float>(b, 108), 352.0f);
    EXPECT_EQ(at<float>(b, 112), 2.0f);
    EXPECT_EQ(at<float>(b, 116), -3.5f);
    // The units byte is spatial + 8 * temporal: 2 + 8 * 1 = 10.
    EXPECT_EQ(b[123], 10);  // mm + 8 * second
    EXPECT_EQ(std::memcmp(&b[148], h.descrip.data(), h.descrip.size()), 0);
    EXPECT_EQ(std::memcmp(&b[228], "aux.txt", 7), 0);
    EXPECT_EQ(at<std::int16_t>(b, 252), 2);
    EXPECT_EQ(at<std::int16_t>(b, 254), 4);
    // quatern_b, c, d and qoffset_x, y, z are six consecutive floats starting at 256.
    const float quat[6] = {0.25f, -0.5f, 0.125f, -90.0f, 126.0f, -72.0f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(at<float>(b, 256 + 4 * k), quat[k]);
    // The three srow rows are four floats each, at 280, 296 and 312. These lines check element 3,
    // 2 and 1 of them.
    EXPECT_EQ(at<float>(b, 280 + 12), 10.0f);
    EXPECT_EQ(at<float>(b, 296 + 8), -0.5f);
    EXPECT_EQ(at<float>(b, 312 + 4), 0.375f);
    EXPECT_EQ(std::memcmp(&b[344], "n+1\0", 4), 0);
    // The allowed ranges are built from the offsets above, for example {40, 16} for the eight
    // int16 of dim and {252, 76} for the two codes, six quaternion floats and twelve srow floats.
    // Everything else must be zero.
    expect_only_fields_set(b, {{0, 4}, {40, 16}, {68, 6}, {76, 44}, {123, 1}, {148, 80}, {228, 24}, {252, 76},
                               {344, 4}});
}

// NIfTI-2 layout: a 540-byte header with an 8-byte magic at 4, then datatype and bitpix as int16
// at 12 and 14. dim[0] and the seven dims follow as int64 from 16, then eight double pixdim from
// 104. vox_offset is an int64 at 168, and slope and intercept are doubles at 176 and 184.
TEST(HeaderToBytes, Nifti2Layout) {
    const NiftiHeader h = sample_header(NiftiVersion::Nifti2);
    auto r = h.to_bytes();
    ASSERT_TRUE(r.ok());
    const auto& b = *r;
    ASSERT_EQ(b.size(), 540u);
    EXPECT_EQ(at<std::int32_t>(b, 0), 540);
    const std::uint8_t magic[8] = {'n', '+', '2', 0, 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_EQ(std::memcmp(&b[4], magic, 8), 0);
    EXPECT_EQ(at<std::int16_t>(b, 12), 4);
    EXPECT_EQ(at<std::int16_t>(b, 14), 16);
    EXPECT_EQ(at<std::int64_t>(b, 16), 4);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(at<std::int64_t>(b, 24 + 8 * k), h.dim[k]);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(at<double>(b, 104 + 8 * k), h.pixdim[k]);
    EXPECT_EQ(at<std::int64_t>(b, 168), 544);
    EXPECT_EQ(at<double>(b, 176), 2.0);
    EXPECT_EQ(at<double>(b, 184), -3.5);
    EXPECT_EQ(std::memcmp(&b[240], h.descrip.data(), h.descrip.size()), 0);
    EXPECT_EQ(std::memcmp(&b[320], "aux.txt", 7), 0);
    // In NIfTI-2 the codes are int32: qform at 344 and sform at 348. The quaternion and qoffset
    // are six doubles from 352, so qoffset_z is at 352 + 5 * 8 = 392.
    EXPECT_EQ(at<std::int32_t>(b, 344), 2);
    EXPECT_EQ(at<std::int32_t>(b, 348), 4);
    EXPECT_EQ(at<double>(b, 352), 0.25);
    EXPECT_EQ(at<double>(b, 392), -72.0);
    EXPECT_EQ(at<double>(b, 400 + 24), 10.0);
    EXPECT_EQ(at<double>(b, 432 + 16), -0.5);
    EXPECT_EQ(at<double>(b, 464 + 8), 0.375);
    // NIfTI-2 keeps the packed units as an int32 at 500 and intent_code as an int32 at 504.
    EXPECT_EQ(at<std::int32_t>(b, 500), 10);
    EXPECT_EQ(at<std::int32_t>(b, 504), 3);
    // The descrip and aux_file pair is 80 + 24 = 104 bytes from 240. Every byte outside the listed
    // ranges must be zero.
    expect_only_fields_set(b, {{0, 80}, {104, 96}, {240, 104}, {344, 160}, {500, 8}});
}

// NIfTI-1 narrowing in to_bytes. Codes keep their low 16 bits: (1 << 16) + 4 becomes 4, and -1
// becomes 0xFFFF. Doubles become float32, so 1e40 overflows to infinity. Texts are cut to 79 bytes
// plus a NUL in the 80-byte descrip, and to 23 plus a NUL in the 24-byte aux_file.
TEST(HeaderToBytes, Narrowing) {
    NiftiHeader h = sample_header(NiftiVersion::Nifti1);
    h.intent_code = (1 << 16) + 4;
    h.qform_code = -1;
    // 70000 - 65536 = 4464, the low 16 bits of 70000.
    h.sform_code = 70000;  // 70000 - 65536
    h.vox_offset = (std::int64_t{1} << 24) + 1;
    h.scl_slope = 1e40;
    h.scl_inter = -1e40;
    h.pixdim[4] = 0.1;
    h.descrip = std::string(100, 'd');
    h.aux_file = std::string(30, 'a');
    auto r = h.to_bytes();
    ASSERT_TRUE(r.ok());
    const auto& b = *r;
    EXPECT_EQ(at<std::int16_t>(b, 68), 4);
    EXPECT_EQ(at<std::uint16_t>(b, 252), 0xFFFF);
    EXPECT_EQ(at<std::int16_t>(b, 254), 70000 - 65536);
    // The float32 neighbours of 2^24 + 1 are 2^24 and 2^24 + 2; at a tie the even significand
    // wins, giving 2^24.
    EXPECT_EQ(at<float>(b, 108), 16777216.0f);  // 2^24 + 1 ties to even
    EXPECT_EQ(at<float>(b, 112), std::numeric_limits<float>::infinity());
    EXPECT_EQ(at<float>(b, 116), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(at<float>(b, 76 + 16), 0.1f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[148]), 80), std::string(79, 'd') + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[228]), 24), std::string(23, 'a') + '\0');

    // Read back: codes sign-extended from their low 16 bits.
    h.vox_offset = 352;
    h.scl_slope = 1.0;
    auto back = NiftiHeader::from_bytes(*h.to_bytes());
    ASSERT_TRUE(back.ok()) << back.error().display();
    // Each code is read back as its low 16 bits taken as signed: 0xFFFF gives -1 and 4464 stays
    // 4464.
    EXPECT_EQ(back->intent_code, 4);
    EXPECT_EQ(back->qform_code, -1);
    EXPECT_EQ(back->sform_code, 70000 - 65536);
    // pixdim comes back as the float32 value widened to double, which is not equal to 0.1.
    EXPECT_EQ(back->pixdim[4], static_cast<double>(0.1f));
    EXPECT_EQ(back->descrip, std::string(79, 'd'));

    // A text cut by bytes may end inside a multi-byte character; the reader then shows U+FFFD.
    NiftiHeader t = sample_header(NiftiVersion::Nifti2);
    // 78 + 3 = 81 bytes. The 79-byte cut keeps the 78 'x' and only the first byte of the
    // character, then writes the NUL.
    t.descrip = std::string(78, 'x') + "\xE2\x80\x93";  // the dash's 3 bytes straddle the 79-byte limit
    auto tb = t.to_bytes();
    ASSERT_TRUE(tb.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*tb)[240]), 80), std::string(78, 'x') + "\xE2" + '\0');
    auto tback = NiftiHeader::from_bytes(*tb);
    ASSERT_TRUE(tback.ok());
    // The reader replaces the lone lead byte with EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(tback->descrip, std::string(78, 'x') + "\xEF\xBF\xBD");
}

// Units pack as spatial + 8 * temporal in both versions, for example 3 + 8 * 3 = 27 and 1 + 8 * 2
// = 17. Reading back splits them into the same two fields.
TEST(HeaderToBytes, UnitsInBothVersions) {
    struct Case {
        std::uint8_t spatial, temporal, byte;
    };
    const Case cases[] = {{2, 1, 10}, {0, 0, 0}, {3, 3, 27}, {1, 2, 17}};
    for (NiftiVersion v : {NiftiVersion::Nifti1, NiftiVersion::Nifti2}) {
        for (const auto& c : cases) {
            NiftiHeader h = sample_header(v);
            h.spatial_units = c.spatial;
            h.temporal_units = c.temporal;
            auto b = h.to_bytes();
            ASSERT_TRUE(b.ok());
            // Both branches are promoted to int, so NIfTI-1's byte and NIfTI-2's int32 compare
            // with the same expected value.
            EXPECT_EQ(v == NiftiVersion::Nifti1 ? (*b)[123] : at<std::int32_t>(*b, 500), c.byte);
            auto back = NiftiHeader::from_bytes(*b);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back->spatial_units, c.spatial);
            EXPECT_EQ(back->temporal_units, c.temporal);
        }
    }
}

// to_bytes -> from_bytes gives back the record (for NIfTI-1, values that float32 holds exactly).
TEST(HeaderToBytes, RoundTrips) {
    // Runs every data type in both versions with all seven dims in use. The pixdim values are
    // exact in float32, so NIfTI-1 loses nothing. for_write changes nothing here, because the dims
    // are small and the offsets are exact.
    for (NiftiVersion v : {NiftiVersion::Nifti1, NiftiVersion::Nifti2}) {
        for (DataType t : kAllDataTypes) {
            SCOPED_TRACE(std::string(version_name(v)) + " " + short_name(t));
            NiftiHeader h = sample_header(v);
            h.datatype = t;
            h.ndim = 7;
            h.dim = {7, 5, 3, 2, 4, 6, 9};
            h.pixdim = {1.0, 0.5, 0.25, 4.0, -2.0, 0.0, 3.5, 1024.0};
            h.scl_slope = std::numeric_limits<double>::quiet_NaN();
            h.intent_code = -1007;
            h.qform_code = 0;
            h.sform_code = -3;
            // Three bytes, including the embedded NUL, fit well within the limit. The test expects
            // the reader to keep them rather than stop at the NUL.
            h.descrip = std::string("a\0b", 3);  // a NUL inside survives
            // 23 bytes exactly fills aux_file's room before its NUL.
            h.aux_file = std::string(23, 'z');
            auto bytes = h.for_write().to_bytes();
            ASSERT_TRUE(bytes.ok());
            auto back = NiftiHeader::from_bytes(*bytes);
            ASSERT_TRUE(back.ok()) << back.error().display();
            EXPECT_TRUE(std::isnan(back->scl_slope));
            // NaN never equals itself, so after the isnan check both slopes are set to 1 to let
            // the whole-record comparison pass.
            back->scl_slope = h.scl_slope = 1.0;
            EXPECT_EQ(*back, h);
        }
    }
    // NIfTI-2 carries doubles and wide integers unchanged.
    NiftiHeader h = sample_header(NiftiVersion::Nifti2);
    h.ndim = 3;
    h.dim = {40000, 3, 2, 0, 0, 0, 0};
    h.pixdim = {1.0, 0.1, 0.2, 0.3, 1e-300, 0.0, 0.0, 0.0};
    h.scl_slope = 1e40;
    h.quatern_b = 1.0 / 3.0;
    h.intent_code = 1 << 20;
    h.qform_code = -70000;
    h.vox_offset = (std::int64_t{1} << 40) + 1;
    auto back = NiftiHeader::from_bytes(*h.to_bytes());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, h);
}

// A header read in the other byte order is written in ours.
TEST(HeaderToBytes, ForeignOrderWrittenNatively) {
    // Clearing native_byte_order leaves the output bytes identical to the native write. to_bytes
    // therefore always writes in the machine's order and ignores the flag.
    for (NiftiVersion v : {NiftiVersion::Nifti1, NiftiVersion::Nifti2}) {
        NiftiHeader h = sample_header(v);
        auto native = h.to_bytes();
        ASSERT_TRUE(native.ok());
        NiftiHeader foreign = h;
        foreign.native_byte_order = false;
        EXPECT_EQ(*foreign.to_bytes(), *native);
    }
}

}  // namespace
}  // namespace quarn
