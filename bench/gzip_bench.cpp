// gzip_bench.cpp - .nii.gz decompression against raw libdeflate, and the chunked gzip writer at 1, 2 and N threads.
//
// Usage: gzip_bench [--small]   (--small: a 64x64x44 volume for a quick smoke run)
#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compress/gzip_writer.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/threads/call_width.hpp"
#include "timing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarn::bench::median_seconds;
using quarn::compress::gzip_compress_parallel;

// A head-like int16 volume: a smooth bright ellipsoid with mild noise in a zero background, behind a
// NIfTI-1 header, like a typical structural scan.
Bytes synthetic_nii(int nx, int ny, int nz) {
    // A NIfTI-1 single-file header: 348 bytes of fields plus 4 more bytes before the voxel data at
    // offset 352; fields not set below stay zero.
    Bytes header(352, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(header.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(header.data() + at, &v, 2); };
    auto putf = [&](std::size_t at, float v) { std::memcpy(header.data() + at, &v, 4); };
    // sizeof_hdr, at offset 0, reads 348 for a NIfTI-1 header.
    put32(0, 348);
    // dim[0] gives 3 dimensions, then the sizes follow; the casts to uint16 require each size to
    // fit in 16 bits, as 256 does.
    const std::uint16_t dims[8] = {3, static_cast<std::uint16_t>(nx), static_cast<std::uint16_t>(ny),
                                   static_cast<std::uint16_t>(nz), 1, 1, 1, 1};
    for (int k = 0; k < 8; ++k) put16(40 + 2 * static_cast<std::size_t>(k), dims[k]);
    put16(70, 4);   // datatype int16
    put16(72, 16);  // bitpix
    // pixdim starts at offset 76: all eight floats are set to 1.0.
    for (int k = 0; k < 8; ++k) putf(76 + 4 * static_cast<std::size_t>(k), 1.0f);
    putf(108, 352.0f);  // vox_offset
    putf(112, 1.0f);    // scl_slope
    // The magic n+1 with its NUL at offset 344 marks a single-file .nii, whose voxels follow the
    // header.
    std::memcpy(header.data() + 344, "n+1\0", 4);

    Bytes out = header;
    // Resizing appends 2 zeroed bytes per voxel after the header; the loop below overwrites each
    // of them in x-fastest order.
    out.resize(352 + static_cast<std::size_t>(nx) * ny * nz * 2);
    std::uint32_t rng = 12345;
    std::size_t at = 352;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double dx = (x - nx / 2.0) / (nx * 0.42), dy = (y - ny / 2.0) / (ny * 0.45),
                             dz = (z - nz / 2.0) / (nz * 0.45);
                const double r2 = dx * dx + dy * dy + dz * dz;
                std::int16_t v = 0;
                if (r2 < 1.0) {
                    // The generator advances only inside the ellipsoid, so the noise sequence
                    // depends on the volume's shape as well as on the seed.
                    rng = rng * 1664525u + 1013904223u;
                    const double tissue = 600 + 300 * std::sin(x * 0.07) * std::cos(y * 0.05) + 200 * std::sin(z * 0.11);
                    // rng >> 28 keeps the top 4 bits, 0 to 15, so the noise spans -8 to 7; tissue
                    // ranges over about 100 to 1100, well inside int16.
                    v = static_cast<std::int16_t>(tissue + static_cast<int>(rng >> 28) - 8);
                }
                std::memcpy(out.data() + at, &v, 2);
                at += 2;
            }
    return out;
}

// One-shot gzip: windowBits 15 + 16 asks zlib for a gzip wrapper, and an output sized by
// deflateBound lets a single Z_FINISH call end the stream. avail_in is a uInt, so the input must
// stay below 4 GiB.
Bytes zlib_gzip(const Bytes& data, int level) {
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, static_cast<uLong>(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool small = argc > 1 && std::string(argv[1]) == "--small";
    const int nx = small ? 64 : 256, ny = small ? 64 : 256, nz = small ? 44 : 176;
    const int runs = small ? 3 : 7;
    const Bytes nii = synthetic_nii(nx, ny, nz);
    const Bytes gz = zlib_gzip(nii, 6);
    const double mib = static_cast<double>(nii.size()) / (1 << 20);
    std::printf("volume %dx%dx%d int16: %.1f MiB, gzip level 6: %.1f MiB\n\n", nx, ny, nz, mib,
                static_cast<double>(gz.size()) / (1 << 20));

    // Decompression: the whole decompress_gzip (estimate, one-shot call, header parse) against one bare
    // libdeflate call into a buffer allocated once.
    const std::span<const std::uint8_t> in(gz.data(), gz.size());
    // The bare baseline allocates its decompressor and output once, outside the timed runs, so
    // each run measures only the inflate.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes raw_out(nii.size());
    const double t_raw = median_seconds(runs, [&] {
        std::size_t n = 0;
        libdeflate_gzip_decompress(d, gz.data(), gz.size(), raw_out.data(), raw_out.size(), &n);
    });
    libdeflate_free_decompressor(d);
    // Times the whole decompress_gzip path on each run; the printed labels call the false argument
    // the fresh-buffer case and the true one the pooled case.
    const double t_ours = median_seconds(runs, [&] {
        auto r = quarn::nifti::io::decompress_gzip(in, false);
        if (!r.ok()) std::printf("decompress failed: %s\n", r.error().display().c_str());
    });
    const double t_pool = median_seconds(runs, [&] {
        auto r = quarn::nifti::io::decompress_gzip(in, true);
        // The pooled case hands each result's buffer back through return_decompress_buffer, so a
        // following run can draw on it.
        if (r.ok()) quarn::nifti::io::return_decompress_buffer(std::move(r->buffer));
    });
    std::printf("%-40s %10s %12s %8s\n", "decompression (1 thread)", "ms", "MiB/s out", "ratio");
    // The ratio column is t_raw divided by the row's time: above 1 means faster than the bare
    // libdeflate call.
    std::printf("%-40s %10.2f %12.0f %8s\n", "raw libdeflate_gzip_decompress", t_raw * 1e3, mib / t_raw, "1.00");
    std::printf("%-40s %10.2f %12.0f %8.2f\n", "decompress_gzip (fresh buffer)", t_ours * 1e3, mib / t_ours, t_raw / t_ours);
    std::printf("%-40s %10.2f %12.0f %8.2f\n", "decompress_gzip (pooled buffer)", t_pool * 1e3, mib / t_pool, t_raw / t_pool);

    // The streaming fall-back, over the same bytes cut into two members (as a multi-member file reaches it),
    // against zlib's inflate of the same members (zlib served this road before ISA-L).
    const std::size_t cut = nii.size() / 2;
    // Each half is compressed as its own gzip stream and the two are concatenated, giving a
    // two-member file of the full volume.
    Bytes two_members = zlib_gzip(Bytes(nii.begin(), nii.begin() + static_cast<std::ptrdiff_t>(cut)), 6);
    const Bytes second = zlib_gzip(Bytes(nii.begin() + static_cast<std::ptrdiff_t>(cut), nii.end()), 6);
    two_members.insert(two_members.end(), second.begin(), second.end());
    const std::span<const std::uint8_t> two(two_members.data(), two_members.size());
    const double t_stream = median_seconds(runs, [&] {
        auto r = quarn::nifti::io::decompress_gzip_streaming(two);
        if (!r.ok() || (*r)->size() != nii.size()) std::printf("streaming decode failed\n");
    });
    Bytes zlib_out(nii.size());
    const double t_zlib_inflate = median_seconds(runs, [&] {
        std::size_t pos = 0, out = 0;
        // One inflate stream per member: pos advances by the bytes the member consumed, landing on
        // the next member's header, and out advances by the bytes it produced.
        while (pos < two_members.size()) {
            z_stream z{};
            inflateInit2(&z, 15 + 16);
            z.next_in = two_members.data() + pos;
            z.avail_in = static_cast<uInt>(two_members.size() - pos);
            z.next_out = zlib_out.data() + out;
            z.avail_out = static_cast<uInt>(zlib_out.size() - out);
            // All the remaining output space is offered, so one Z_FINISH call has to reach the
            // member's end.
            if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::printf("zlib inflate failed\n");
            pos += z.total_in;
            out += z.total_out;
            inflateEnd(&z);
        }
    });
    std::printf("%-40s %10.2f %12.0f %8.2f\n", "decompress_gzip_streaming (2 members)", t_stream * 1e3, mib / t_stream,
                t_raw / t_stream);
    std::printf("%-40s %10.2f %12.0f %8.2f\n\n", "zlib inflate of the same 2 members", t_zlib_inflate * 1e3,
                mib / t_zlib_inflate, t_raw / t_zlib_inflate);

    // Compression: the chunked writer at 1 and 2 threads and at every processor the process may use.
    const unsigned all = quarn::thread_cpu_count();
    std::printf("%-40s %10s %12s %8s %10s\n", "gzip writer (ISA-L level 2)", "ms", "MiB/s in", "speedup", "size MiB");
    const std::span<const std::uint8_t> raw(nii.data(), nii.size());
    double t_one = 0;
    // The worker counts run in this order, so t_one is set on the first pass and every speedup is
    // measured against one worker; if the process may use only one or two processors, a row
    // repeats.
    for (unsigned workers : {1u, 2u, all}) {
        std::size_t size = 0;
        const double t = median_seconds(runs, [&] {
            // The callback adds each output piece's length, so size is cleared on each run or it
            // would sum over all runs; the bytes themselves are dropped.
            size = 0;
            (void)gzip_compress_parallel(raw, workers, [&](const std::uint8_t*, std::size_t n) {
                size += n;
                return quarn::Status{};
            });
        });
        if (workers == 1) t_one = t;
        std::printf("%-40s %10.2f %12.0f %8.2f %10.2f\n", ("workers = " + std::to_string(workers)).c_str(), t * 1e3,
                    mib / t, t_one / t, static_cast<double>(size) / (1 << 20));
    }
    // The last column is t_one / t_z3: 100 ms on one worker against 400 ms of zlib reads 0.25.
    const double t_z3 = median_seconds(small ? 1 : 3, [&] { (void)zlib_gzip(nii, 3); });
    std::printf("%-40s %10.2f %12.0f %8.2f\n", "zlib gzip level 3, one stream", t_z3 * 1e3, mib / t_z3, t_one / t_z3);
    return 0;
}
