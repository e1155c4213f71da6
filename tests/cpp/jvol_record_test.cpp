// jvol_record_test.cpp - the jvol record's byte layout, its parser's errors, and zstd framing of files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "jvol/file_io.hpp"
#include "jvol/image/save.hpp"
#include "jvol/record.hpp"
#include "platform/threads/call_width.hpp"

namespace quarn::jvol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Independent little-endian byte builder for expected layouts.
struct LeBytes {
    Bytes b;
    LeBytes& u(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    LeBytes& f(double v) { return u(std::bit_cast<std::uint64_t>(v), 8); }
    LeBytes& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

JvolFile sample_record() {
    JvolFile f;
    f.metadata.shape = {5, 4, 3};
    f.metadata.num_channels = 2;
    for (int i = 0; i < 16; ++i) f.metadata.affine[i] = i * 0.5 - 1.0;
    f.metadata.affine[3] = -0.0;
    f.metadata.affine[7] = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});  // NaN with a payload
    f.metadata.dtype = JvolDtype::I16;
    f.metadata.wavelet = WaveletKind::Cdf97;
    f.metadata.levels = 1;
    f.metadata.quality = 60;
    EncodedVolume v0;
    v0.blocks.push_back({3, 7, {0xA4, 0x01, 0xFF}});
    v0.blocks.push_back({0, 0, {}});
    v0.min = -0.0;
    v0.range = std::numeric_limits<double>::infinity();
    v0.step = 5.627394665714153;
    EncodedVolume v1;
    v1.blocks.push_back({kRawBlockRiceK, 0xFFFFFFFFu, {1, 2}});
    v1.min = 1.5;
    v1.range = std::bit_cast<double>(std::uint64_t{0xfff0000000000001});
    v1.step = 2.0;
    f.channels = {v0, v1};
    f.datatype = 4;
    f.scl_slope = 2.5;
    f.scl_inter = -0.0;
    return f;
}

Bytes expected_bytes(const JvolFile& f) {
    LeBytes e;
    for (auto s : f.metadata.shape) e.u(s, 8);
    e.u(f.metadata.num_channels, 8);
    for (double a : f.metadata.affine) e.f(a);
    e.u(static_cast<std::uint32_t>(f.metadata.dtype), 4).u(static_cast<std::uint32_t>(f.metadata.wavelet), 4);
    e.u(f.metadata.levels, 8).u(f.metadata.quality, 1).u(f.channels.size(), 8);
    for (const auto& v : f.channels) {
        e.u(v.blocks.size(), 8);
        for (const auto& b : v.blocks) e.u(b.rice_k, 1).u(b.num_values, 4).u(b.data.size(), 8).raw(b.data);
        e.f(v.min).f(v.range).f(v.step);
    }
    e.u(static_cast<std::uint16_t>(f.datatype), 2).f(f.scl_slope).f(f.scl_inter);
    if (f.flags) e.raw({'J', 'V', 'F', 'L'}).u(*f.flags, 4);
    return e.b;
}

// The record as the writer makes it: its flags say the checksum frame follows its data frames.
JvolFile flagged(JvolFile f) {
    f.flags = kChecksumFrameFollows;
    return f;
}

void expect_same_bits(double a, double b) { EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)); }

void expect_equal_records(const JvolFile& a, const JvolFile& b) {
    EXPECT_EQ(a.metadata.shape, b.metadata.shape);
    EXPECT_EQ(a.metadata.num_channels, b.metadata.num_channels);
    for (int i = 0; i < 16; ++i) expect_same_bits(a.metadata.affine[i], b.metadata.affine[i]);
    EXPECT_EQ(a.metadata.dtype, b.metadata.dtype);
    EXPECT_EQ(a.metadata.wavelet, b.metadata.wavelet);
    EXPECT_EQ(a.metadata.levels, b.metadata.levels);
    EXPECT_EQ(a.metadata.quality, b.metadata.quality);
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        EXPECT_EQ(a.channels[i].blocks, b.channels[i].blocks);
        expect_same_bits(a.channels[i].min, b.channels[i].min);
        expect_same_bits(a.channels[i].range, b.channels[i].range);
        expect_same_bits(a.channels[i].step, b.channels[i].step);
    }
    EXPECT_EQ(a.datatype, b.datatype);
    expect_same_bits(a.scl_slope, b.scl_slope);
    expect_same_bits(a.scl_inter, b.scl_inter);
    EXPECT_EQ(a.flags, b.flags);
}

std::string error_text(const Error& e) { return e.display(); }

const std::string kEof = "invalid file format: jvol deserialization failed: io error: unexpected end of file";

TEST(JvolRecord, LayoutMatchesIndependentEncoding) {
    const JvolFile f = sample_record();
    auto bytes = f.serialize();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, expected_bytes(f));
    // 185 fixed + per volume 8 + 24 + blocks (13 + L) + 18 tail.
    EXPECT_EQ(bytes->size(), 185u + (32 + 13 + 3 + 13 + 0) + (32 + 13 + 2) + 18);
    EXPECT_EQ(f.serialized_size(), bytes->size());
    // The writer's record: the same bytes, then "JVFL" and the flags, little-endian.
    const auto with_flags = flagged(f).serialize();
    ASSERT_TRUE(with_flags.ok());
    EXPECT_EQ(*with_flags, expected_bytes(flagged(f)));
    EXPECT_EQ(Bytes(with_flags->end() - 8, with_flags->end()), (Bytes{'J', 'V', 'F', 'L', 1, 0, 0, 0}));
    EXPECT_EQ(Bytes(with_flags->begin(), with_flags->end() - 8), *bytes);
    EXPECT_EQ(flagged(f).serialized_size(), with_flags->size());
    // Field offsets of the fixed part.
    EXPECT_EQ((*bytes)[160], 2);  // dtype I16
    EXPECT_EQ((*bytes)[164], 1);  // wavelet Cdf97
    EXPECT_EQ((*bytes)[168], 1);  // levels
    EXPECT_EQ((*bytes)[176], 60);  // quality
    EXPECT_EQ((*bytes)[177], 2);   // volume count
}

TEST(JvolRecord, EmptyRecordIs203BytesAndParses) {
    JvolFile f;
    auto bytes = f.serialize();
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 203u);
    auto back = parse_record(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(back->channels.empty());
}

TEST(JvolRecord, RoundTripKeepsEveryBit) {
    for (const JvolFile& f : {sample_record(), flagged(sample_record())}) {
        auto back = parse_record(*f.serialize());
        ASSERT_TRUE(back.ok()) << back.error().display();
        expect_equal_records(f, *back);
    }
}

// After the scaling comes nothing (records written before the flags word) or the word and nothing else: other bytes
// there are what a record shows whose frames were put out of order.
TEST(JvolRecord, WhatFollowsTheScaling) {
    const std::string not_the_word =
        "decompression failed: jvol file is corrupt: bytes that are not its flags word follow the record's scaling";
    struct Case {
        const char* name;
        Bytes after;
        std::optional<std::uint32_t> flags;  // when read
        std::string message;                 // empty: read
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt, ""},
        {"the writer's word", {'J', 'V', 'F', 'L', 1, 0, 0, 0}, 1, ""},
        {"the word without flags", {'J', 'V', 'F', 'L', 0, 0, 0, 0}, 0, ""},
        {"two stray bytes", {0x99, 0x42}, {}, not_the_word},
        {"eight bytes of another tag", {'J', 'V', 'F', 'M', 1, 0, 0, 0}, {}, not_the_word},
        {"the word cut short", {'J', 'V', 'F', 'L', 1, 0, 0}, {}, not_the_word},
        {"a byte after the word", {'J', 'V', 'F', 'L', 1, 0, 0, 0, 0}, {},
         "decompression failed: jvol file is corrupt: bytes follow the record's flags word"},
        {"a flag of a newer writer", {'J', 'V', 'F', 'L', 3, 0, 0, 0x80}, {},
         "invalid file format: jvol record flags 2147483651 include bits this reader does not know (2147483650); the "
         "file was written by a newer quarn"},
        // A newer writer's flag may announce bytes after the word: the flags say so before those bytes are judged.
        {"a flag of a newer writer, bytes after the word", {'J', 'V', 'F', 'L', 3, 0, 0, 0, 0xAB, 0xCD}, {},
         "invalid file format: jvol record flags 3 include bits this reader does not know (2); the file was written "
         "by a newer quarn"},
    };
    const Bytes record = *sample_record().serialize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = record;
        bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        auto r = parse_record(bytes);
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->flags, c.flags);
            EXPECT_EQ(r->scl_slope, 2.5);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.message);
        }
    }
}

TEST(JvolRecord, EveryTruncationFailsWithEndOfFile) {
    const Bytes bytes = *sample_record().serialize();
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        auto r = parse_record(std::span<const std::uint8_t>(bytes.data(), cut));
        ASSERT_FALSE(r.ok()) << "cut at " << cut;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFileFormat);
        EXPECT_EQ(error_text(r.error()), kEof) << "cut at " << cut;
    }
}

TEST(JvolRecord, InvalidEnumerationsAndForgedCounts) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int width;
        std::string message;
    };
    const Case cases[] = {
        {"dtype 6", 160, 6, 4,
         "invalid file format: jvol deserialization failed: invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"dtype 2^32-1", 160, 0xFFFFFFFFu, 4,
         "invalid file format: jvol deserialization failed: invalid value: integer `4294967295`, expected variant index "
         "0 <= i < 6"},
        {"wavelet 2", 164, 2, 4,
         "invalid file format: jvol deserialization failed: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"dtype 5 accepted", 160, 5, 4, ""},
        {"volume count 2^63", 177, std::uint64_t{1} << 63, 8, kEof},
        {"block count 2^63", 185, std::uint64_t{1} << 63, 8, kEof},
        {"data length 2^64-1", 185 + 8 + 5, ~std::uint64_t{0}, 8, kEof},
    };
    const Bytes original = *sample_record().serialize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = original;
        for (int i = 0; i < c.width; ++i) bytes[c.offset + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        auto r = parse_record(bytes);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(error_text(r.error()), c.message);
        }
    }
    // dtype is checked before wavelet.
    Bytes both = original;
    both[160] = 9;
    both[164] = 9;
    EXPECT_NE(error_text(parse_record(both).error()).find("integer `9`, expected variant index 0 <= i < 6"),
              std::string::npos);
}

class JvolFiles : public ::testing::Test {
protected:
    std::string path(const char* name) {
        std::string p = ::testing::TempDir() + "jvol_record_" + std::to_string(::getpid()) + "_" + name;
        created_.push_back(p);
        return p;
    }
    static void write_bytes(const std::string& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    static Bytes read_bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override {
        for (const auto& p : created_) std::remove(p.c_str());
    }
    std::vector<std::string> created_;
};

// Independent reference: zstd's one-shot decompressor over the written file (every frame of it).
Bytes zstd_one_shot(const Bytes& frame) {
    std::uint64_t size = 0;
    for (std::size_t at = 0; at < frame.size();) {
        const std::size_t n = ZSTD_findFrameCompressedSize(frame.data() + at, frame.size() - at);
        const auto content = ZSTD_isError(n) ? ZSTD_CONTENTSIZE_ERROR : ZSTD_getFrameContentSize(frame.data() + at, n);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
            size = 1u << 20;
            break;
        }
        size += content;
        at += n;
    }
    Bytes out(size);
    const auto n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// A zstd skippable frame: magic, payload size, payload.
Bytes skippable_frame(std::uint32_t magic, const Bytes& payload) {
    return LeBytes{}.u(magic, 4).u(payload.size(), 4).raw(payload).b;
}

// The frame the writer puts after the record: skippable magic 0x184D2A5A, then "JVOL", the record's length and
// its CRC-32 (zlib's).
Bytes checksum_frame(std::uint64_t length, std::uint32_t crc) {
    return skippable_frame(0x184D2A5A, LeBytes{{'J', 'V', 'O', 'L'}}.u(length, 8).u(crc, 4).b);
}
Bytes checksum_frame(const Bytes& record) {
    return checksum_frame(record.size(), static_cast<std::uint32_t>(::crc32(0, record.data(), record.size())));
}

// The consecutive frames of `file` (skippable ones included), or none if one is not whole.
std::vector<Bytes> split_frames(const Bytes& file) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = ZSTD_findFrameCompressedSize(file.data() + at, file.size() - at);
        if (ZSTD_isError(n)) return {};
        frames.emplace_back(file.begin() + at, file.begin() + at + n);
        at += n;
    }
    return frames;
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(JvolFiles, WrittenFileIsOneFrameAndTheChecksumFrame) {
    const JvolFile f = sample_record();
    const Bytes record = *f.serialize();
    for (std::uint8_t quality : {0, 60}) {
        const std::string p = path("roundtrip.jvol");
        ASSERT_TRUE(write_file(p, record, quality).ok());
        const Bytes file = read_bytes(p);
        const std::vector<Bytes> frames = split_frames(file);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_TRUE(frames[0].at(4) & 0x04);  // frame header descriptor: Content_Checksum_flag
        EXPECT_EQ(frames[1], checksum_frame(record));
        EXPECT_EQ(zstd_one_shot(file), record);
        auto back = read_file(p);
        ASSERT_TRUE(back.ok()) << back.error().display();
        expect_equal_records(f, *back);
    }
}

TEST_F(JvolFiles, FramingErrors) {
    const Bytes record = *sample_record().serialize();
    const Bytes file = *compress_record(record, 6);
    const Bytes frame = split_frames(file).at(0);  // the file as written before it had a checksum frame
    struct Case {
        const char* name;
        Bytes file;
        ErrorKind kind;
        std::string message;  // empty: success
    };
    const Bytes head = split_frames(*compress_record(std::span<const std::uint8_t>(record.data(), 100), 3)).at(0);
    const Bytes rest = split_frames(
        *compress_record(std::span<const std::uint8_t>(record.data() + 100, record.size() - 100), 12)).at(0);
    Bytes trailing_garbage = frame;  // no checksum frame: zstd reads on
    trailing_garbage.insert(trailing_garbage.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes wrong_checksum = frame;
    wrong_checksum.back() ^= 0x01;  // the last 4 bytes are the checksum of the content
    Bytes no_checksum(ZSTD_compressBound(record.size()));  // the one-shot API writes no checksum by default
    no_checksum.resize(ZSTD_compress(no_checksum.data(), no_checksum.size(), record.data(), record.size(), 3));
    // Skippable frames of other tools, and ones that only look like the checksum frame, are passed over before it.
    const Bytes other_magic = skippable_frame(0x184D2A50, {1, 2, 3, 4});
    Bytes other_tag = checksum_frame(record);
    other_tag[8] = 'j';
    const Bytes other_size = skippable_frame(0x184D2A5A, LeBytes{{'J', 'V', 'O', 'L'}}.u(1, 8).b);
    const Bytes empty_skippable = skippable_frame(0x184D2A5F, {});
    const Case cases[] = {
        {"empty file", {}, ErrorKind::Io, "I/O error: incomplete frame"},
        {"the writer's file", file, ErrorKind::Io, ""},
        {"cut inside the frame", Bytes(frame.begin(), frame.end() - 3), ErrorKind::Io, "I/O error: incomplete frame"},
        {"cut inside the checksum frame", Bytes(file.begin(), file.end() - 3), ErrorKind::Io,
         "I/O error: incomplete frame"},
        {"cut inside the checksum frame's header", Bytes(file.begin(), file.begin() + frame.size() + 5), ErrorKind::Io,
         "I/O error: incomplete frame"},
        {"a frame without the checksum frame", frame, ErrorKind::Io, ""},
        {"record split over two frames", concatenated({head, rest}), ErrorKind::Io, ""},
        {"... with its checksum frame", concatenated({head, rest, checksum_frame(record)}), ErrorKind::Io, ""},
        {"other skippable frames among the frames",
         concatenated({other_magic, head, empty_skippable, other_tag, rest, other_size, other_magic,
                       checksum_frame(record)}),
         ErrorKind::Io, ""},
        {"only other skippable frames", concatenated({frame, other_tag, other_size}), ErrorKind::Io, ""},
        {"garbage after a frame without the checksum frame", trailing_garbage, ErrorKind::Io,
         "I/O error: Unknown frame descriptor"},
        {"not zstd", Bytes(64, 0x41), ErrorKind::Io, "I/O error: Unknown frame descriptor"},
        {"empty record", *compress_record(Bytes{}, 6), ErrorKind::InvalidFileFormat, kEof},
        {"content checksum does not match", wrong_checksum, ErrorKind::DecompressionFailed,
         "decompression failed: jvol file is corrupt: the decompressed record does not match the zstd frame's "
         "content checksum"},
        {"frame without a checksum", no_checksum, ErrorKind::Io, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("framing.jvol");
        write_bytes(p, c.file);
        auto from_file = read_file(p);
        auto from_memory = read_compressed(c.file);
        for (auto* r : {&from_file, &from_memory}) {
            if (c.message.empty()) {
                ASSERT_TRUE(r->ok()) << r->error().display();
                expect_equal_records(sample_record(), **r);
            } else {
                ASSERT_FALSE(r->ok());
                EXPECT_EQ(r->error().kind(), c.kind);
                EXPECT_EQ(r->error().display(), c.message);
            }
        }
    }
}

// The checksum frame read across the reader's input buffers: a skippable frame of about one or two buffers
// ahead of the record moves it over the boundary a byte at a time.
TEST_F(JvolFiles, ChecksumFrameAcrossInputBuffers) {
    const Bytes record = *sample_record().serialize();
    const Bytes file = *compress_record(record, 6);
    const std::size_t buffer = ZSTD_DStreamInSize();
    for (std::size_t buffers : {1, 2}) {
        for (std::size_t before = buffers * buffer - file.size() - 40; before < buffers * buffer - file.size() + 20;
             ++before) {
            SCOPED_TRACE(before);
            const Bytes padded = concatenated({skippable_frame(0x184D2A50, Bytes(before - 8, 0x5A)), file});
            const std::string p = path("padded.jvol");
            write_bytes(p, padded);
            auto from_file = read_file(p);
            auto from_memory = read_compressed(padded);
            for (auto* r : {&from_file, &from_memory}) {
                ASSERT_TRUE(r->ok()) << r->error().display();
                expect_equal_records(sample_record(), **r);
            }
            // The same offsets with a checksum frame that does not match, or with one byte after it: neither check
            // is skipped there.
            Bytes wrong = padded;
            wrong[wrong.size() - 1] ^= 0x80;
            Bytes longer = padded;
            longer.push_back(0);
            write_bytes(p, longer);
            for (auto refused : {read_compressed(wrong), read_compressed(longer), read_file(p)}) {
                ASSERT_FALSE(refused.ok());
                EXPECT_EQ(refused.error().kind(), ErrorKind::DecompressionFailed);
            }
        }
    }
}

// The checksum frame ends the file: anything after it is refused, unread, by every entry point, in files whose records
// say the frame follows and in those written before they said so. A record with flags this reader does not know is
// refused for those first, since a newer writer's flag may be what put bytes there.
TEST_F(JvolFiles, NothingFollowsTheChecksumFrame) {
    Bytes empty_frame(ZSTD_compressBound(0));
    empty_frame.resize(ZSTD_compress(empty_frame.data(), empty_frame.size(), nullptr, 0, 3));
    JvolFile unknown_flags = sample_record();
    unknown_flags.flags = kChecksumFrameFollows | 0x10u;
    for (const JvolFile& f : {sample_record(), flagged(sample_record()), unknown_flags}) {
        SCOPED_TRACE(!f.flags ? "record without flags" : *f.flags == kChecksumFrameFollows ? "flagged" : "unknown flags");
        const Bytes record = *f.serialize();
        const Bytes file = *compress_record(record, 6);
        const std::vector<Bytes> frames = split_frames(file);
        ASSERT_EQ(frames.size(), 2u);
        struct Case {
            const char* name;
            Bytes after;
        };
        const Case cases[] = {
            {"the checksum frame again", frames[1]},
            {"the data frame again", frames[0]},
            {"the whole file again", file},
            {"an empty zstd frame", empty_frame},
            {"another tool's skippable frame", skippable_frame(0x184D2A50, {1, 2, 3, 4})},
            {"an empty skippable frame", skippable_frame(0x184D2A5F, {})},
            {"one zero byte", Bytes(1, 0)},
            {"zero bytes up to 4 KiB", Bytes(4096 - file.size(), 0)},
            {"bytes that are no frame", {1, 2, 3, 4, 5, 6, 7, 8}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Bytes longer = concatenated({file, c.after});
            const std::string p = path("longer.jvol");
            write_bytes(p, longer);
            auto from_file = read_file(p);
            auto from_memory = read_compressed(longer);
            for (auto* r : {&from_file, &from_memory}) {
                ASSERT_FALSE(r->ok());
                if (f.flags && *f.flags != kChecksumFrameFollows) {
                    EXPECT_EQ(r->error().kind(), ErrorKind::InvalidFileFormat);
                    EXPECT_NE(r->error().display().find("the file was written by a newer quarn"), std::string::npos);
                } else {
                    EXPECT_EQ(r->error().display(),
                              "decompression failed: jvol file is corrupt: bytes follow the record's checksum frame");
                }
            }
            auto frames_only = decompress_frames(longer);
            ASSERT_FALSE(frames_only.ok());
            EXPECT_EQ(frames_only.error().kind(), ErrorKind::DecompressionFailed);
        }
    }
}

// Compressible bytes that are not trivial: a noisy ramp.
Bytes noisy_ramp(std::size_t size) {
    Bytes out(size);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>((state >> 28) + i / 4096);
    }
    return out;
}

// The content sizes of the data frames of `file`, or an empty list if a frame is not whole, carries no
// content checksum, or the file does not end with the checksum frame of `record`.
std::vector<std::uint64_t> frame_contents(const Bytes& file, const Bytes& record) {
    std::vector<Bytes> frames = split_frames(file);
    if (frames.empty() || frames.back() != checksum_frame(record)) return {};
    frames.pop_back();
    std::vector<std::uint64_t> sizes;
    for (const Bytes& f : frames) {
        if (!(f[4] & 0x04)) return {};  // frame header descriptor: Content_Checksum_flag
        sizes.push_back(ZSTD_getFrameContentSize(f.data(), f.size()));
    }
    return sizes;
}

// The record is cut into fixed pieces, one frame each stating its size, and the checksum frame follows them; a
// tail no longer than the flags word goes with the piece before it. The bytes are the same on one pool thread and on
// eight, and zstd's own decoder gives the record back.
TEST(JvolCompression, OneFramePerFixedPiece) {
    constexpr std::uint64_t P = kFramePieceSize;
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> frames;
    };
    const Case cases[] = {
        {0, {0}},
        {8, {8}},
        {P - 1, {P - 1}},
        {P, {P}},
        {P + 1, {P + 1}},
        {P + 8, {P + 8}},
        {P + 9, {P, 9}},
        {2 * P + 8, {P, P + 8}},
        {2 * P + 9, {P, P, 9}},
        {2 * P + 12345, {P, P, 12345}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes record = noisy_ramp(c.size);
        const auto on_one = with_thread_limit(1, [&] { return compress_record(record, 3); });
        const auto on_eight = with_thread_limit(8, [&] { return compress_record(record, 3); });
        ASSERT_TRUE(on_one.ok() && on_eight.ok());
        EXPECT_EQ(*on_one, *on_eight);
        EXPECT_EQ(frame_contents(*on_eight, record), c.frames);
        EXPECT_EQ(zstd_one_shot(*on_eight), record);
    }
}

// A record of several frames: the reader and the zstd command-line tool give it back; a file cut at or inside a
// frame, with a frame whose content does not match its checksum, or with frames reordered, repeated or lost,
// fails cleanly.
TEST_F(JvolFiles, RecordOfSeveralFrames) {
    JvolFile f = sample_record();
    f.channels[0].blocks.push_back({5, 123456, noisy_ramp(2 * kFramePieceSize + 5000)});
    const Bytes record = *f.serialize();
    const std::string p = path("frames.jvol");
    ASSERT_TRUE(write_file(p, record, 0).ok());
    const Bytes file = read_bytes(p);
    ASSERT_EQ(frame_contents(file, record).size(), 3u);
    auto back = read_file(p);
    ASSERT_TRUE(back.ok()) << back.error().display();
    expect_equal_records(f, *back);

    // zstd passes over the checksum frame: the tool gives back exactly the record.
    if (std::system("zstd --version > /dev/null 2>&1") == 0) {
        const std::string out = path("frames.record");
        ASSERT_EQ(std::system(("zstd -q -d -c '" + p + "' > '" + out + "'").c_str()), 0);
        EXPECT_EQ(read_bytes(out), record);
    }

    const std::vector<Bytes> frames = split_frames(file);
    ASSERT_EQ(frames.size(), 4u);
    const Bytes &f0 = frames[0], &f1 = frames[1], &f2 = frames[2], &sum = frames[3];
    const std::size_t first = f0.size(), second = first + f1.size(), data = second + f2.size();
    auto flipped = [&](std::size_t at) {
        Bytes b = file;
        b[at] ^= 0x01;
        return b;
    };
    const auto record_crc = static_cast<std::uint32_t>(::crc32(0, record.data(), record.size()));
    struct Case {
        const char* name;
        Bytes file;
        ErrorKind kind;
        std::string message;
    };
    const std::string mismatch =
        "decompression failed: jvol file is corrupt: the decompressed record does not match the zstd frame's "
        "content checksum";
    const std::string crc_mismatch =
        "decompression failed: jvol file is corrupt: the decompressed record does not match the CRC-32 its checksum "
        "frame records";
    const auto length_mismatch = [&](std::uint64_t length, std::uint64_t recorded) {
        return "decompression failed: jvol file is corrupt: the decompressed record is " + std::to_string(length) +
               " bytes long, its checksum frame records " + std::to_string(recorded);
    };
    const std::uint64_t n = record.size(), P = kFramePieceSize;
    const Case cases[] = {
        {"cut after the first frame", Bytes(file.begin(), file.begin() + first), ErrorKind::InvalidFileFormat, kEof},
        {"cut after the second frame", Bytes(file.begin(), file.begin() + second), ErrorKind::InvalidFileFormat, kEof},
        {"cut inside the second frame", Bytes(file.begin(), file.begin() + second - 3), ErrorKind::Io,
         "I/O error: incomplete frame"},
        {"first frame's checksum", flipped(first - 1), ErrorKind::DecompressionFailed, mismatch},
        {"last frame's checksum", flipped(data - 1), ErrorKind::DecompressionFailed, mismatch},
        {"first two frames swapped", concatenated({f1, f0, f2, sum}), ErrorKind::DecompressionFailed, crc_mismatch},
        {"first frame over the second", concatenated({f0, f0, f2, sum}), ErrorKind::DecompressionFailed,
         crc_mismatch},
        {"second frame lost", concatenated({f0, f2, sum}), ErrorKind::DecompressionFailed, length_mismatch(n - P, n)},
        {"second frame twice", concatenated({f0, f1, f1, f2, sum}), ErrorKind::DecompressionFailed,
         length_mismatch(n + P, n)},
        {"checksum frame of another length", concatenated({f0, f1, f2, checksum_frame(n + 1, record_crc)}),
         ErrorKind::DecompressionFailed, length_mismatch(n, n + 1)},
        {"checksum frame of another CRC", concatenated({f0, f1, f2, checksum_frame(n, record_crc ^ 1)}),
         ErrorKind::DecompressionFailed, crc_mismatch},
        // The checksum frame ends the file; what follows it is never read.
        {"a frame after the checksum frame", concatenated({f0, f1, f2, sum, f2}), ErrorKind::DecompressionFailed,
         "decompression failed: jvol file is corrupt: bytes follow the record's checksum frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_compressed(c.file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.message);
    }
    // Without the checksum frame, as files were written before it, the frames still load.
    auto without = read_compressed(concatenated({f0, f1, f2}));
    ASSERT_TRUE(without.ok()) << without.error().display();
    expect_equal_records(f, *without);
}

TEST(JvolDecompression, EveryTruncatedFrameFails) {
    for (const JvolFile& f : {sample_record(), flagged(sample_record())}) {
        SCOPED_TRACE(f.flags ? "flagged record" : "record without flags");
        const Bytes file = *compress_record(*f.serialize(), 12);
        const std::size_t frame = split_frames(file).at(0).size();
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            auto r = read_compressed(std::span<const std::uint8_t>(file.data(), cut));
            if (cut == frame && !f.flags) {
                EXPECT_TRUE(r.ok()) << "the frame without its checksum frame, as written before it existed";
                continue;
            }
            ASSERT_FALSE(r.ok()) << "cut at " << cut;
            EXPECT_EQ(r.error().kind(), cut == frame ? ErrorKind::DecompressionFailed : ErrorKind::Io)
                << "cut at " << cut;
        }
    }
}

// Whole frames lost at the end never leave a record that reads as one written before the flags word (which loads
// unchecked): the last frame always holds bytes of the record up to `scl_inter`, so the parser misses them. Records of
// one piece plus up to twice the word's length; plus 8 is the one whose last piece was the word alone.
TEST(JvolDecompression, LosingTheLastFramesNeverLeavesAnOlderRecord) {
    for (std::uint64_t tail = 0; tail <= 2 * kRecordFlagsSize; ++tail) {
        SCOPED_TRACE(tail);
        JvolFile f = flagged(sample_record());
        f.channels[0].blocks.push_back({5, 1, {}});
        f.channels[0].blocks.back().data = noisy_ramp(kFramePieceSize + tail - f.serialized_size());
        const Bytes record = *f.serialize();
        ASSERT_EQ(record.size(), kFramePieceSize + tail);
        const Bytes file = *compress_record(record, 1);
        const std::vector<Bytes> frames = split_frames(file);
        ASSERT_EQ(frames.back(), checksum_frame(record));
        Bytes kept;
        for (std::size_t n = 0; n + 1 < frames.size(); ++n) {
            auto r = read_compressed(kept);
            EXPECT_FALSE(r.ok()) << "the first " << n << " frames loaded";
            kept.insert(kept.end(), frames[n].begin(), frames[n].end());
        }
        auto r = read_compressed(kept);
        ASSERT_FALSE(r.ok()) << "the data frames without the checksum frame loaded";
        EXPECT_EQ(r.error().display(),
                  "decompression failed: jvol file is corrupt: its record says a checksum frame follows its data "
                  "frames, and none does");
        auto whole = read_compressed(file);
        ASSERT_TRUE(whole.ok()) << whole.error().display();
        expect_equal_records(f, *whole);
    }
}

// A record whose flags say its checksum frame follows: frames put out of order are refused whatever became of that
// frame, and so is every single bit flipped in it (36 of them left a frame other readers pass over).
TEST(JvolDecompression, FlaggedRecordDemandsItsChecksumFrame) {
    JvolFile f = flagged(sample_record());
    f.channels[0].blocks.push_back({5, 123456, noisy_ramp(3 * kFramePieceSize + 5000)});
    const Bytes record = *f.serialize();
    const Bytes file = *compress_record(record, 3);
    const std::vector<Bytes> frames = split_frames(file);
    ASSERT_EQ(frames.size(), 5u);
    const Bytes &f0 = frames[0], &f1 = frames[1], &f2 = frames[2], &f3 = frames[3], &sum = frames[4];
    auto written = read_compressed(file);
    ASSERT_TRUE(written.ok()) << written.error().display();
    expect_equal_records(f, *written);

    const std::string none_follows =
        "decompression failed: jvol file is corrupt: its record says a checksum frame follows its data frames, and "
        "none does";
    Bytes other_tag = sum;
    other_tag[8] ^= 0x20;  // "jVOL"
    Bytes other_magic = sum;
    other_magic[0] ^= 0x01;  // 0x184D2A5B: another skippable frame
    struct Case {
        const char* name;
        Bytes file;
        std::string message;  // empty: refused, whatever the parser met first
    };
    const Case cases[] = {
        {"checksum frame lost", concatenated({f0, f1, f2, f3}), none_follows},
        {"frames 1 and 2 swapped, checksum frame lost", concatenated({f0, f2, f1, f3}), none_follows},
        {"... its tag changed", concatenated({f0, f2, f1, f3, other_tag}), none_follows},
        {"... its magic changed", concatenated({f0, f2, f1, f3, other_magic}), none_follows},
        {"... another tool's skippable frame in its place",
         concatenated({f0, f2, f1, f3, skippable_frame(0x184D2A50, Bytes(16, 0))}), none_follows},
        {"frame 1 copied over frame 2, checksum frame lost", concatenated({f0, f1, f1, f3}), none_follows},
        // The record's end, and its flags word with it, moved into the middle.
        {"last frame moved, checksum frame lost", concatenated({f0, f1, f3, f2}), ""},
        {"first frame moved, checksum frame lost", concatenated({f1, f0, f2, f3}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_compressed(c.file);
        ASSERT_FALSE(r.ok());
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().display(), c.message);
        }
    }
    const Bytes swapped = concatenated({f0, f2, f1, f3});
    for (std::size_t bit = 0; bit < 8 * sum.size(); ++bit) {
        Bytes damaged = sum;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(read_compressed(concatenated({swapped, damaged})).ok()) << "bit " << bit;
    }
}

TEST_F(JvolFiles, MissingFileIsAnOsError) {
    auto r = read_file(path("does-not-exist.jvol"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().io().os_errno, ENOENT);
}

TEST_F(JvolFiles, WriteFailsOnUnwritablePath) {
    const Bytes record = *JvolFile{}.serialize();
    auto st = write_file(path("no-such-dir/x.jvol"), record, 0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_EQ(st.error().io().os_errno, ENOENT);
}

TEST(JvolDecompression, CapRefusesOutputReachingIt) {
    const Bytes record = *sample_record().serialize();
    const Bytes frame = *compress_record(record, 6);
    // The real cap is 2^33 bytes; the same rule at the record's own size: one byte more is accepted,
    // exactly the size is refused.
    EXPECT_TRUE(read_compressed(frame, record.size() + 1).ok());
    auto refused = read_compressed(frame, record.size());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "invalid file format: jvol file decompresses to at least the " + std::to_string(record.size()) +
                  "-byte cap; refusing to load a possible decompression bomb");
    // A highly compressible frame stops at the cap instead of growing further.
    const Bytes zeros(4u << 20, 0);
    const Bytes bomb = *compress_record(zeros, 3);
    auto stopped = decompress_frames(bomb, 1u << 20);
    ASSERT_FALSE(stopped.ok());
    EXPECT_NE(stopped.error().display().find("1048576-byte cap"), std::string::npos);
    EXPECT_EQ(kDecompressedCap, 8589934592u);
}

TEST(JvolRecord, CompressionLevelsFollowQuality) {
    EXPECT_EQ(zstd_level_for_quality(0), 12);
    EXPECT_EQ(zstd_level_for_quality(1), 6);
    EXPECT_EQ(zstd_level_for_quality(255), 6);
}

}  // namespace
}  // namespace quarn::jvol
