// header_test.cpp - NIfTI header parsing and validation: accepted fields and every refusal, both byte orders.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "header_raw.hpp"
#include "nifti/header/header.hpp"

namespace quarn {
namespace {

using test::RawHeader;

// RawHeader writes each multi-byte field in the order it is given, so looping over both orders
// puts identical field values in both layouts.
constexpr ByteOrder kOrders[] = {ByteOrder::Little, ByteOrder::Big};
constexpr NiftiVersion kVersions[] = {NiftiVersion::Nifti1, NiftiVersion::Nifti2};

std::string order_name(ByteOrder o) { return o == ByteOrder::Little ? "little-endian" : "big-endian"; }

// This uses the same hex-pair decoding as the nibabel test but without the "-" marker: an empty
// string gives an empty result, and an odd trailing digit is dropped.
std::string hex_to_bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// For each supported code, the type must round-trip to the same code and give the listed short
// name and byte size. bitpix must be eight times the byte size, for example f64 is 8 bytes and 64
// bits.
TEST(DataTypeTable, CodesNamesAndSizes) {
    struct Case {
        std::int32_t code;
        const char* name;
        std::size_t bytes;
    };
    const Case cases[] = {{2, "u8", 1},     {4, "i16", 2},    {8, "i32", 4},    {16, "f32", 4},
                          {64, "f64", 8},   {256, "i8", 1},   {512, "u16", 2},  {768, "u32", 4},
                          {1024, "i64", 8}, {1280, "u64", 8}, {16384, "f16", 2}, {16385, "bf16", 2}};
    for (const auto& c : cases) {
        const auto t = datatype_from_code(c.code);
        ASSERT_TRUE(t.has_value()) << c.code;
        EXPECT_EQ(datatype_code(*t), c.code);
        EXPECT_STREQ(short_name(*t), c.name);
        EXPECT_EQ(bytes_per_voxel(*t), c.bytes);
        EXPECT_EQ(bitpix(*t), static_cast<int>(8 * c.bytes));
    }
    // NIfTI codes the system does not represent, and nonsense.
    for (std::int32_t code : {0, 1, 3, 32, 128, 1536, 1792, 2048, 2304, 16386, -1, 65535})
        EXPECT_FALSE(datatype_from_code(code).has_value()) << code;
    EXPECT_STREQ(version_name(NiftiVersion::Nifti1), "Nifti1");
    EXPECT_STREQ(version_name(NiftiVersion::Nifti2), "Nifti2");
}

// Every stored field lands in the record, identically for both byte orders.
TEST(HeaderParse, ReadsEveryHeldField) {
    for (NiftiVersion v : kVersions) {
        for (ByteOrder o : kOrders) {
            SCOPED_TRACE(std::string(version_name(v)) + " " + order_name(o));
            RawHeader raw(v, o);
            raw.set_dim(0, 4);
            const std::int64_t dims[7] = {7, 3, 2, 5, 0, 9, 1};  // dims beyond ndim are kept, even 0
            for (int k = 0; k < 7; ++k) raw.set_dim(k + 1, dims[k]);
            // bitpix is set to 16 to match bf16, because parsing refuses a bitpix that disagrees
            // with the datatype, as the refusal cases show.
            raw.set_datatype(16385);  // bf16
            raw.set_bitpix(16);
            // Every value is exact in float32, so NIfTI-1's float storage returns it unchanged.
            // Only pixdim[1..3] must be positive, so the negative and zero values sit at indices 0
            // and 4 and above.
            const double pixdim[8] = {-1.0, 0.5, 2.25, 3.0, -4.0, 0.0, 7.5, 65536.0};
            for (int k = 0; k < 8; ++k) raw.set_pixdim(k, pixdim[k]);
            // These offsets are 348 and 540, the header sizes, which are the smallest offsets the
            // parser accepts.
            raw.set_vox_offset(v == NiftiVersion::Nifti1 ? 348.0 : 540.0);  // the header size itself is enough
            raw.set_scl(2.5, -0.125);
            // The spatial unit comes from the low three bits (2) and the temporal unit from bits 3
            // to 5, where 16 becomes temporal code 2.
            raw.set_xyzt_units(2 | 16);  // mm, ms
            // The negative intent and qform codes show that these codes are stored as read, with
            // no range check.
            raw.set_intent_code(-3);
            raw.set_codes(-2, 3);
            const double quat[6] = {0.5, -0.25, 0.125, -90.0, 126.5, -72.25};
            for (int k = 0; k < 6; ++k) raw.set_quatern(k, quat[k]);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) raw.set_srow(r, c, r * 4 + c + 0.5);
            raw.set_descrip("scan");
            raw.set_aux_file("aux.dat");

            auto parsed = NiftiHeader::from_bytes(raw.bytes());
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            const NiftiHeader& h = *parsed;
            EXPECT_EQ(h.version, v);
            EXPECT_EQ(h.native_byte_order, o == kNativeByteOrder);
            EXPECT_EQ(h.ndim, 4);
            for (int k = 0; k < 7; ++k) EXPECT_EQ(h.dim[k], dims[k]);
            EXPECT_EQ(h.datatype, DataType::BF16);
            for (int k = 0; k < 8; ++k) EXPECT_EQ(h.pixdim[k], pixdim[k]);
            // Whether stored as a NIfTI-1 float or a NIfTI-2 int64, the offset comes back as an
            // integer equal to header_size.
            EXPECT_EQ(h.vox_offset, static_cast<std::int64_t>(header_size(v)));
            EXPECT_EQ(h.scl_slope, 2.5);
            EXPECT_EQ(h.scl_inter, -0.125);
            EXPECT_EQ(h.spatial_units, 2);
            EXPECT_EQ(h.temporal_units, 2);
            EXPECT_EQ(h.intent_code, -3);
            EXPECT_EQ(h.qform_code, -2);
            EXPECT_EQ(h.sform_code, 3);
            EXPECT_EQ(h.quatern_b, 0.5);
            EXPECT_EQ(h.quatern_c, -0.25);
            EXPECT_EQ(h.quatern_d, 0.125);
            EXPECT_EQ(h.qoffset_x, -90.0);
            EXPECT_EQ(h.qoffset_y, 126.5);
            EXPECT_EQ(h.qoffset_z, -72.25);
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(h.srow_x[c], c + 0.5);
                EXPECT_EQ(h.srow_y[c], 4 + c + 0.5);
                EXPECT_EQ(h.srow_z[c], 8 + c + 0.5);
            }
            EXPECT_EQ(h.descrip, "scan");
            EXPECT_EQ(h.aux_file, "aux.dat");
        }
    }
}

TEST(HeaderParse, AcceptsTwoFileMagicAndLongerSpans) {
    for (NiftiVersion v : kVersions) {
        for (ByteOrder o : kOrders) {
            RawHeader raw(v, o);
            if (v == NiftiVersion::Nifti1) {
                // The string literal supplies its own NUL as the fourth byte; this is the two-file
                // form of the NIfTI-1 magic.
                raw.set_magic("ni1", 4);
            } else {
                const std::uint8_t magic[8] = {'n', 'i', '2', 0, 0x0D, 0x0A, 0x1A, 0x0A};
                raw.set_magic(magic, 8);
            }
            // This appends 4 extension-flag bytes and 480 bytes of data for a 4 x 5 x 6 f32
            // volume, showing that input longer than the header is accepted.
            raw.bytes().resize(raw.bytes().size() + 4 + 4 * 5 * 6 * 4, 0xAB);  // extension flags + data
            auto parsed = NiftiHeader::from_bytes(raw.bytes());
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            EXPECT_EQ(parsed->version, v);
            // data_size_bytes depends only on the dims and datatype: 120 voxels times 4 bytes is
            // 480, whatever bytes follow the header.
            EXPECT_EQ(parsed->data_size_bytes(), 4u * 5 * 6 * 4);
        }
    }
}

TEST(HeaderParse, UnitCodes) {
    struct Case {
        std::uint8_t xyzt;
        std::uint8_t spatial;
        std::uint8_t temporal;
    };
    // The spatial unit is xyzt & 7, kept only when it is 1 to 3. The temporal unit is xyzt & 0x38,
    // kept only for 8, 16 or 24, which become 1, 2 and 3. For example, 7 | 56 gives 0 for both.
    const Case cases[] = {
        {10, 2, 1},    // mm, s
        {0x24, 0, 0},  // 0x24 & 7 = 4 is no spatial unit; 0x24 & 0x38 = 32 is hertz, not represented
        {1 | 24, 1, 3},
        {3 | 16, 3, 2},
        {7 | 56, 0, 0},
        {0, 0, 0},
    };
    for (NiftiVersion v : kVersions) {
        for (ByteOrder o : kOrders) {
            for (const auto& c : cases) {
                RawHeader raw(v, o);
                raw.set_xyzt_units(c.xyzt);
                auto parsed = NiftiHeader::from_bytes(raw.bytes());
                ASSERT_TRUE(parsed.ok());
                EXPECT_EQ(parsed->spatial_units, c.spatial) << int(c.xyzt);
                EXPECT_EQ(parsed->temporal_units, c.temporal) << int(c.xyzt);
            }
        }
    }
}

// Expectations from Python's bytes.decode("utf-8", "replace"), then trailing NULs removed.
TEST(HeaderParse, TextFieldsDecodeAsUtf8WithReplacement) {
    // Fields are given in hex so that invalid UTF-8 and NULs can be written. Each rejected byte or
    // sequence becomes U+FFFD, encoded as efbfbd. Only trailing NULs are dropped.
    struct Case {
        const char* field_hex;
        const char* text_hex;
    };
    const Case cases[] = {
        {"6162630078797a", "6162630078797a"},  // "abc", NUL, "xyz": a NUL inside the text stays
        {"ffffff", "efbfbdefbfbdefbfbd"},
        {"e282", "efbfbd"},                          // truncated 3-byte sequence, one replacement
        {"e28241", "efbfbd41"},
        {"f09f98806f6b", "f09f98806f6b"},            // a 4-byte character kept
        {"eda080", "efbfbdefbfbdefbfbd"},            // surrogate
        {"c0af", "efbfbdefbfbd"},                    // overlong
        {"f4908080", "efbfbdefbfbdefbfbdefbfbd"},    // above U+10FFFF
        {"f09f98", "efbfbd"},
        {"e080af", "efbfbdefbfbdefbfbd"},
        {"618062", "61efbfbd62"},
        {"20202000", "202020"},                      // blanks are not trimmed
    };
    // Text fields are plain bytes that byte order does not affect, so only little-endian is run.
    for (NiftiVersion v : kVersions) {
        for (const auto& c : cases) {
            RawHeader raw(v, ByteOrder::Little);
            raw.set_descrip(hex_to_bytes(c.field_hex));
            raw.set_aux_file(hex_to_bytes(c.field_hex));
            auto parsed = NiftiHeader::from_bytes(raw.bytes());
            ASSERT_TRUE(parsed.ok());
            EXPECT_EQ(parsed->descrip, hex_to_bytes(c.text_hex)) << c.field_hex;
            EXPECT_EQ(parsed->aux_file, hex_to_bytes(c.text_hex)) << c.field_hex;
        }
        // A full field without terminator: 80 bytes of 0xFF become 80 replacement characters.
        RawHeader raw(v, ByteOrder::Little);
        // 80 and 24 are the full widths of descrip and aux_file in both versions, so the decoder
        // must stop at the field's end when no NUL is found.
        raw.set_descrip(std::string(80, '\xFF'));
        raw.set_aux_file(std::string(24, 'x'));
        auto parsed = NiftiHeader::from_bytes(raw.bytes());
        ASSERT_TRUE(parsed.ok());
        std::string expected;
        for (int i = 0; i < 80; ++i) expected += "\xEF\xBF\xBD";
        EXPECT_EQ(parsed->descrip, expected);
        EXPECT_EQ(parsed->aux_file, std::string(24, 'x'));
    }
}

TEST(HeaderParse, Nifti1VoxOffsetIsAWholeFloat) {
    struct Case {
        float stored;
        std::int64_t expected;
    };
    // 16777216 is 2^24, beyond which float32 no longer holds every integer. 1e30 exceeds int64 and
    // is clamped to its maximum.
    const Case cases[] = {
        {352.0f, 352},
        {348.0f, 348},
        {16777216.0f, 16777216},
        {1e30f, std::numeric_limits<std::int64_t>::max()},  // saturates; data size then decides
    };
    for (ByteOrder o : kOrders) {
        for (const auto& c : cases) {
            RawHeader raw(NiftiVersion::Nifti1, o);
            // A single u8 voxel keeps the data at 1 byte, so even the clamped offset plus the data
            // size fits in 64 unsigned bits and parsing succeeds.
            raw.set_dim(0, 1);
            raw.set_dim(1, 1);
            raw.set_datatype(2);
            raw.set_bitpix(8);
            raw.set_vox_offset(c.stored);
            auto parsed = NiftiHeader::from_bytes(raw.bytes());
            ASSERT_TRUE(parsed.ok()) << parsed.error().display();
            EXPECT_EQ(parsed->vox_offset, c.expected);
        }
    }
}

// Each edit is applied to a fresh valid RawHeader, and the case must be refused with exactly this
// kind and detail text.
struct FailCase {
    const char* name;
    NiftiVersion version;
    std::function<void(RawHeader&)> edit;
    ErrorKind kind;
    const char* detail;  // the error's message without its display prefix
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets ndim and the first dims, leaving the rest 1.
auto dims(std::int64_t ndim, std::vector<std::int64_t> d) {
    // d is captured by value so the returned lambda outlives the call. dims(3, {4, 0, 6}) sets
    // ndim 3, dim1 to dim3 to 4, 0 and 6, and dim4 to dim7 to 1.
    return [ndim, d](RawHeader& r) {
        r.set_dim(0, ndim);
        for (int k = 1; k <= 7; ++k) r.set_dim(k, k <= static_cast<int>(d.size()) ? d[k - 1] : 1);
    };
}

// Every case runs in both byte orders, so no message may depend on the order the fields were read
// in.
TEST(HeaderParse, RefusesWithExactMessagesInBothByteOrders) {
    using V = NiftiVersion;
    const auto N1 = V::Nifti1;
    const auto N2 = V::Nifti2;
    const auto ID = ErrorKind::InvalidDimensions;
    const FailCase cases[] = {
        // Magic.
        {"n1 magic n+2", N1, [](RawHeader& r) { r.set_magic("n+2", 4); }, ErrorKind::InvalidMagic, "[110, 43, 50, 0]"},
        {"n1 magic without NUL", N1, [](RawHeader& r) { r.set_magic("n+1 ", 4); }, ErrorKind::InvalidMagic,
         "[110, 43, 49, 32]"},
        {"n2 magic bad tail", N2,
         [](RawHeader& r) {
             // The last two magic bytes are swapped. The detail lists only the first four bytes,
             // which here match a valid magic's prefix.
             const std::uint8_t m[8] = {'n', '+', '2', 0, 0x0D, 0x0A, 0x0A, 0x1A};
             r.set_magic(m, 8);
         },
         ErrorKind::InvalidMagic, "[110, 43, 50, 0]"},
        {"n2 magic n+1", N2,
         [](RawHeader& r) {
             // The header size field still says NIfTI-2, so the NIfTI-1 magic is refused rather
             // than accepted as a NIfTI-1 header.
             const std::uint8_t m[8] = {'n', '+', '1', 0, 0x0D, 0x0A, 0x1A, 0x0A};
             r.set_magic(m, 8);
         },
         ErrorKind::InvalidMagic, "[110, 43, 49, 0]"},
        // ndim.
        {"n1 ndim 0", N1, [](RawHeader& r) { r.set_dim(0, 0); }, ID, "ndim must be 1..=7, got 0"},
        {"n1 ndim 8", N1, [](RawHeader& r) { r.set_dim(0, 8); }, ID, "ndim must be 1..=7, got 8"},
        {"n1 ndim -1", N1, [](RawHeader& r) { r.set_dim(0, -1); }, ID, "ndim must be 1..=7, got -1"},
        {"n2 ndim 2^32+3", N2, [](RawHeader& r) { r.set_dim(0, (std::int64_t{1} << 32) + 3); }, ID,
         "ndim must be 1..=7, got 4294967299"},
        // Negative dims, beyond ndim too; the first one is reported, counted from 0.
        {"n1 dim5 -1", N1, [](RawHeader& r) { r.set_dim(5, -1); }, ID, "dimension 4 has negative value: -1"},
        {"n2 dim3 and dim6 negative", N2,
         [](RawHeader& r) {
             // Two dims are negative, and the lower one is reported. set_dim(3) writes the
             // record's dim[2], hence "dimension 2".
             r.set_dim(3, -7);
             r.set_dim(6, -1);
         },
         ID, "dimension 2 has negative value: -7"},
        {"n1 negative dim before bad datatype", N1,
         [](RawHeader& r) {
             // Both the dim and the datatype are bad, but the negative dim is the one reported, so
             // dims are checked before the datatype. -32768 is the smallest NIfTI-1 int16.
             r.set_dim(7, -32768);
             r.set_datatype(128);
         },
         ID, "dimension 6 has negative value: -32768"},
        // Datatype and bitpix.
        {"n1 datatype 128", N1, [](RawHeader& r) { r.set_datatype(128); }, ErrorKind::UnsupportedDataType, "128"},
        {"n2 datatype 3", N2, [](RawHeader& r) { r.set_datatype(3); }, ErrorKind::UnsupportedDataType, "3"},
        {"n1 datatype 65535", N1, [](RawHeader& r) { r.set_datatype(-1); }, ErrorKind::UnsupportedDataType, "-1"},
        {"n2 datatype 0", N2, [](RawHeader& r) { r.set_datatype(0); }, ErrorKind::UnsupportedDataType, "0"},
        {"n1 bitpix 16 for u8", N1,
         [](RawHeader& r) {
             // u8 requires a bitpix of 8. The message gives the stored bitpix, the type's short
             // name and the expected value.
             r.set_datatype(2);
             r.set_bitpix(16);
         },
         ID, "bitpix 16 does not match datatype u8 (expected 8)"},
        {"n2 bitpix 32 for f16", N2,
         [](RawHeader& r) {
             r.set_datatype(16384);
             r.set_bitpix(32);
         },
         ID, "bitpix 32 does not match datatype f16 (expected 16)"},
        // NIfTI-1 float vox_offset.
        {"n1 vox_offset 352.5", N1, [](RawHeader& r) { r.set_vox_offset(352.5); }, ID,
         "vox_offset must be an integer, got 352.5"},
        {"n1 vox_offset 0.1", N1, [](RawHeader& r) { r.set_vox_offset(0.1); }, ID,
         "vox_offset must be an integer, got 0.1"},  // the float32 printed in its own shortest digits
        {"n1 vox_offset inf", N1, [](RawHeader& r) { r.set_vox_offset(kInf); }, ID, "vox_offset must be finite, got inf"},
        {"n1 vox_offset NaN", N1, [](RawHeader& r) { r.set_vox_offset(kNaN); }, ID, "vox_offset must be finite, got NaN"},
        {"n1 vox_offset 0", N1, [](RawHeader& r) { r.set_vox_offset(0.0); }, ID, "vox_offset 0 before header end (348)"},
        {"n1 vox_offset -352", N1, [](RawHeader& r) { r.set_vox_offset(-352.0); }, ID,
         "vox_offset must be non-negative, got -352"},
        {"n2 vox_offset 352", N2, [](RawHeader& r) { r.set_vox_offset(352.0); }, ID,
         "vox_offset 352 before header end (540)"},
        {"n2 vox_offset -1", N2, [](RawHeader& r) { r.set_vox_offset_i64(-1); }, ID,
         "vox_offset must be non-negative, got -1"},
        // Checks of validate, reached through the parser.
        {"n1 zero dim", N1, dims(3, {4, 0, 6}), ID, "dimension 1 is zero"},
        {"n1 pixdim before next zero dim", N1,
         [](RawHeader& r) {
             // ndim is 2 with dim2 zero, yet pixdim[1] is reported. Checks run axis by axis, so
             // axis 0's length and voxel size are tested before axis 1's length.
             dims(2, {3, 0, 5})(r);
             r.set_pixdim(1, -1.0);
         },
         ID, "pixdim[1] must be > 0 for spatial dimensions, got -1"},
        {"n2 pixdim 0", N2, [](RawHeader& r) { r.set_pixdim(3, 0.0); }, ID,
         "pixdim[3] must be > 0 for spatial dimensions, got 0"},
        {"n2 pixdim -1.5", N2, [](RawHeader& r) { r.set_pixdim(2, -1.5); }, ID,
         "pixdim[2] must be > 0 for spatial dimensions, got -1.5"},
        {"n1 pixdim inf", N1, [](RawHeader& r) { r.set_pixdim(2, kInf); }, ID, "pixdim[2] must be finite, got inf"},
        {"n1 pixdim4 NaN", N1,
         [](RawHeader& r) {
             // ndim 4 brings axis 4 into the checks; its pixdim may have any sign but must still
             // be finite.
             dims(4, {2, 2, 2, 2})(r);
             r.set_pixdim(4, kNaN);
         },
         ID, "pixdim[4] must be finite, got NaN"},
        {"n2 pixdim -inf", N2, [](RawHeader& r) { r.set_pixdim(1, -kInf); }, ID, "pixdim[1] must be finite, got -inf"},
        {"n2 dim product overflow", N2, dims(3, {std::int64_t{1} << 32, std::int64_t{1} << 32, 1}), ID,
         "dimension product overflow"},
        {"n2 data size overflow", N2,
         [](RawHeader& r) {
             // 2^31 * 2^31 * 2 = 2^63 voxels still fits the dimension product, but at 8 bytes each
             // the size is 2^66 bytes and overflows.
             dims(3, {std::int64_t{1} << 31, std::int64_t{1} << 31, 2})(r);
             r.set_datatype(64);
             r.set_bitpix(64);
         },
         ID, "data size overflow"},
        {"n2 offset plus size overflow", N2,
         [](RawHeader& r) {
             // 2^63 + 8 bytes of data plus an offset of 2^63 - 1 reaches 2^64 + 7, which exceeds
             // 64 unsigned bits.
             dims(1, {(std::int64_t{1} << 60) + 1})(r);
             r.set_datatype(1280);  // 8 bytes: 2^63 + 8 bytes of data
             r.set_bitpix(64);
             r.set_vox_offset_i64(std::numeric_limits<std::int64_t>::max());
         },
         ID, "vox_offset + data size overflow"},
        {"n1 saturated offset plus size overflow", N1,
         [](RawHeader& r) {
             // The data is 32767^4 * 2 voxels times 8 bytes, just under 2^64 bytes, so the size
             // fits. Adding the clamped offset of about 2^63 then overflows.
             dims(5, {32767, 32767, 32767, 32767, 2})(r);
             r.set_datatype(1280);
             r.set_bitpix(64);
             r.set_vox_offset(1e30);  // saturates at the largest int64
         },
         ID, "vox_offset + data size overflow"},
    };
    for (const auto& c : cases) {
        for (ByteOrder o : kOrders) {
            SCOPED_TRACE(std::string(c.name) + " " + order_name(o));
            RawHeader raw(c.version, o);
            c.edit(raw);
            auto parsed = NiftiHeader::from_bytes(raw.bytes());
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().kind(), c.kind);
            EXPECT_EQ(parsed.error().detail(), c.detail);
        }
    }
}

TEST(HeaderParse, ShortOrUnrecognisedInput) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorKind kind;
        const char* detail;
    };
    // Truncates a valid header to n bytes, so the version field is intact but the header is too
    // short for its version.
    auto prefix = [](NiftiVersion v, ByteOrder o, std::size_t n) {
        RawHeader raw(v, o);
        raw.bytes().resize(n);
        return raw.bytes();
    };
    using V = NiftiVersion;
    const auto Eof = ErrorKind::Io;
    // Fewer than four bytes cannot reveal the version. Four bytes suffice for that, after which
    // the length check for the detected version applies.
    const Case cases[] = {
        {"empty", {}, Eof, "header too short to detect version"},
        {"3 bytes", {0x5C, 0x01, 0x00}, Eof, "header too short to detect version"},
        {"n1 le 100", prefix(V::Nifti1, ByteOrder::Little, 100), Eof, "header too short: got 100 bytes, need 348 for Nifti1"},
        {"n1 be 100", prefix(V::Nifti1, ByteOrder::Big, 100), Eof, "header too short: got 100 bytes, need 348 for Nifti1"},
        {"n1 347", prefix(V::Nifti1, ByteOrder::Little, 347), Eof, "header too short: got 347 bytes, need 348 for Nifti1"},
        {"n2 le 4", prefix(V::Nifti2, ByteOrder::Little, 4), Eof, "header too short: got 4 bytes, need 540 for Nifti2"},
        {"n2 be 539", prefix(V::Nifti2, ByteOrder::Big, 539), Eof, "header too short: got 539 bytes, need 540 for Nifti2"},
        {"gzip", {31, 139, 8, 0, 0, 0, 0, 0, 0, 3}, ErrorKind::InvalidMagic, "[31, 139, 8, 0]"},
        {"sizeof_hdr 352", {0x60, 0x01, 0x00, 0x00}, ErrorKind::InvalidMagic, "[96, 1, 0, 0]"},
        {"zeros", std::vector<std::uint8_t>(600, 0), ErrorKind::InvalidMagic, "[0, 0, 0, 0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = NiftiHeader::from_bytes(c.bytes);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind(), c.kind);
        EXPECT_EQ(parsed.error().detail(), c.detail);
        if (c.kind == ErrorKind::Io) {
            // Short input is reported as an Io error whose inner kind is UnexpectedEof.
            EXPECT_EQ(parsed.error().io().kind, IoErrorKind::UnexpectedEof);
        }
    }
    // The display text names the expected NIfTI-1 magic even for a NIfTI-2 header.
    RawHeader raw(NiftiVersion::Nifti2, ByteOrder::Little);
    raw.set_magic("xyz", 4);
    auto parsed = NiftiHeader::from_bytes(raw.bytes());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().display(), "invalid NIfTI magic: expected 'n+1' or 'ni1', got [120, 121, 122, 0]");
}

// A default record given a 3-D shape; the "default" case below shows this passes validate as it
// stands.
NiftiHeader valid_header() {
    NiftiHeader h;
    h.ndim = 3;
    h.dim = {4, 5, 6, 1, 1, 1, 1};
    return h;
}

// validate on records made in memory, where nothing was checked on the way in.
TEST(HeaderValidate, CheckOrderAndMessages) {
    struct Case {
        const char* name;
        std::function<void(NiftiHeader&)> edit;
        const char* detail;  // nullptr: valid
    };
    // validate checks only axes 0 to ndim - 1. For each axis the length must be nonzero and
    // pixdim[axis + 1] finite, and for the first three axes also above zero. The dimension
    // product, data size and offset plus size overflows are checked after that.
    const Case cases[] = {
        {"default", [](NiftiHeader&) {}, nullptr},
        {"ndim 0", [](NiftiHeader& h) { h.ndim = 0; }, "ndim must be 1..=7, got 0"},
        {"ndim 8", [](NiftiHeader& h) { h.ndim = 8; }, "ndim must be 1..=7, got 8"},
        {"dims beyond ndim unchecked",
         [](NiftiHeader& h) {
             h.dim[5] = 0;
             h.pixdim[6] = kNaN;
         },
         nullptr},
        {"pixdim0 unchecked", [](NiftiHeader& h) { h.pixdim[0] = kNaN; }, nullptr},
        {"axis 4 any sign",
         [](NiftiHeader& h) {
             h.ndim = 4;
             h.pixdim[4] = -2.0;
         },
         nullptr},
        {"axis 4 zero voxel size",
         [](NiftiHeader& h) {
             h.ndim = 4;
             h.pixdim[4] = 0.0;
         },
         nullptr},
        {"axis 4 zero length",
         [](NiftiHeader& h) {
             h.ndim = 4;
             h.dim[3] = 0;
         },
         "dimension 3 is zero"},
        {"dim before pixdim of same axis",
         [](NiftiHeader& h) {
             // Axis 0's zero length is reported before its NaN voxel size, because each axis
             // checks its length first.
             h.dim[0] = 0;
             h.pixdim[1] = kNaN;
         },
         "dimension 0 is zero"},
        {"finite before positive", [](NiftiHeader& h) { h.pixdim[2] = -kInf; }, "pixdim[2] must be finite, got -inf"},
        {"pixdim -0", [](NiftiHeader& h) { h.pixdim[1] = -0.0; }, "pixdim[1] must be > 0 for spatial dimensions, got -0"},
        {"pixdim tiny negative", [](NiftiHeader& h) { h.pixdim[3] = -1e-7; },
         "pixdim[3] must be > 0 for spatial dimensions, got -0.0000001"},
        {"vox_offset negative", [](NiftiHeader& h) { h.vox_offset = -1; }, "vox_offset must be non-negative, got -1"},
        {"vox_offset 347", [](NiftiHeader& h) { h.vox_offset = 347; }, "vox_offset 347 before header end (348)"},
        {"vox_offset 348", [](NiftiHeader& h) { h.vox_offset = 348; }, nullptr},
        {"nifti2 vox_offset 539",
         [](NiftiHeader& h) {
             h.version = NiftiVersion::Nifti2;
             h.vox_offset = 539;
         },
         "vox_offset 539 before header end (540)"},
        {"nifti2 vox_offset 540",
         [](NiftiHeader& h) {
             h.version = NiftiVersion::Nifti2;
             h.vox_offset = 540;
         },
         nullptr},
        {"scaling and codes unchecked",
         [](NiftiHeader& h) {
             h.scl_slope = kNaN;
             h.scl_inter = kInf;
             h.quatern_b = kNaN;
             h.srow_x[0] = kInf;
             h.qform_code = -5;
             h.intent_code = 99999;
         },
         nullptr},
        {"product overflow",
         [](NiftiHeader& h) { h.dim = {std::int64_t{1} << 32, std::int64_t{1} << 32, 1, 1, 1, 1, 1}; },
         "dimension product overflow"},
        {"data size overflow",
         [](NiftiHeader& h) {
             h.dim = {std::int64_t{1} << 31, std::int64_t{1} << 31, 2, 1, 1, 1, 1};
             h.datatype = DataType::F64;
         },
         "data size overflow"},
        {"largest data that fits",
         [](NiftiHeader& h) {
             h.ndim = 1;
             h.dim[0] = std::numeric_limits<std::int64_t>::max();
             h.datatype = DataType::U8;
             h.vox_offset = std::numeric_limits<std::int64_t>::max();
         },
         nullptr},  // (2^63 - 1) * 2 < 2^64
        {"offset plus size overflow",
         [](NiftiHeader& h) {
             h.ndim = 1;
             h.dim[0] = std::numeric_limits<std::int64_t>::max();
             h.datatype = DataType::I16;  // 2^64 - 2 bytes
             // (2^63 - 1) * 2 = 2^64 - 2 bytes of data plus 348 exceeds 2^64 - 1.
             h.vox_offset = 348;
         },
         "vox_offset + data size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiftiHeader h = valid_header();
        c.edit(h);
        const Status s = h.validate();
        if (c.detail == nullptr) {
            EXPECT_TRUE(s.ok()) << s.error().display();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().kind(), ErrorKind::InvalidDimensions);
            EXPECT_EQ(s.error().detail(), c.detail);
        }
    }
    // The shared error's display adds the "invalid dimensions: " prefix to the same overflow
    // detail validate produces.
    const Error e = vox_offset_overflow_error();
    EXPECT_EQ(e.kind(), ErrorKind::InvalidDimensions);
    EXPECT_EQ(e.display(), "invalid dimensions: vox_offset + data size overflow");
}

TEST(HeaderValidate, DataSizeBytes) {
    struct Case {
        std::uint8_t ndim;
        std::array<std::int64_t, 7> dim;
        DataType type;
        std::uint64_t bytes;
    };
    // The product runs over the first min(ndim, 7) dims. ndim 0 multiplies no dims and counts one
    // voxel, so f64 gives 8 bytes; ndim 9 uses all seven dims, so 2^7 = 128.
    const Case cases[] = {
        {3, {4, 5, 6, 9, 9, 9, 9}, DataType::F32, 4 * 5 * 6 * 4},  // dims beyond ndim do not count
        {1, {10, 0, 0, 0, 0, 0, 0}, DataType::U8, 10},
        {7, {2, 2, 2, 2, 2, 2, 2}, DataType::BF16, 256},
        {4, {3, 3, 3, 2, 1, 1, 1}, DataType::U64, 54 * 8},
        {0, {5, 5, 5, 5, 5, 5, 5}, DataType::F64, 8},
        {9, {2, 2, 2, 2, 2, 2, 2}, DataType::U8, 128},  // an ndim above 7 counts the seven stored dims
    };
    for (const auto& c : cases) {
        NiftiHeader h;
        h.ndim = c.ndim;
        h.dim = c.dim;
        h.datatype = c.type;
        EXPECT_EQ(h.data_size_bytes(), c.bytes);
    }
}

}  // namespace
}  // namespace quarn
