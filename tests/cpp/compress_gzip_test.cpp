// compress_gzip_test.cpp - gzip member parsing, one-shot and streaming decoding, the buffer pool and the gzip writers.
#include <gtest/gtest.h>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "io_test_support.hpp"
#include "compress/crc32.hpp"
#include "compress/gzip_member.hpp"
#include "compress/gzip_stream.hpp"
#include "compress/gzip_writer.hpp"
#include "compress/mgzip_container.hpp"
#include "compress/one_shot.hpp"
#include "compress/raw_deflate.hpp"

namespace quarn::compress {
namespace {

using testing_io::Bytes;
using testing_io::concat;
using testing_io::patterned_bytes;
using testing_io::reference_deflate;
using testing_io::reference_gunzip;
using testing_io::reference_gzip;

std::span<const std::uint8_t> span_of(const Bytes& b) { return {b.data(), b.size()}; }

Bytes bytes_of(const ByteBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// Runs the streaming decoder without an output limit.
Result<std::shared_ptr<ByteBuffer>> inflate_all(const Bytes& gz) {
    return inflate_gzip_members(span_of(gz), gzip_output_estimate(span_of(gz)), nullptr);
}

std::string stream_error_text(const Bytes& gz) {
    auto r = inflate_all(gz);
    if (r.ok()) return "(decoded)";
    EXPECT_EQ(r.error().kind(), ErrorKind::DecompressionFailed);
    return r.error().detail();
}

TEST(GzipEstimate, TrailerCapsAndFloors) {
    struct Case {
        const char* name;
        Bytes input;
        std::uint64_t expected;
    };
    const Case cases[] = {
        // ISIZE 1000 < 16 x 1024: the trailer wins.
        {"trailer", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xe8, 0x03, 0, 0}, 1000},
        // ISIZE 2^32-1 > 8 x 1024: the ratio bound wins.
        {"ratio bound", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 8 * 1024},
        // Fewer than 4 bytes: n x 4 = 12, floored to a NIfTI-1 header.
        {"3 bytes", {0x1f, 0x8b, 0x08}, 348},
        {"empty", {}, 348},
        // ISIZE 10: floored to 348.
        {"tiny trailer", {0, 0, 0, 0, 10, 0, 0, 0}, 348},
    };
    for (const auto& c : cases) EXPECT_EQ(gzip_output_estimate(span_of(c.input)), c.expected) << c.name;

    // The 1 GiB cap: 2 MiB of input claiming 4 GiB - 1 bytes.
    Bytes big(2u << 20, 0);
    std::memset(big.data() + big.size() - 4, 0xff, 4);
    EXPECT_EQ(gzip_output_estimate(span_of(big)), std::uint64_t{1} << 30);
}

TEST(GzipMemberHeader, ParsesOptionalFieldsAndRejectsBadOnes) {
    // Fixed part: magic, deflate, then FLG, MTIME 0x01020304, XFL 2, OS 3.
    const auto fixed = [](std::uint8_t flags) { return Bytes{0x1f, 0x8b, 8, flags, 4, 3, 2, 1, 2, 3}; };
    Bytes all = fixed(0x04 | 0x08 | 0x10 | 0x02);
    all.insert(all.end(), {3, 0, 'a', 'b', 'c'});       // FEXTRA: XLEN 3 + 3 bytes
    all.insert(all.end(), {'n', '.', 'n', 'i', 'i', 0});  // FNAME
    all.insert(all.end(), {'h', 'i', 0});                 // FCOMMENT
    const std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, all.data(), all.size()));
    all.push_back(static_cast<std::uint8_t>(crc));       // FHCRC: low 16 bits of the header's CRC-32
    all.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes bad_hcrc = all;
    bad_hcrc.back() ^= 1;
    Bytes cut = fixed(0);
    cut.pop_back();

    struct Case {
        const char* name;
        Bytes input;
        GzipHeaderStatus status;
        std::size_t size;
    };
    const Case cases[] = {
        {"plain", fixed(0), GzipHeaderStatus::Ok, 10},
        {"all optional fields", all, GzipHeaderStatus::Ok, all.size()},
        {"header crc mismatch", bad_hcrc, GzipHeaderStatus::Invalid, 0},
        {"bad magic", {0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 0}, GzipHeaderStatus::Invalid, 0},
        {"not deflate", {0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 0}, GzipHeaderStatus::Invalid, 0},
        {"reserved flag", fixed(0x20), GzipHeaderStatus::Invalid, 0},
        {"nifti magic", {0x5c, 0x01, 0, 0}, GzipHeaderStatus::Invalid, 0},
        {"9 bytes", cut, GzipHeaderStatus::Truncated, 0},
        {"name without end", concat({fixed(0x08), {'a', 'b'}}), GzipHeaderStatus::Truncated, 0},
        {"extra cut short", concat({fixed(0x04), {9, 0, 1}}), GzipHeaderStatus::Truncated, 0},
        {"empty", {}, GzipHeaderStatus::Truncated, 0},
    };
    for (const auto& c : cases) {
        GzipMemberHeader h;
        EXPECT_EQ(parse_gzip_member_header(span_of(c.input), &h), c.status) << c.name;
        if (c.status == GzipHeaderStatus::Ok) {
            EXPECT_EQ(h.size, c.size) << c.name;
            EXPECT_EQ(h.mtime, 0x01020304u) << c.name;
            EXPECT_EQ(h.extra_flags, 2) << c.name;
            EXPECT_EQ(h.os, 3) << c.name;
        }
    }
}

TEST(GzipStream, DecodesEveryMember) {
    const Bytes a = patterned_bytes(300000, 1), b = patterned_bytes(5, 2), c = patterned_bytes(70000, 3);
    const Bytes empty;
    const Bytes gz = concat({reference_gzip(a), reference_gzip(empty), reference_gzip(b, 1), reference_gzip(c, 9)});
    auto out = inflate_all(gz);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(bytes_of(**out), concat({a, b, c}));
}

TEST(GzipStream, MemberEndsAnywhereNearTheEndOfInput) {
    // The inflater reads up to 8 bytes ahead; whatever follows a member's deflate data (its trailer, a short
    // member, the end of the input) must still be found exactly. Stored (level 0) and coded members.
    const Bytes head = patterned_bytes(40000, 7);
    for (int level : {0, 6}) {
        for (std::size_t tail = 0; tail <= 24; ++tail) {
            const Bytes last = patterned_bytes(tail, static_cast<std::uint32_t>(tail) + 1);
            auto out = inflate_all(concat({reference_gzip(head, level), reference_gzip(last, level)}));
            ASSERT_TRUE(out.ok()) << level << "/" << tail << ": " << out.error().display();
            EXPECT_EQ(bytes_of(**out), concat({head, last})) << level << "/" << tail;
        }
    }
}

TEST(GzipStream, FaultsGiveTheirTexts) {
    const Bytes data = patterned_bytes(100000);
    const Bytes gz = reference_gzip(data);
    Bytes bad_crc = gz;
    bad_crc[bad_crc.size() - 8] ^= 0x55;
    Bytes bad_size = gz;
    bad_size[bad_size.size() - 4] ^= 0x01;
    Bytes bad_deflate = gz;
    bad_deflate[10] = 0xff;  // first block header: BTYPE 11 is reserved
    const Bytes not_gzip = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', 0, 0, 0, 0};

    struct Case {
        const char* name;
        Bytes input;
        const char* text;
    };
    const Case cases[] = {
        {"crc", bad_crc, "gzip stream decode failed: corrupt gzip stream does not have a matching checksum"},
        {"isize", bad_size, "gzip stream decode failed: corrupt gzip stream does not have a matching size"},
        {"deflate", bad_deflate, "gzip stream decode failed: corrupt deflate stream"},
        {"not gzip", not_gzip, "gzip stream decode failed: invalid gzip header"},
        {"garbage after a member", concat({gz, {1, 2, 3}}),
         "gzip stream decode failed: trailing bytes after a gzip member are neither zero padding nor a gzip member"},
        {"garbage after zero padding", concat({gz, {0, 0, 7}}),
         "gzip stream decode failed: trailing bytes after a gzip member are neither zero padding nor a gzip member"},
        {"cut in the data", Bytes(gz.begin(), gz.begin() + gz.size() / 2),
         "gzip stream decode failed: unexpected end of file inside a deflate stream"},
        {"cut in the trailer", Bytes(gz.begin(), gz.end() - 3),
         "gzip stream decode failed: unexpected end of file inside a gzip trailer"},
        {"cut in the header", Bytes(gz.begin(), gz.begin() + 5),
         "gzip stream decode failed: unexpected end of file inside a gzip header"},
        {"empty", {}, "gzip stream decode failed: unexpected end of file inside a gzip header"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_error_text(c.input), c.text) << c.name;
}

TEST(GzipStream, OutputLimitStoresOnlyWhatTheProbeKeeps) {
    // 24 MiB of zeros behind a 16-byte prefix, in two members: the limit keeps the prefix only, yet every
    // byte is still inflated and checked.
    Bytes prefix(16, 7);
    const Bytes gz = concat({reference_gzip(concat({prefix, Bytes(8u << 20, 0)}), 1),
                             reference_gzip(Bytes(16u << 20, 0), 1)});
    std::size_t probed_with = 0;
    OutputLimitProbe probe;
    probe.probe_size = 540;
    probe.keep_bytes = [&](std::span<const std::uint8_t> p) {
        probed_with = p.size();
        return std::uint64_t{16};
    };
    auto out = inflate_gzip_members(span_of(gz), 348, &probe);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(probed_with, 540u);
    EXPECT_EQ(bytes_of(**out), prefix);
    EXPECT_LT((*out)->capacity(), std::size_t{1} << 20);

    // A corrupt checksum past the kept bytes is still found.
    Bytes bad = gz;
    bad[bad.size() - 8] ^= 1;
    auto r = inflate_gzip_members(span_of(bad), 348, &probe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "gzip stream decode failed: corrupt gzip stream does not have a matching checksum");

    // A limit inside the data: the buffer grows up to it and no further.
    const Bytes long_data = patterned_bytes(2u << 20, 4);
    OutputLimitProbe keep_600k;
    keep_600k.probe_size = 540;
    keep_600k.keep_bytes = [](std::span<const std::uint8_t>) { return std::uint64_t{600000}; };
    auto limited = inflate_gzip_members(span_of(reference_gzip(long_data)), 348, &keep_600k);
    ASSERT_TRUE(limited.ok()) << limited.error().display();
    EXPECT_EQ(bytes_of(**limited), Bytes(long_data.begin(), long_data.begin() + 600000));
    EXPECT_LE((*limited)->capacity(), 600000u);

    // Output shorter than the probe: the probe sees all of it.
    const Bytes small = patterned_bytes(100);
    auto s = inflate_gzip_members(span_of(reference_gzip(small)), 348, &probe);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(probed_with, 100u);
    EXPECT_EQ(bytes_of(**s), Bytes(small.begin(), small.begin() + 16));
}

TEST(GzipOneShot, FitsFailsOrRunsOutOfRoom) {
    const Bytes data = patterned_bytes(50000);
    const Bytes gz = reference_gzip(data);

    auto exact = ByteBuffer::allocate(data.size());
    ASSERT_TRUE(exact.ok());
    auto st = gzip_decompress_first_member(span_of(gz), **exact);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, OneShotStatus::Ok);
    EXPECT_EQ(bytes_of(**exact), data);

    auto small = ByteBuffer::allocate(data.size() - 1);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(*gzip_decompress_first_member(span_of(gz), **small), OneShotStatus::InsufficientSpace);

    Bytes bad_crc = gz;
    bad_crc[bad_crc.size() - 6] ^= 1;
    auto big = ByteBuffer::allocate(data.size() * 2);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(*gzip_decompress_first_member(span_of(bad_crc), **big), OneShotStatus::BadData);

    // Only the first member is decoded.
    const Bytes two = concat({gz, reference_gzip(patterned_bytes(10, 9))});
    auto room = ByteBuffer::allocate(data.size() + 100);
    ASSERT_TRUE(room.ok());
    EXPECT_EQ(*gzip_decompress_first_member(span_of(two), **room), OneShotStatus::Ok);
    EXPECT_EQ((*room)->size(), data.size());
}

TEST(GzipBufferPool, KeepsAtMostFourPerThreadAndReusesRoom) {
    // A fresh thread starts with an empty pool.
    std::thread([] {
        std::vector<std::shared_ptr<ByteBuffer>> held;
        for (int i = 0; i < 6; ++i) held.push_back(*take_pooled_buffer(1000));
        EXPECT_EQ(pooled_buffer_count(), 0u);
        const std::uint8_t* last = held.back()->data();
        for (auto& b : held) return_pooled_buffer(std::move(b));
        EXPECT_EQ(pooled_buffer_count(), kDecompressBufferPoolDepth);

        // The most recently returned buffer of the first four is reused when it has room.
        auto again = *take_pooled_buffer(600);
        EXPECT_EQ(again->size(), 600u);
        EXPECT_EQ(pooled_buffer_count(), 3u);
        EXPECT_NE(again->data(), last);  // the fifth and sixth were freed, not pooled

        // Too small: freed, a new one allocated.
        auto bigger = *take_pooled_buffer(5000);
        EXPECT_EQ(bigger->size(), 5000u);
        EXPECT_EQ(pooled_buffer_count(), 2u);

        // A buffer someone else still holds is not pooled.
        auto shared = bigger;
        return_pooled_buffer(std::move(bigger));
        EXPECT_EQ(pooled_buffer_count(), 2u);
    }).join();
}

// ---- Raw deflate layer ----

// Inflates raw deflate data with zlib, primed with `dict`; false on any error. With `sync`, the data end in
// a sync flush (no final block) and must be consumed whole.
bool zlib_raw_inflate(const Bytes& deflated, const Bytes& dict, bool sync, Bytes* out) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    if (!dict.empty() && inflateSetDictionary(&s, dict.data(), static_cast<uInt>(dict.size())) != Z_OK) return false;
    out->assign(1 << 20, 0);
    s.next_in = const_cast<Bytef*>(deflated.data());
    s.avail_in = static_cast<uInt>(deflated.size());
    s.next_out = out->data();
    s.avail_out = static_cast<uInt>(out->size());
    const int rc = inflate(&s, Z_SYNC_FLUSH);
    out->resize(s.total_out);
    inflateEnd(&s);
    return sync ? (rc == Z_OK && s.avail_in == 0) : rc == Z_STREAM_END;
}

TEST(RawDeflate, StreamsInflateBackWithZlibForEveryLevelDictionaryAndFlush) {
    const Bytes dict = patterned_bytes(40000, 21);  // longer than the window: only its last 32 KiB count
    const Bytes window(dict.end() - static_cast<std::ptrdiff_t>(kDeflateWindowBytes), dict.end());
    const Bytes repeat_of_dict(dict.end() - 5000, dict.end());  // cheap only with the dictionary in place
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case inputs[] = {{"empty", {}}, {"one byte", {42}}, {"patterned", patterned_bytes(70000, 3)},
                           {"repeats the dictionary", repeat_of_dict}};
    for (int level = 0; level <= 3; ++level) {
        for (const auto& c : inputs) {
            for (bool with_dict : {false, true}) {
                for (FlushMode mode : {FlushMode::Sync, FlushMode::Finish}) {
                    if (mode == FlushMode::Sync && c.input.empty()) continue;  // the writers never sync-flush nothing
                    const std::string what = std::string(c.name) + " level " + std::to_string(level) +
                                             (with_dict ? " dict" : "") + (mode == FlushMode::Sync ? " sync" : " finish");
                    RawDeflater d;
                    ASSERT_TRUE(d.init(level)) << what;
                    ASSERT_TRUE(d.reset());
                    if (with_dict) {
                        ASSERT_TRUE(d.set_dictionary(dict.data(), dict.size())) << what;
                    }
                    // 16 bytes of room to start with: the caller-grows path runs on every case.
                    Bytes out(16);
                    std::size_t written = 0, offset = 0;
                    for (bool done = false; !done;) {
                        std::size_t consumed = 0;
                        ASSERT_TRUE(d.compress(c.input.data() + offset, c.input.size() - offset, &consumed, out.data(),
                                               out.size(), &written, mode, &done))
                            << what;
                        offset += consumed;
                        if (!done) out.resize(out.size() * 2);
                    }
                    out.resize(written);
                    Bytes back;
                    ASSERT_TRUE(zlib_raw_inflate(out, with_dict ? window : Bytes{}, mode == FlushMode::Sync, &back))
                        << what;
                    EXPECT_EQ(back, c.input) << what;
                    if (mode == FlushMode::Sync) {
                        // A sync flush ends byte-aligned in an empty stored block: LEN 0000, NLEN ffff.
                        ASSERT_GE(out.size(), 4u) << what;
                        EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0, 0, 0xff, 0xff})) << what;
                    }
                    if (level > 0 && with_dict && c.input.size() == repeat_of_dict.size()) {
                        EXPECT_LT(out.size(), 200u) << what;
                    }
                }
            }
        }
    }
    RawDeflater bad;
    EXPECT_FALSE(bad.init(4));
    EXPECT_FALSE(bad.init(-1));
}

// All of `in` deflated in one call with ample room into a buffer full of `fill` bytes.
Bytes deflate_whole(RawDeflater& d, const std::uint8_t* in, std::size_t size, FlushMode mode, std::uint8_t fill) {
    Bytes out(size + size / 8 + 1024, fill);
    std::size_t consumed = 0, written = 0;
    bool done = false;
    EXPECT_TRUE(d.compress(in, size, &consumed, out.data(), out.size(), &written, mode, &done));
    EXPECT_TRUE(done);
    EXPECT_EQ(consumed, size);
    out.resize(written);
    return out;
}

TEST(RawDeflate, AReusedStreamGivesTheBytesOfAFreshOne) {
    // The writers reuse a token's stream chunk after chunk, on whichever thread takes it, and never clear
    // their buffers: after reset, neither what the stream did before nor the bytes around its input and
    // output may change a byte it writes.
    Bytes nii = patterned_bytes(1000, 4);  // a small .nii stream: a header of mostly zeros, then voxels
    std::fill(nii.begin() + 4, nii.begin() + 40, 0);
    std::fill(nii.begin() + 348, nii.begin() + 400, 0);
    const Bytes dict = patterned_bytes(kDeflateWindowBytes, 31);
    struct Case {
        const char* name;
        Bytes input;
        bool with_dict;
        FlushMode mode;
    };
    const Case cases[] = {
        {"small .nii stream", nii, false, FlushMode::Finish},
        {"ten bytes", Bytes(nii.begin(), nii.begin() + 10), false, FlushMode::Finish},
        {"chunk after a window", patterned_bytes(200000, 6), true, FlushMode::Sync},
        {"last chunk after a window", patterned_bytes(70000, 7), true, FlushMode::Finish},
    };
    const Bytes before = patterned_bytes(300000, 9);
    for (const Case& c : cases) {
        const auto start = [&](RawDeflater& d) {
            ASSERT_TRUE(d.reset());
            if (c.with_dict) {
                ASSERT_TRUE(d.set_dictionary(dict.data(), dict.size()));
            }
        };
        RawDeflater fresh;
        ASSERT_TRUE(fresh.init(kParallelGzipLevel));
        start(fresh);
        const Bytes expected = deflate_whole(fresh, c.input.data(), c.input.size(), c.mode, 0);

        RawDeflater reused;
        ASSERT_TRUE(reused.init(kParallelGzipLevel));
        // Before it: a long finished stream, a sync-flushed one after a window, and one left where its
        // output room ran out.
        ASSERT_TRUE(reused.reset());
        deflate_whole(reused, before.data(), before.size(), FlushMode::Finish, 0);
        ASSERT_TRUE(reused.reset());
        ASSERT_TRUE(reused.set_dictionary(before.data(), 50000));
        deflate_whole(reused, before.data() + 50000, 140000, FlushMode::Sync, 0);
        ASSERT_TRUE(reused.reset());
        Bytes small(100);
        std::size_t consumed = 0, written = 0;
        bool done = false;
        ASSERT_TRUE(reused.compress(before.data(), before.size(), &consumed, small.data(), small.size(), &written,
                                    FlushMode::Finish, &done));
        ASSERT_FALSE(done);
        // The input at an odd address with other bytes after it, the output over bytes of another value.
        Bytes placed(c.input.size() + 4096, 0xa5);
        std::copy(c.input.begin(), c.input.end(), placed.begin() + 3);
        start(reused);
        EXPECT_EQ(deflate_whole(reused, placed.data() + 3, c.input.size(), c.mode, 0x5a), expected) << c.name;
    }
}

// CRC-32C of a 32-bit value with no initial or final inversion: what the crc32 instruction igzip hashes with.
std::uint32_t crc32c_of(std::uint32_t value) {
    std::uint32_t c = 0;
    for (int i = 0; i < 4; ++i) {
        c ^= (value >> (8 * i)) & 0xffu;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return c;
}

// A level-2 raw stream deflated straight with igzip, its state placed at `address`, the first 16 bytes alone
// and sync-flushed, then the rest and the end; empty when the address cannot be had.
Bytes primed_igzip_at(std::uintptr_t address, const Bytes& input, Bytes& level_buffer) {
    constexpr std::size_t kMapped = std::size_t{1} << 20, kPrimed = 16;
    const std::uintptr_t page = address & ~std::uintptr_t{0xfff};
    void* map = ::mmap(reinterpret_cast<void*>(page), kMapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (map == MAP_FAILED) return {};
    if (map != reinterpret_cast<void*>(page)) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        ::munmap(map, kMapped);
        return {};
    }
    auto* s = new (reinterpret_cast<void*>(address)) isal_zstream{};
    isal_deflate_init(s);
    s->level = 2;
    s->level_buf = level_buffer.data();
    s->level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    Bytes out(input.size() + 1024);
    s->next_out = out.data();
    s->avail_out = static_cast<std::uint32_t>(out.size());
    s->next_in = const_cast<std::uint8_t*>(input.data());
    s->avail_in = kPrimed;
    s->flush = SYNC_FLUSH;
    EXPECT_EQ(isal_deflate(s), COMP_OK);
    s->avail_in = static_cast<std::uint32_t>(input.size() - kPrimed);
    s->flush = NO_FLUSH;
    s->end_of_stream = 1;
    EXPECT_EQ(isal_deflate(s), COMP_OK);
    EXPECT_EQ(s->internal_state.state, ZSTATE_END);
    out.resize(s->total_out);
    ::munmap(map, kMapped);
    return out;
}

TEST(RawDeflate, BytesDoNotDependOnWhereTheStreamLies) {
    // igzip's level-2 body (SSE4.2 and up) hashes the third position of a stream without history with the
    // address of its isal_zstream: a 1000-byte .nii stream saved twice differed at byte 71 of the file when
    // that hash met the bucket of the zeros after the header's first two bytes. The deflater primes the
    // first 16 bytes through igzip's finish code; so primed, the stream writes the same bytes wherever its
    // state lies, and the deflater writes those bytes.
    Bytes nii = patterned_bytes(1000, 4);
    std::fill(nii.begin(), nii.begin() + 400, 0);
    nii[0] = 0x5c;  // sizeof_hdr 348
    nii[1] = 0x01;
    nii[40] = 3;
    nii[344] = 'n', nii[345] = '+', nii[346] = '1';
    // The buckets of positions 0, 1 and 2 under the masks igzip uses for this length (2047) and at most (32767).
    std::vector<std::uint32_t> hashes;
    for (std::size_t p = 0; p < 3; ++p) {
        std::uint32_t word = 0;
        std::memcpy(&word, nii.data() + p, 4);
        hashes.push_back(crc32c_of(word));
    }
    const auto lands_on_them = [&](std::uintptr_t address) {
        const std::uint32_t h = crc32c_of(static_cast<std::uint32_t>(address >> 16));
        for (std::uint32_t v : hashes)
            if ((h & 2047) == (v & 2047) || (h & 32767) == (v & 32767)) return true;
        return false;
    };
    Bytes level_buffer(ISAL_DEF_LVL2_DEFAULT);
    Bytes expected;
    int placed = 0, in_their_buckets = 0;
    // 64 KiB steps away from the binary, the heap and the stacks: at 64 TiB, or at 256 GiB where a sanitizer
    // keeps the first for itself.
    for (const std::uintptr_t base : {std::uintptr_t{0x4000} << 32, std::uintptr_t{0x40} << 32}) {
        for (std::uintptr_t k = 0; k < (std::uintptr_t{1} << 16) && in_their_buckets < 12; ++k) {
            const std::uintptr_t address = base + (k << 16) + 64;
            const bool critical = lands_on_them(address);
            if (!critical && k % 4096 != 0) continue;
            const Bytes out = primed_igzip_at(address, nii, level_buffer);
            if (out.empty()) continue;
            ++placed;
            in_their_buckets += critical;
            if (expected.empty()) expected = out;
            EXPECT_EQ(out, expected) << std::hex << address;
        }
    }
    ASSERT_GE(in_their_buckets, 4);
    ASSERT_GE(placed, 8);
    RawDeflater d;
    ASSERT_TRUE(d.init(kParallelGzipLevel));
    ASSERT_TRUE(d.reset());
    EXPECT_EQ(deflate_whole(d, nii.data(), nii.size(), FlushMode::Finish, 0), expected);
}

TEST(RawDeflate, InflaterFindsTheExactEndWhateverTheOutputSteps) {
    // The inflater reads ahead; when the output comes a few bytes at a time the stream may end in a step
    // that takes no new input, and the data's true end must still be known.
    const Bytes data = patterned_bytes(20000, 8);
    for (int level : {0, 1, 6}) {
        const Bytes deflated = reference_deflate(data, level, -15);
        const Bytes input = concat({deflated, Bytes(16, 0xab)});  // a trailer-like tail
        for (std::size_t out_step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            RawInflater inflater;
            ASSERT_TRUE(inflater.init());
            Bytes out(data.size() + 100);
            std::size_t pos = 0, produced_total = 0;
            InflateStatus status = InflateStatus::Ok;
            while (status != InflateStatus::StreamEnd) {
                std::size_t consumed = 0, produced = 0;
                status = inflater.step(input.data() + pos, input.size() - pos, &consumed, out.data() + produced_total,
                                       std::min(out_step, out.size() - produced_total), &produced);
                ASSERT_NE(status, InflateStatus::DataError);
                pos += consumed;
                produced_total += produced;
            }
            out.resize(produced_total);
            EXPECT_EQ(out, data) << level << "/" << out_step;
            EXPECT_EQ(inflater.stream_length(), deflated.size()) << level << "/" << out_step;
        }
    }
}

TEST(RawDeflate, CrcOfAConcatenationMatchesTheDirectCrc) {
    const Bytes a = patterned_bytes(1000, 1);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{131072}, std::size_t{3} << 20}) {
        const Bytes b = patterned_bytes(n, static_cast<std::uint32_t>(n) + 2);
        const auto crc_a = static_cast<std::uint32_t>(libdeflate_crc32(0, a.data(), a.size()));
        const auto crc_b = static_cast<std::uint32_t>(libdeflate_crc32(0, b.data(), b.size()));
        const Bytes ab = concat({a, b});
        EXPECT_EQ(crc32_of_concatenation(crc_a, crc_b, n), libdeflate_crc32(0, ab.data(), ab.size())) << n;
    }
}

// ---- Writers ----

TEST(GzipStoredWriter, LevelZeroMemberDecodesToTheInput) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{352}, std::size_t{70000},
                          kParallelGzipThreshold - 1}) {
        const Bytes data = patterned_bytes(n);
        auto gz = gzip_compress_stored(span_of(data));
        ASSERT_TRUE(gz.ok());
        const Bytes out = bytes_of(**gz);
        ASSERT_GE(out.size(), 18u);
        // Magic, deflate, no flags, MTIME 0, XFL 4 (fastest), OS 255.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 0xff})) << n;
        Bytes decoded;
        ASSERT_TRUE(reference_gunzip(out, &decoded)) << n;
        EXPECT_EQ(decoded, data) << n;
    }
}

Bytes compress_parallel(const Bytes& data, unsigned workers) {
    Bytes out;
    const Status st = gzip_compress_parallel(span_of(data), workers, [&](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return Status{};
    });
    EXPECT_TRUE(st.ok()) << st.error().display();
    return out;
}

TEST(GzipParallelWriter, SameBytesForAnyWorkerCountAndDecodesToTheInput) {
    // Sizes around the chunk grid: a multiple of 128 KiB (empty last chunk), one byte either side, odd.
    const std::size_t sizes[] = {kParallelGzipThreshold, kParallelGzipThreshold + 1, 9 * kGzipChunkSize - 1,
                                 kParallelGzipThreshold + 54321, 3 * kGzipChunkSize, 100};
    for (std::size_t n : sizes) {
        const Bytes data = patterned_bytes(n, static_cast<std::uint32_t>(n));
        const Bytes one = compress_parallel(data, 1);
        for (unsigned workers : {2u, 3u, 8u}) EXPECT_EQ(compress_parallel(data, workers), one) << n << " " << workers;
        ASSERT_GE(one.size(), 18u);
        EXPECT_EQ(Bytes(one.begin(), one.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff})) << n;
        Bytes decoded;
        ASSERT_TRUE(reference_gunzip(one, &decoded)) << n;
        EXPECT_EQ(decoded, data) << n;
        // It is one member: libdeflate's single-member decoder takes it whole.
        auto buffer = ByteBuffer::allocate(n);
        ASSERT_TRUE(buffer.ok());
        EXPECT_EQ(*gzip_decompress_first_member(span_of(one), **buffer), OneShotStatus::Ok) << n;
    }
}

// The layout the writer promises, built straight with igzip's own API: level 2, 128 KiB chunks each on a fresh
// raw stream primed with the previous 32 KiB, sync flushes, finish on the last, whole-input CRC and ISIZE; the
// first chunk, which has no history, deflates its first 16 bytes alone, sync-flushed.
Bytes reference_chunked_gzip(const Bytes& data) {
    constexpr std::size_t kChunk = 131072, kWindow = 32768, kPrimed = 16;
    Bytes out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    Bytes level_buffer(ISAL_DEF_LVL2_DEFAULT);
    auto stream = std::make_unique<isal_zstream>();
    for (std::size_t begin = 0;; begin += kChunk) {
        const std::size_t size = std::min(kChunk, data.size() - begin);
        const bool last = begin + kChunk > data.size();
        isal_zstream& s = *stream;
        isal_deflate_init(&s);
        s.level = 2;
        s.level_buf = level_buffer.data();
        s.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
        if (begin > 0) {
            EXPECT_EQ(isal_deflate_set_dict(&s, const_cast<std::uint8_t*>(data.data() + begin - kWindow), kWindow),
                      COMP_OK);
        }
        Bytes chunk(size + size / 10 + 1024);
        s.next_out = chunk.data();
        s.avail_out = static_cast<std::uint32_t>(chunk.size());
        s.next_in = const_cast<std::uint8_t*>(data.data() + begin);
        if (begin == 0 && size > kPrimed) {
            s.avail_in = kPrimed;
            s.flush = SYNC_FLUSH;
            EXPECT_EQ(isal_deflate(&s), COMP_OK);
            EXPECT_EQ(s.internal_state.state, ZSTATE_NEW_HDR);
        }
        s.avail_in = static_cast<std::uint32_t>(size - (s.next_in - (data.data() + begin)));
        s.end_of_stream = last ? 1 : 0;
        s.flush = last ? NO_FLUSH : SYNC_FLUSH;
        EXPECT_EQ(isal_deflate(&s), COMP_OK);
        EXPECT_EQ(s.avail_in, 0u);
        EXPECT_EQ(s.internal_state.state, last ? ZSTATE_END : ZSTATE_NEW_HDR);
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(s.total_out));
        if (last) break;
    }
    const auto crc = static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    const auto isize = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t v : {crc, isize})
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return out;
}

TEST(GzipParallelWriter, MatchesTheChunkedLayoutBuiltWithIgzip) {
    for (std::size_t n : {std::size_t{100}, 2 * kGzipChunkSize, kParallelGzipThreshold + 54321}) {
        const Bytes data = patterned_bytes(n, 11);
        const Bytes reference = reference_chunked_gzip(data);
        for (unsigned workers : {1u, 2u, 8u}) EXPECT_EQ(compress_parallel(data, workers), reference) << n << " " << workers;
    }
}

TEST(GzipParallelWriter, PiecesGiveTheSameBytesAsOneBlock) {
    const Bytes data = patterned_bytes(5 * kGzipChunkSize + 777, 5);
    const Bytes whole = compress_parallel(data, 1);
    // Cuts inside chunks, inside the 32 KiB before a chunk boundary, exactly on a boundary, and empty pieces.
    const std::size_t cuts[] = {0, 348, 352, kGzipChunkSize - 100, kGzipChunkSize - 100, 2 * kGzipChunkSize,
                                3 * kGzipChunkSize - 20000, data.size()};
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
        pieces.emplace_back(data.data() + cuts[k], cuts[k + 1] - cuts[k]);
    for (unsigned workers : {1u, 4u}) {
        Bytes out;
        const Status st = gzip_compress_parallel(ByteSegments(pieces), workers, [&](const std::uint8_t* p, std::size_t n) {
            out.insert(out.end(), p, p + n);
            return Status{};
        });
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(out, whole) << workers;
    }
}

TEST(GzipParallelWriter, DictionaryCarriesAcrossChunks) {
    // Chunk 1 ends in 16 KiB of random bytes and chunk 2 repeats them: primed with chunk 1's tail, chunk 2
    // costs almost nothing; compressed alone, its first 16 KiB cannot shrink.
    constexpr std::size_t kBlock = 16384;  // well inside deflate's reach back
    Bytes random_block(kBlock);
    std::uint32_t x = 99;
    for (auto& b : random_block) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    Bytes data(kGzipChunkSize - kBlock, 0);
    data.insert(data.end(), random_block.begin(), random_block.end());
    Bytes second;
    while (second.size() < kGzipChunkSize) second.insert(second.end(), random_block.begin(), random_block.end());
    data.insert(data.end(), second.begin(), second.end());  // the whole second chunk

    const Bytes with_dict = compress_parallel(data, 2);
    Bytes decoded;
    ASSERT_TRUE(reference_gunzip(with_dict, &decoded));
    EXPECT_EQ(decoded, data);
    const Bytes first_only = compress_parallel(Bytes(data.begin(), data.begin() + kGzipChunkSize), 1);
    const Bytes second_alone = compress_parallel(second, 1);
    EXPECT_GT(second_alone.size(), kBlock - 100);
    EXPECT_LT(with_dict.size(), first_only.size() + 2000);  // ~1000 bytes of 258-byte matches
}

// A write that fails stops the run, and its error comes back as the sink gave it: the file's number and name, and
// no word of a compression that did not fail.
TEST(GzipParallelWriter, SinkFailureStopsTheRunAndComesBackAsItWas) {
    const Bytes data = patterned_bytes(4 * kParallelGzipThreshold);
    const std::span<const std::uint8_t> one[1] = {span_of(data)};
    const struct {
        const char* name;
        std::function<Status(const ByteSink&)> write;
    } writers[] = {
        {"gzip", [&](const ByteSink& sink) { return gzip_compress_parallel(ByteSegments(one), 4, sink); }},
        {"mgzip", [&](const ByteSink& sink) { return mgzip_compress(ByteSegments(one), 4, sink); }},
    };
    for (const auto& w : writers) {
        int calls = 0;
        const Status st = w.write([&](const std::uint8_t*, std::size_t) -> Status {
            if (++calls == 3) return Error::io_errno_at(ENOSPC, "out.nii.gz");
            return {};
        });
        ASSERT_FALSE(st.ok()) << w.name;
        EXPECT_EQ(st.error().display(), Error::io_errno_at(ENOSPC, "out.nii.gz").display()) << w.name;
        EXPECT_EQ(st.error().io().os_errno, ENOSPC) << w.name;
        EXPECT_EQ(calls, 3) << w.name;
    }
}

}  // namespace
}  // namespace quarn::compress
