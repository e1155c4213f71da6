// compress_gzip_pull_test.cpp - the first bytes of a gzip stream pulled in chunks of any size, against zlib-made members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "io_test_support.hpp"
#include "compress/gzip_pull_reader.hpp"

namespace quarn::compress {
namespace {

using testing_io::Bytes;
using testing_io::reference_gzip;

// A source handing out `data` at most `step` bytes per pull, counting what it handed out.
struct ChunkedSource {
    Bytes data;
    std::size_t step;
    std::size_t pulled = 0;

    ByteSource source() {
        return [this](std::span<std::uint8_t> out) -> Result<std::size_t> {
            const std::size_t n = std::min({step, out.size(), data.size() - pulled});
            if (n) std::memcpy(out.data(), data.data() + pulled, n);
            pulled += n;
            return n;
        };
    }
};

Bytes counting_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return b;
}

// `data` as gzip members split at `cuts`.
Bytes as_members(const Bytes& data, std::vector<std::size_t> cuts) {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(data.size());
    Bytes out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                         data.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        const Bytes member = reference_gzip(part);
        out.insert(out.end(), member.begin(), member.end());
    }
    return out;
}

TEST(GzipStreamPrefix, TheFirstBytesOfAnyMemberSplitAndPullSize) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {100000, {}},               // one member, far longer than the prefix
        {100000, {100, 101, 300}},  // the prefix spans four members, one of a single byte
        {100000, {540}},            // a member ends exactly at the prefix
        {400, {200}},               // the stream ends before the prefix is full
        {0, {}},                    // an empty member
    };
    for (const Case& c : cases) {
        const Bytes data = counting_bytes(c.length);
        const Bytes expected(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(540, c.length)));
        for (std::size_t step : {1u, 7u, 8192u}) {
            ChunkedSource chunks{as_members(data, c.cuts), step};
            auto prefix = gzip_stream_prefix(chunks.source(), 540);
            ASSERT_TRUE(prefix.ok()) << c.length << " step " << step << ": " << prefix.error().display();
            EXPECT_EQ(*prefix, expected) << c.length << " step " << step;
        }
    }
}

TEST(GzipStreamPrefix, PullsOnlyWhatThePrefixNeeds) {
    // Incompressible data: 540 bytes of output need about as many input bytes, not the whole megabyte.
    Bytes data(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    ChunkedSource chunks{reference_gzip(data), 64};
    ASSERT_TRUE(gzip_stream_prefix(chunks.source(), 540).ok());
    EXPECT_LT(chunks.pulled, 4096u);
}

TEST(GzipStreamPrefix, DamagedStreamsAreIoErrorsWithTheDecodersText) {
    const Bytes data = counting_bytes(2000);
    Bytes bad_crc = as_members(data, {200});
    const Bytes first = reference_gzip(Bytes(data.begin(), data.begin() + 200));
    bad_crc[first.size() - 8] ^= 0x01;  // the first member's CRC-32, inside the prefix
    Bytes late_bad_crc = reference_gzip(data);
    late_bad_crc[late_bad_crc.size() - 8] ^= 0x01;  // a member ending past the prefix is not checked
    Bytes truncated = reference_gzip(Bytes(data.begin(), data.begin() + 300));
    truncated.erase(truncated.end() - 12, truncated.end());
    Bytes garbage_after = reference_gzip(Bytes(data.begin(), data.begin() + 300));
    garbage_after.push_back('x');
    struct Case {
        const char* name;
        Bytes input;
        const char* error;  // nullptr: decodes
    };
    const Case cases[] = {
        {"not gzip", data, "I/O error: invalid gzip header"},
        {"checksum inside the prefix", bad_crc, "I/O error: corrupt gzip stream does not have a matching checksum"},
        {"checksum past the prefix", late_bad_crc, nullptr},
        {"truncated", truncated, "I/O error: corrupt deflate stream"},
        {"a stray byte after a member", garbage_after, "I/O error: invalid gzip header"},
        {"a header cut short", Bytes{0x1f, 0x8b, 8, 0, 0}, "I/O error: invalid gzip header"},
    };
    for (const Case& c : cases) {
        for (std::size_t step : {1u, 8192u}) {
            ChunkedSource chunks{c.input, step};
            auto prefix = gzip_stream_prefix(chunks.source(), 540);
            if (!c.error) {
                EXPECT_TRUE(prefix.ok()) << c.name;
                continue;
            }
            ASSERT_FALSE(prefix.ok()) << c.name;
            EXPECT_EQ(prefix.error().display(), c.error) << c.name << " step " << step;
        }
    }
}

TEST(GzipStreamPrefix, TheSourcesOwnErrorIsReturned) {
    const ByteSource failing = [](std::span<std::uint8_t>) -> Result<std::size_t> { return Error::io_errno(EIO); };
    auto prefix = gzip_stream_prefix(failing, 540);
    ASSERT_FALSE(prefix.ok());
    EXPECT_EQ(prefix.error().io().os_errno, EIO);
}

}  // namespace
}  // namespace quarn::compress
