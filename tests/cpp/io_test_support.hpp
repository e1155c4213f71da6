// io_test_support.hpp - helpers shared by the file-layer tests: reference gzip coding, temp dirs, file bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testing_io {

using Bytes = std::vector<std::uint8_t>;

// zlib's deflate of the whole input, with its window bits: 15 + 16 is one gzip member, -15 raw data.
inline Bytes reference_deflate(const Bytes& data, int level, int window_bits) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 64);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(s.total_out), out.end());
    deflateEnd(&s);
    return out;
}

// One gzip member made by zlib's own gzip wrapper: an encoder independent of the code under test.
inline Bytes reference_gzip(const Bytes& data, int level = 6) { return reference_deflate(data, level, 15 + 16); }

// Decodes every gzip member with zlib's gzip wrapper; empty on any error.
inline bool reference_gunzip(const Bytes& gz, Bytes* out) {
    out->clear();
    std::size_t pos = 0;
    while (pos < gz.size()) {
        z_stream s{};
        if (inflateInit2(&s, 15 + 16) != Z_OK) return false;
        s.next_in = const_cast<Bytef*>(gz.data() + pos);
        s.avail_in = static_cast<uInt>(gz.size() - pos);
        std::uint8_t chunk[1 << 16];
        int rc;
        do {
            s.next_out = chunk;
            s.avail_out = sizeof chunk;
            rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                inflateEnd(&s);
                return false;
            }
            out->insert(out->end(), chunk, chunk + (sizeof chunk - s.avail_out));
        } while (rc != Z_STREAM_END);
        pos = gz.size() - s.avail_in;
        inflateEnd(&s);
    }
    return true;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes with some structure, so compressed sizes are neither trivial nor incompressible.
inline Bytes patterned_bytes(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>((i / 7) ^ (x >> 29));
    }
    return out;
}

// A fresh directory under the system temp dir, removed with its contents at the end of the test.
class TempDir {
public:
    // In `base`, the temporary directory by default.
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / "quarn-io-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The names in a directory.
inline std::set<std::string> entries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
}

inline Bytes read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes `bytes` over the file in place (the same inode, which already has their length) and puts its
// modification time back, as cp -p or touch -r would: only the change time tells. Returns once that has moved,
// as it does for every such rewrite (where change times tick coarsely, at a later tick).
inline void rewrite_in_place_keeping_mtime(const std::string& path, const Bytes& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), bytes.size());
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);  // in and out: no truncation
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    for (;;) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quarn::testing_io
