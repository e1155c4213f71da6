// io_mgzip_test.cpp - the Mgzip reader on members made with zlib, hostile members, thread counts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "io_test_support.hpp"
#include "compress/mgzip_container.hpp"
#include "nifti/io/mgzip.hpp"

namespace quarn::nifti::io {
namespace {

using compress::mgzip_thread_count;
using testing_io::Bytes;
using testing_io::concat;

// Stores v little-endian in the four bytes starting at `at`, low byte first, so 0x12345678 lands
// as 78 56 34 12; the caller must size b first, because existing bytes are overwritten rather than
// appended.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One member as an independent writer makes it: zlib raw deflate inside the 20-byte header and the trailer.
Bytes member_of(const Bytes& block) {
    // Level 6 with window bits -15 asks zlib for a raw deflate stream, with no zlib header or
    // Adler trailer, which is what sits between the member header and the gzip trailer.
    const Bytes body = testing_io::reference_deflate(block, 6, -15);
    // ID1 ID2 CM FLG=FEXTRA MTIME(4) XFL OS, XLEN 8, 'I' 'G' LEN 4, member size (filled below).
    const std::uint8_t head[20] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 255, 8, 0, 'I', 'G', 4, 0, 0, 0, 0, 0};
    // A member is the 20-byte header, the deflate body and an 8-byte trailer (CRC32, then ISIZE),
    // so an empty block still needs 28 bytes, the minimum the hostile cases below check.
    Bytes m(20 + body.size() + 8);
    std::memcpy(m.data(), head, sizeof head);
    // Skipping memcpy on an empty body avoids passing a possibly null data() pointer to it, which
    // the language leaves undefined even for zero bytes.
    if (!body.empty()) std::memcpy(m.data() + 20, body.data(), body.size());
    // Bytes 16..19 carry the whole member's length, header and trailer included.
    put_le32(m, 16, static_cast<std::uint32_t>(m.size()));
    // The CRC and ISIZE cover the uncompressed block, not the deflate body.
    put_le32(m, m.size() - 8, static_cast<std::uint32_t>(crc32(0, block.data(), static_cast<uInt>(block.size()))));
    put_le32(m, m.size() - 4, static_cast<std::uint32_t>(block.size()));
    return m;
}

// A small .nii stream: NIfTI-1 header, fill to 352, `n` u8 voxels of a (n, 1, 1) image.
Bytes nii_stream(std::size_t n) {
    NiftiHeader h;
    h.ndim = 3;
    h.dim = {static_cast<std::int64_t>(n), 1, 1, 1, 1, 1, 1};
    h.datatype = DataType::U8;
    // to_bytes yields a Result; the EXPECT reports a failure, and the dereference below assumes
    // success.
    auto bytes = h.to_bytes();
    EXPECT_TRUE(bytes.ok());
    Bytes out = *bytes;
    // Zero padding up to 352 puts the voxels at the offset the tests later read back as
    // data_offset.
    out.resize(352, 0);
    // Voxel i holds i * 7 truncated to a byte, so neighbouring bytes differ and a misplaced block
    // shows up.
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
    return out;
}

// Cuts the stream into block-sized slices, with the last one shorter, and makes each slice its own
// member; the 5352-byte stream with block 97 gives 56 members, the last holding 17 bytes.
Bytes mgzip_of(const Bytes& stream, std::size_t block) {
    Bytes out;
    for (std::size_t i = 0; i < stream.size(); i += block)
        out = concat({out, member_of(Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + block)))});
    return out;
}

// Decodes with 4 threads and turns the outcome into text, with "(decoded)" for success, so each
// case checks one string.
std::string failure_of(const Bytes& file) {
    auto r = decompress_mgzip(std::span<const std::uint8_t>(file.data(), file.size()), 4);
    if (r.ok()) return "(decoded)";
    return r.error().display();
}

TEST(Mgzip, DecodesAnyBlockSizeWithAnyThreadCount) {
    const Bytes stream = nii_stream(5000);
    // stream.size() - 1 gives two members, the second holding one byte, and stream.size() gives a
    // single member.
    for (const std::size_t block : {std::size_t{97}, std::size_t{1000}, stream.size() - 1, stream.size()}) {
        const Bytes file = mgzip_of(stream, block);
        // Thread counts 0 and 1000 sit beyond the ends that the cap test further down pins for
        // mgzip_thread_count.
        for (const std::uint64_t threads : {0, 1, 3, 1000}) {
            auto r = decompress_mgzip(std::span<const std::uint8_t>(file.data(), file.size()), threads);
            ASSERT_TRUE(r.ok()) << r.error().display();
            ASSERT_EQ(Bytes(r->buffer->data(), r->buffer->data() + r->buffer->size()), stream) << block << " " << threads;
            // 352 is the padded header length and 5000 the u8 voxel count from nii_stream.
            EXPECT_EQ(r->data_offset, 352u);
            EXPECT_EQ(r->data_length, 5000u);
        }
    }
}

TEST(Mgzip, BytesPastTheDataBlockAreCheckedButNotKept) {
    Bytes stream = nii_stream(3000);
    const Bytes extra(4096, 9);
    // 3352 image bytes plus 4096 extra, cut every 1000 bytes, give 8 members; members 5 to 8 lie
    // wholly past the image.
    const Bytes file = mgzip_of(concat({stream, extra}), 1000);
    auto r = decompress_mgzip(std::span<const std::uint8_t>(file.data(), file.size()), 2);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->buffer->size(), stream.size());
    // The tail is inflated and verified but not retained: size and capacity both stop at the
    // image's 3352 bytes.
    EXPECT_LE(r->buffer->capacity(), stream.size());

    Bytes corrupt_tail = file;
    // The CRC fills bytes size-8..size-5 of a member, so size-5 is its high byte.
    corrupt_tail[corrupt_tail.size() - 5] ^= 1;  // the CRC of the last member, wholly past the data
    EXPECT_NE(failure_of(corrupt_tail).find("Invalid checksum"), std::string::npos);
}

// good is one member around the 952-byte stream, 352 header bytes plus 600 voxels, which is where
// the 952 in the ISIZE texts comes from.
TEST(Mgzip, HostileMembersFailBeforeLargeAllocations) {
    const Bytes good = member_of(nii_stream(600));
    auto with = [&](std::size_t at, std::uint32_t v) {
        Bytes b = good;
        put_le32(b, at, v);
        return b;
    };
    // n-4 is the ISIZE field, 16 the member-size field, n-8 the CRC; byte 3 is FLG and byte 13 the
    // second subfield-ID byte.
    const std::size_t n = good.size();
    struct Case {
        const char* name;
        Bytes file;
        std::string text;
    } cases[] = {
        {"isize 4 GiB", with(n - 4, 0xffffffffu), "claims 4294967295 bytes"},
        {"size 0", with(16, 0), "member size 0 is below the 28 bytes"},
        {"size 27", with(16, 27), "member size 27 is below the 28 bytes"},
        {"size past the end", with(16, static_cast<std::uint32_t>(n + 1)), "bytes left"},
        {"isize short", with(n - 4, 900), "more than its ISIZE of 900"},
        {"isize long", with(n - 4, 960), "inflates to 952 bytes, ISIZE says 960"},
        {"crc", with(n - 8, 12345), "Invalid checksum, found"},
        {"no FEXTRA", [&] { Bytes b = good; b[3] = 0; return b; }(), "Invalid block header: Extra field flag not set"},
        {"bad SID", [&] { Bytes b = good; b[13] = 'X'; return b; }(), "Invalid block header: Bad SID"},
        {"trailing 1 byte", concat({good, {5}}), "truncated member header"},
        {"cut", Bytes(good.begin(), good.end() - 1), "bytes left"},
    };
    for (const Case& c : cases) {
        const std::string text = failure_of(c.file);
        // rfind with start 0 only matches at position 0, so this checks that the text begins with
        // the doubled prefix.
        EXPECT_EQ(text.rfind("decompression failed: mgzip decompression failed: ", 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
    // Seven trailing zero bytes decode, while the single byte 5 in the cases above fails with a
    // truncated header.
    EXPECT_EQ(failure_of(concat({good, Bytes(7, 0)})), "(decoded)");
}

TEST(Mgzip, ThreadCountIsCappedByBlocksAndProcessors) {
    // From these checks, the result is the smaller of the two arguments, becomes 1 where either is
    // 0, and stays within 4096 even for the largest inputs.
    EXPECT_EQ(mgzip_thread_count(8, 3), 3u);
    EXPECT_EQ(mgzip_thread_count(1, 100), 1u);
    EXPECT_EQ(mgzip_thread_count(5, 0), 1u);
    EXPECT_LE(mgzip_thread_count(~std::uint64_t{0}, ~std::uint64_t{0}), 4096u);
    EXPECT_GE(mgzip_thread_count(0, 1000), 1u);
}

// A .gz suffix is dropped, .nii is added if absent, then .mgz; a path already ending .nii.mgz is
// kept, and a trailing slash is removed first.
TEST(Mgzip, DefaultPath) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"dir/brain.nii.gz", "dir/brain.nii.mgz"}, {"brain.gz", "brain.nii.mgz"},  {"brain.nii", "brain.nii.mgz"},
        {"x.nii.mgz", "x.nii.mgz"},                {"/a/b/c", "/a/b/c.nii.mgz"},   {".nii", ".nii.mgz"},
        {"dir/scan.nii/", "dir/scan.nii.mgz"},
    };
    // value_or turns a missing result into "(none)" so a mismatch prints readable text.
    for (const auto& c : cases) EXPECT_EQ(default_mgzip_path(c.input).value_or("(none)"), c.output) << c.input;
    // Empty, root and paths ending in ".." have no usable last name component, so no default path
    // is produced.
    for (const char* none : {"", "/", "a/..", ".."}) EXPECT_FALSE(default_mgzip_path(none).has_value()) << none;
}

}  // namespace
}  // namespace quarn::nifti::io
