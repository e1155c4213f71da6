// jvol_bench.cpp - speed of the jvol wavelet, Rice coder and volume codec, and file sizes against plain zstd.
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "jvol/codec/decoding.hpp"
#include "jvol/codec/encoding.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/codec/wavelet.hpp"
#include "jvol/file_io.hpp"
#include "platform/threads/call_width.hpp"
#include "timing.hpp"

using namespace quarn::jvol;
using namespace quarn::jvol::codec;
using quarn::NdArray;
using quarn::bench::best_seconds;

namespace {

// Fills a new volume with draws from a uniform [-128, 127) distribution seeded 1, so the double
// and float volumes get the same sequence up to rounding.
template <class T>
NdArray<T> random_volume(const Shape3& shape) {
    auto v = *allocate_volume<T>(shape);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-128, 127);
    for (std::size_t i = 0; i < v.size(); ++i) v.block_data()[i] = static_cast<T>(d(rng));
    return v;
}

// Ends the process with status 1 on any failed call, so a failure is never timed or printed as a
// result.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

void bench_wavelet(unsigned threads) {
    const Shape3 shape{256, 256, 256};
    // 256³ = 16,777,216 voxels, so mvox is 16.78 and a 100 ms transform reports 167.8 Mvox/s.
    const double mvox = 256.0 * 256 * 256 / 1e6;
    auto source64 = random_volume<double>(shape);
    auto source32 = random_volume<float>(shape);
    // The transforms run on work copies that reset64 and reset32 restore from the sources, so each
    // timed run starts from the same random data.
    auto work64 = *source64.clone();
    auto work32 = *source32.clone();
    auto reset64 = [&] { std::copy(source64.block_data(), source64.block_data() + source64.size(), work64.block_data()); };
    auto reset32 = [&] { std::copy(source32.block_data(), source32.block_data() + source32.size(), work32.block_data()); };
    // Only the timed calls run inside the arena: the test volumes are made outside it.
    const auto limited = [threads](const std::function<void()>& f) { return [threads, f] { quarn::with_thread_limit(threads, f); }; };
    const double fwd64 =
        best_seconds(3, reset64, limited([&] { check(wavelet::forward_3d(work64, 6).ok(), "forward"); }));
    // The inverse is timed on the reset random data, not on forward output, so this measures speed
    // only, not a round trip.
    const double inv64 =
        best_seconds(3, reset64, limited([&] { check(wavelet::inverse_3d(work64, 6, WaveletKind::Cdf97).ok(), "inverse"); }));
    // The codec has no single-precision forward transform; its lane passes give one for comparison.
    const double fwd32 = best_seconds(3, reset32, limited([&] {
        // Each level runs the forward lane pass along axes 2, 1 and 0 over the current box, then
        // shrinks the box with level_size(box, 1) for the next level.
        Shape3 box = shape;
        for (int l = 0; l < 6; ++l) {
            check(wavelet::transform_lanes_axis2_f32(work32, box, wavelet::LaneKernel::Forward, true).ok(), "f32");
            check(wavelet::transform_lanes_axis1_f32(work32, box, wavelet::LaneKernel::Forward, true).ok(), "f32");
            check(wavelet::transform_lanes_axis0_f32(work32, box, wavelet::LaneKernel::Forward, true).ok(), "f32");
            box = wavelet::level_size(box, 1);
        }
    }));
    // inverse_3d_f32 takes the wavelet kind before the level count, the reverse of inverse_3d's
    // argument order above.
    const double inv32 =
        best_seconds(3, reset32, limited([&] { check(wavelet::inverse_3d_f32(work32, WaveletKind::Cdf97, 6).ok(), "inv32"); }));
    std::printf("wavelet 256^3, 6 levels, %2u thread(s): f64 forward %7.1f ms (%6.1f Mvox/s), inverse %7.1f ms (%6.1f Mvox/s)\n",
                threads, fwd64 * 1e3, mvox / fwd64, inv64 * 1e3, mvox / inv64);
    std::printf("                                       f32 forward %7.1f ms (%6.1f Mvox/s), inverse %7.1f ms (%6.1f Mvox/s)\n",
                fwd32 * 1e3, mvox / fwd32, inv32 * 1e3, mvox / inv32);
}

void bench_rice() {
    // Laplacian-like quantised coefficients, as detail subbands hold them.
    for (double scale : {0.7, 6.0, 200.0}) {
        // 2^24 = 16,777,216 values, the 16M of the printed line.
        const std::size_t n = 1u << 24;
        std::vector<std::int32_t> values(n);
        std::mt19937 rng(2);
        // An exponential with rate 1 / scale has mean scale; flooring lowers the mean, so the
        // printed mean |v| is the parameter, not the measured mean.
        std::exponential_distribution<double> mag(1.0 / scale);
        std::bernoulli_distribution sign(0.5);
        // A floored magnitude of 0 gives 0 whichever sign is drawn.
        for (auto& v : values) v = static_cast<std::int32_t>(std::floor(mag(rng))) * (sign(rng) ? 1 : -1);
        EncodedBlock block;
        const double enc = best_seconds(3, [&] { block = *encoding::encode_rice_subband(values); });
        std::vector<std::int32_t> back(n);
        // The decoder needs the value count and the block's rice_k alongside the bytes; the
        // round-trip check runs after timing.
        const double dec = best_seconds(3, [&] { check(decode_rice_into(block.data, n, block.rice_k, back.data()).ok(), "rice"); });
        check(back == values, "rice round trip");
        // Bits per value is 8 × bytes / n: 2,097,152 bytes for 16,777,216 values gives 1.00.
        std::printf("rice, 16M values of mean |v| %5.1f (k=%2d, %.2f bits/value): encode %6.1f Mvalues/s, decode %6.1f Mvalues/s\n",
                    scale, block.rice_k, 8.0 * block.data.size() / n, n / enc / 1e6, n / dec / 1e6);
    }
}

// A head-like int16 phantom: nested ellipsoids with smooth shading and scanner-like noise.
NdArray<double> phantom(const Shape3& shape) {
    // The phantom is centred at (128, 128, 88) with half-axes of 100, 120 and 80 voxels along axes
    // 0, 1 and 2.
    auto v = *allocate_volume<double>(shape);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 12.0);
    for (std::size_t a = 0; a < shape[0]; ++a)
        for (std::size_t b = 0; b < shape[1]; ++b)
            for (std::size_t c = 0; c < shape[2]; ++c) {
                const double x = (a - 128.0) / 100.0, y = (b - 128.0) / 120.0, z = (c - 88.0) / 80.0;
                const double r = x * x + y * y + z * z;
                double value = 0;
                // The tests overwrite in order, so each smaller region wins over the one enclosing
                // it.
                if (r < 1.0) value = 300;                                       // skull
                if (r < 0.85) value = 700 + 150 * std::sin(6 * x) * std::cos(5 * y);  // tissue
                if (r < 0.2 + 0.05 * std::sin(9 * z)) value = 1100;            // ventricles
                // Noise is added only where a value was set, so the background stays exactly 0;
                // the clamp at 0 and the rounding keep every voxel a non-negative integer.
                if (value > 0) value += noise(rng);
                v.at({a, b, c}) = std::round(std::max(0.0, value));
            }
    return v;
}

void bench_volume() {
    const Shape3 shape{256, 256, 176};
    const auto volume = phantom(shape);
    const std::size_t voxels = volume.size();
    const double raw_mb = voxels * 2 / 1e6;
    // Raw int16 bytes in file order (axis 0 fastest).
    std::vector<std::uint8_t> raw(voxels * 2);
    std::size_t m = 0;
    for (std::size_t c = 0; c < shape[2]; ++c)
        for (std::size_t b = 0; b < shape[1]; ++b)
            for (std::size_t a = 0; a < shape[0]; ++a, ++m) {
                const auto s = static_cast<std::int16_t>(volume.at({a, b, c}));
                raw[2 * m] = static_cast<std::uint8_t>(s);
                raw[2 * m + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8);
            }
    std::printf("256x256x176 int16 phantom, %.1f MB raw:\n", raw_mb);
    // zstd compression is untimed; only decompression of the packed bytes is timed, best of 5.
    for (int level : {3, 12}) {
        std::vector<std::uint8_t> packed(ZSTD_compressBound(raw.size()));
        const std::size_t size = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), level);
        check(!ZSTD_isError(size), "zstd");
        std::vector<std::uint8_t> out(raw.size());
        const double dec = best_seconds(5, [&] { ZSTD_decompress(out.data(), out.size(), packed.data(), size); });
        std::printf("  plain zstd %2d on raw bytes : %8.2f MB (ratio %5.2f), decode %6.1f ms (%6.0f MB/s)\n", level,
                    size / 1e6, raw.size() / double(size), dec * 1e3, raw_mb / dec);
    }
    for (int quality : {0, 60}) {
        JvolFile file;
        file.metadata.shape = shape;
        file.metadata.num_channels = 1;
        file.metadata.dtype = JvolDtype::I16;
        file.metadata.quality = static_cast<std::uint8_t>(quality);
        file.datatype = 4;
        encoding::EncodeOutput encoded;
        const double enc = best_seconds(2, [&] {
            encoded = *encoding::encode_volume(volume, static_cast<std::uint8_t>(quality), JvolDtype::I16);
        });
        // levels and wavelet are copied from the encoder's output into the metadata before
        // serialising, since the decode below reads them from there.
        file.metadata.levels = encoded.levels;
        file.metadata.wavelet = encoded.wavelet;
        file.channels = {encoded.volume};
        const auto record = *file.serialize();
        const auto packed = *compress_record(record, zstd_level_for_quality(file.metadata.quality));
        NdArray<double> decoded;
        // Each timed run parses the compressed record and decodes channel 0 to doubles, so the
        // figure covers reading and decoding together.
        const double dec = best_seconds(3, [&] {
            auto back = *read_compressed(packed);
            decoded = *decoding::decode_volume(back.channels[0], back.metadata);
        });
        // worst is the largest absolute difference from the phantom, and squares feeds the RMS
        // error printed below.
        double worst = 0, squares = 0;
        for (std::size_t i = 0; i < voxels; ++i) {
            const double e = decoded.block_data()[i] - volume.block_data()[i];
            worst = std::max(worst, std::fabs(e));
            squares += e * e;
        }
        std::printf("  jvol %-8s             : %8.2f MB (ratio %5.2f), encode %6.1f ms, read + decode f64 %6.1f ms (%6.0f MB/s), max error %g, rms %.2f\n",
                    quality == 0 ? "lossless" : "Q60", packed.size() / 1e6, raw.size() / double(packed.size()), enc * 1e3,
                    dec * 1e3, raw_mb / dec, worst, std::sqrt(squares / voxels));
        // The single-precision decode is timed for the lossy quality only, from the channel's
        // blocks, min, range and step.
        if (quality != 0) {
            const double dec32 = best_seconds(3, [&] {
                auto back = *read_compressed(packed);
                const auto& v = back.channels[0];
                check(subbands::decode_volume_f32(v.blocks, v.min, v.range, v.step, shape, back.metadata.wavelet,
                                                  back.metadata.levels, back.metadata.dtype)
                          .ok(),
                      "f32 decode");
            });
            std::printf("  jvol Q60 read + decode f32 %6.1f ms (%6.0f MB/s)\n",
                        dec32 * 1e3, raw_mb / dec32);
        }
    }
}

}  // namespace

int main() {
    const unsigned all = quarn::thread_cpu_count();
    // The wavelet runs first on one thread, then on every processor the process may use.
    bench_wavelet(1);
    bench_wavelet(all);
    bench_rice();
    bench_volume();
    return 0;
}
