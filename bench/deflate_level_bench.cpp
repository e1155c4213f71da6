// deflate_level_bench.cpp - which ISA-L level the .nii.gz writer should use: speed and size against zlib level 3.
//
// Every compressor runs the writer's own scheme on one thread: 128 KiB chunks, each on a fresh raw stream
// primed with the previous chunk's last 32 KiB, sync flushes between chunks, finish on the last. Every
// output is inflated back (libdeflate) and compared with the input before its figures count.
//
// Five synthetic volumes stand for what users save: MRI and CT (int16), a float32 map, a uint8 template
// and a label map. Each has smooth anatomy-like structure plus noise at the level real scans carry.
//
// Usage: deflate_level_bench [--small]   (--small: 64x64x44 volumes, one run, for a smoke test)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compress/raw_deflate.hpp"
#include "timing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarn::bench::best_seconds;
using quarn::compress::FlushMode;
using quarn::compress::RawDeflater;

constexpr std::size_t kChunk = std::size_t{128} << 10;
constexpr std::size_t kWindow = std::size_t{32} << 10;

// A small deterministic generator: xorshift64* for uniform bits, Box-Muller for Gaussian noise.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ull + 1) {}
    double uniform() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return static_cast<double>((s_ * 0x2545f4914f6cdd1dull) >> 11) * 0x1.0p-53;
    }
    double gauss() {
        const double u = std::max(uniform(), 1e-300), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::uint64_t s_;
};

struct Grid {
    int nx, ny, nz;
    std::size_t voxels() const { return static_cast<std::size_t>(nx) * ny * nz; }
};

// Position relative to the centre, in units of the head's half-axes: r2 < 1 inside the head.
struct HeadCoords {
    double x, y, z, r2;
};
HeadCoords head_coords(const Grid& g, int i, int j, int k) {
    HeadCoords c;
    c.x = (i - g.nx / 2.0) / (g.nx * 0.40);
    c.y = (j - g.ny / 2.0) / (g.ny * 0.46);
    c.z = (k - g.nz / 2.0) / (g.nz * 0.44);
    c.r2 = c.x * c.x + c.y * c.y + c.z * c.z;
    return c;
}

// Folded cortex-like pattern in [0, 1]: grey matter where it is high.
double folds(int i, int j, int k) {
    return 0.5 + 0.25 * std::sin(i * 0.21 + 1.3 * std::sin(j * 0.05)) * std::cos(j * 0.17) +
           0.25 * std::sin(k * 0.19 + 0.8 * std::cos(i * 0.04));
}

// Calls voxel(i, j, k, index) over the grid in file order (i fastest).
template <class Voxel>
void for_each_voxel(const Grid& g, const Voxel& voxel) {
    std::size_t at = 0;
    for (int k = 0; k < g.nz; ++k)
        for (int j = 0; j < g.ny; ++j)
            for (int i = 0; i < g.nx; ++i, ++at) voxel(i, j, k, at);
}

template <class T>
void put(Bytes& out, std::size_t index, T v) {
    std::memcpy(out.data() + index * sizeof(T), &v, sizeof(T));
}

// T1-like MRI: skull ring, CSF, grey and white matter, a smooth bias field, Rician-like noise everywhere
// (the background is noise too, as in real scans).
Bytes mri_int16(const Grid& g) {
    Bytes out(g.voxels() * 2);
    Noise n(1);
    for_each_voxel(g, [&](int i, int j, int k, std::size_t at) {
        const HeadCoords c = head_coords(g, i, j, k);
        double v = 0;
        if (c.r2 < 1.0) {
            if (c.r2 > 0.86) v = 250;                       // skull and scalp
            else if (c.r2 > 0.80) v = 120;                  // CSF
            else v = folds(i, j, k) > 0.55 ? 520 : 760;     // grey / white matter
            v *= 1.0 + 0.15 * c.x + 0.1 * c.z * c.z;        // receive-coil bias
        }
        const double re = v + 12 * n.gauss(), im = 12 * n.gauss();
        put<std::int16_t>(out, at, static_cast<std::int16_t>(std::lround(std::sqrt(re * re + im * im))));
    });
    return out;
}

// CT in Hounsfield units: air at -1024 outside the field of view, -1000 with noise in the room, soft tissue
// with noise, lungs, and bone.
Bytes ct_int16(const Grid& g) {
    Bytes out(g.voxels() * 2);
    Noise n(2);
    for_each_voxel(g, [&](int i, int j, int k, std::size_t at) {
        const double dx = (i - g.nx / 2.0) / (g.nx / 2.0), dy = (j - g.ny / 2.0) / (g.ny / 2.0);
        std::int16_t hu;
        if (dx * dx + dy * dy > 1.0) {
            hu = -1024;  // outside the reconstruction circle
        } else {
            const double bx = dx / 0.8, by = dy / 0.6;
            const double body = bx * bx + by * by;
            double v = -1000;
            if (body < 1.0) {
                v = 45 + 15 * std::sin(k * 0.05);  // soft tissue
                const double lx = (std::fabs(bx) - 0.45) / 0.3, ly = by / 0.6;
                if (lx * lx + ly * ly < 1.0) v = -850;  // lungs
                const double sx = bx / 0.12, sy = (by + 0.75) / 0.12;
                if (sx * sx + sy * sy < 1.0 || (body > 0.85 && body < 0.9)) v = 900;  // spine, ribs
            }
            hu = static_cast<std::int16_t>(std::lround(v + 18 * n.gauss()));
        }
        put<std::int16_t>(out, at, hu);
    });
    return out;
}

// A float32 map as a preprocessing step leaves it: z-scored MRI-like intensities, smooth, with noise
// in every mantissa bit and exact zeros outside the brain mask.
Bytes float_map(const Grid& g) {
    Bytes out(g.voxels() * 4);
    Noise n(3);
    for_each_voxel(g, [&](int i, int j, int k, std::size_t at) {
        const HeadCoords c = head_coords(g, i, j, k);
        float v = 0.0f;
        if (c.r2 < 0.8) v = static_cast<float>((folds(i, j, k) - 0.5) * 2.2 + 0.3 * c.z + 0.08 * n.gauss());
        put<float>(out, at, v);
    });
    return out;
}

// An averaged template (uint8, 0-255): very smooth, little noise, a zero background.
Bytes template_uint8(const Grid& g) {
    Bytes out(g.voxels());
    Noise n(4);
    for_each_voxel(g, [&](int i, int j, int k, std::size_t at) {
        const HeadCoords c = head_coords(g, i, j, k);
        double v = 0;
        if (c.r2 < 1.0) {
            const double edge = std::min(1.0, (1.0 - c.r2) * 8.0);  // soft brain boundary
            v = edge * (110 + 80 * folds(i, j, k)) + 1.5 * n.gauss();
        }
        out[at] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
    });
    return out;
}

// A segmentation: background 0, then 60 labels in lobed sectors, depths and hemispheres, as an atlas parcellation.
Bytes label_map(const Grid& g) {
    Bytes out(g.voxels());
    for_each_voxel(g, [&](int i, int j, int k, std::size_t at) {
        const HeadCoords c = head_coords(g, i, j, k);
        std::uint8_t label = 0;
        if (c.r2 < 0.8) {
            const double angle = std::atan2(c.y, c.x) + 0.4 * std::sin(c.z * 5);
            const int sector = static_cast<int>((angle + 3.14159265) / 6.2831853 * 10) % 10;
            const int depth = c.r2 < 0.2 ? 0 : (folds(i, j, k) > 0.55 ? 1 : 2);
            const int hemisphere = c.z > 0 ? 0 : 1;
            label = static_cast<std::uint8_t>(1 + sector * 6 + depth * 2 + hemisphere);
        }
        out[at] = label;
    });
    return out;
}

// The writer's scheme over a per-chunk compressor: compress(chunk, size, dictionary or null, last, out).
using ChunkCompressor = std::function<void(const std::uint8_t*, std::size_t, const std::uint8_t*, bool, Bytes&)>;

Bytes chunked_raw_deflate(const Bytes& data, const ChunkCompressor& compress) {
    Bytes out;
    Bytes chunk_out;
    for (std::size_t begin = 0;; begin += kChunk) {
        const std::size_t size = std::min(kChunk, data.size() - begin);
        const bool last = begin + kChunk > data.size();
        compress(data.data() + begin, size, begin ? data.data() + begin - kWindow : nullptr, last, chunk_out);
        out.insert(out.end(), chunk_out.begin(), chunk_out.end());
        if (last) return out;
    }
}

void zlib_chunk(int level, const std::uint8_t* in, std::size_t size, const std::uint8_t* dict, bool last, Bytes& out) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    if (dict && deflateSetDictionary(&s, dict, kWindow) != Z_OK) std::abort();
    out.resize(deflateBound(&s, size) + 64);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, last ? Z_FINISH : Z_SYNC_FLUSH) != (last ? Z_STREAM_END : Z_OK)) std::abort();
    out.resize(s.total_out);
    deflateEnd(&s);
}

void isal_chunk(RawDeflater& d, const std::uint8_t* in, std::size_t size, const std::uint8_t* dict, bool last,
                Bytes& out) {
    if (!d.reset()) std::abort();
    if (dict && !d.set_dictionary(dict, kWindow)) std::abort();
    out.resize(size + size / 10 + 256);
    std::size_t written = 0, offset = 0;
    for (;;) {
        std::size_t consumed = 0;
        bool done = false;
        if (!d.compress(in + offset, size - offset, &consumed, out.data(), out.size(), &written,
                        last ? FlushMode::Finish : FlushMode::Sync, &done))
            std::abort();
        offset += consumed;
        if (done) break;
        out.resize(out.size() * 2);
    }
    out.resize(written);
}

bool inflates_back(const Bytes& deflated, const Bytes& original) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes back(original.size());
    std::size_t n = 0;
    const bool ok = libdeflate_deflate_decompress(d, deflated.data(), deflated.size(), back.data(), back.size(), &n) ==
                        LIBDEFLATE_SUCCESS &&
                    n == original.size() && back == original;
    libdeflate_free_decompressor(d);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool small = argc > 1 && std::string(argv[1]) == "--small";
    const int runs = small ? 1 : 5;
    const Grid scan = small ? Grid{64, 64, 44} : Grid{256, 256, 176};
    const Grid mni = small ? Grid{46, 54, 46} : Grid{182, 218, 182};
    struct Volume {
        const char* name;
        Bytes bytes;
    };
    const Volume volumes[] = {{"MRI int16", mri_int16(scan)},
                              {"CT int16", ct_int16(scan)},
                              {"float32 map", float_map(scan)},
                              {"uint8 template", template_uint8(mni)},
                              {"label map uint8", label_map(mni)}};

    std::printf("scans %dx%dx%d, template and labels %dx%dx%d; one thread, 128 KiB chunks primed with 32 KiB, "
                "best of %d\n", scan.nx, scan.ny, scan.nz, mni.nx, mni.ny, mni.nz, runs);
    std::printf("%-28s %-10s %9s %9s %10s %10s\n", "volume", "codec", "MiB/s", "size MiB", "x zlib-3", "size/zlib-3");
    for (const Volume& v : volumes) {
        const double mib = static_cast<double>(v.bytes.size()) / (1 << 20);
        Bytes reference;
        const double t_zlib = best_seconds(runs, [&] {
            reference = chunked_raw_deflate(v.bytes, [](auto in, auto size, auto dict, bool last, Bytes& out) {
                zlib_chunk(3, in, size, dict, last, out);
            });
        });
        if (!inflates_back(reference, v.bytes)) std::printf("zlib output does not inflate back!\n");
        std::printf("%-28s %-10s %9.0f %9.2f %10.2f %10.3f\n", v.name, "zlib 3", mib / t_zlib,
                    static_cast<double>(reference.size()) / (1 << 20), 1.0, 1.0);
        for (int level = 0; level <= 3; ++level) {
            RawDeflater d;
            if (!d.init(level)) std::abort();
            Bytes out;
            const double t = best_seconds(runs, [&] {
                out = chunked_raw_deflate(v.bytes, [&](auto in, auto size, auto dict, bool last, Bytes& o) {
                    isal_chunk(d, in, size, dict, last, o);
                });
            });
            const bool ok = inflates_back(out, v.bytes);
            std::printf("%-28s %-10s %9.0f %9.2f %10.2f %10.3f%s\n", "", ("isa-l " + std::to_string(level)).c_str(),
                        mib / t, static_cast<double>(out.size()) / (1 << 20), t_zlib / t,
                        static_cast<double>(out.size()) / static_cast<double>(reference.size()),
                        ok ? "" : "  DOES NOT INFLATE BACK");
        }
    }
    return 0;
}
