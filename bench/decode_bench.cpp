// decode_bench.cpp - raw voxel decoding to float32 against memcpy of the same bytes, 1 thread and all.
//
// Volume 256 x 256 x 176. Each figure is the best of several runs; bandwidth counts the input bytes.
// "memcpy (new)" copies into a freshly allocated block, as the decoder must (its result is new memory,
// page faults included); "memcpy (warm)" copies into a block already touched.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"
#include "platform/threads/call_width.hpp"
#include "timing.hpp"

namespace {

using namespace quarn;
using quarn::bench::best_seconds;

// The volume holds 256 × 256 × 176 = 11,534,336 voxels, so the widest type, at 8 bytes, needs
// 92,274,688 voxel bytes, and int16 needs 23,068,672.
constexpr std::uint64_t kDims[3] = {256, 256, 176};
constexpr std::uint64_t kVoxels = kDims[0] * kDims[1] * kDims[2];
constexpr int kRuns = 9;

// Builds an image over the shared buffer with no voxel storage of its own. The data range starts
// at byte 352 and spans kVoxels times the type's width, so every row reads the same random bytes
// from the start, only as many as its type needs.
NiftiImage image_over(DataType dt, bool native, const std::shared_ptr<ByteBuffer>& buffer, double slope) {
    NiftiHeader h;
    h.datatype = dt;
    h.native_byte_order = native;
    h.scl_slope = slope;
    // A slope of exactly 1.0 gets intercept 0, the identity scaling used by the unscaled copy row;
    // any other slope gets intercept 1, so decoding applies a real affine map.
    h.scl_inter = slope == 1.0 ? 0.0 : 1.0;
    h.ndim = 3;
    h.dim = {static_cast<std::int64_t>(kDims[0]), static_cast<std::int64_t>(kDims[1]),
             static_cast<std::int64_t>(kDims[2]), 1, 1, 1, 1};
    const std::uint64_t length = kVoxels * bytes_per_voxel(dt);
    return NiftiImage::from_parts(h, ImageData(SharedBytesData{buffer, 352, length}));
}

// Allocates a new block inside every timed run, so the copy pays for allocation and first-touch
// page faults as the decoder's fresh output does; the empty asm marks the block as read so the
// copy is not dropped.
double memcpy_new(std::size_t bytes, const std::uint8_t* src) {
    return best_seconds(kRuns, [&] {
        auto block = ArrayBlock::allocate(bytes).value();
        std::memcpy(block.data(), src, bytes);
        asm volatile("" : : "r"(block.data()) : "memory");
    });
}

// The destination is filled once before timing, so its pages are already touched and each run
// measures the copy alone.
double memcpy_warm(std::size_t bytes, const std::uint8_t* src) {
    std::vector<std::uint8_t> dst(bytes, 1);
    return best_seconds(kRuns, [&] {
        std::memcpy(dst.data(), src, bytes);
        asm volatile("" : : "r"(dst.data()) : "memory");
    });
}

struct Row {
    const char* label;
    DataType dt;
    bool native;
    double slope;
};

}  // namespace

int main() {
    const unsigned all_threads = thread_cpu_count();
    std::printf("decode_bench: %llux%llux%llu voxels, kernels %s, F16C %s, %u threads available\n",
                static_cast<unsigned long long>(kDims[0]), static_cast<unsigned long long>(kDims[1]),
                static_cast<unsigned long long>(kDims[2]), isa_name(decode_kernel_variants().back().isa),
                half_kernel_variants().back().isa == Isa::F16c ? "yes" : "no", all_threads);

    // One buffer holding a 352-byte header and random voxel bytes for the widest type.
    const std::size_t max_bytes = kVoxels * 8;
    // 352 header bytes plus 8 bytes per voxel, enough for any row in the table below.
    auto buffer = ByteBuffer::allocate(352 + max_bytes).value();
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < buffer->size(); i += 8) {
        // Each 16-bit lane keeps only its low 14 bits, so every float is non-negative with its top
        // exponent bit clear: for float32 the exponent field stays at most 127, giving values
        // below 2.
        const std::uint64_t r = rng() & 0x3FFF3FFF3FFF3FFFull;  // keeps floats finite and moderate
        std::memcpy(buffer->data() + i, &r, std::min<std::size_t>(8, buffer->size() - i));
    }

    // Only the slope 1.0 row gets intercept 0; the I16, U8 and F32 rows are also timed through the
    // bare kernel below.
    const Row rows[] = {
        {"i16 native (vector)", DataType::I16, true, 2.0},
        {"i16 swapped (vector)", DataType::I16, false, 2.0},
        {"u8 (vector)", DataType::U8, true, 2.0},
        {"f32 native scaled (vector)", DataType::F32, true, 2.0},
        {"f32 swapped (vector)", DataType::F32, false, 2.0},
        {"f32 native unscaled (copy)", DataType::F32, true, 1.0},
        {"i32 native (pooled)", DataType::I32, true, 2.0},
        {"f16 native (pooled)", DataType::F16, true, 2.0},
        {"i64 swapped (pooled)", DataType::I64, false, 2.0},
        {"f64 native (pooled)", DataType::F64, true, 2.0},
    };

    std::printf("\n%-27s %6s | %-22s | %-22s | %-22s\n", "", "", "decode, 1 thread", "kernel, warm output",
                "decode, all threads");
    std::printf("%-27s %6s | %8s %13s | %8s %13s | %8s %13s\n", "case", "MB in", "GB/s", "x memcpy new", "GB/s",
                "x memcpy warm", "GB/s", "speedup");
    // Shared output for the kernel timings, written once at construction so every kernel run
    // writes to touched pages.
    std::vector<float> warm(kVoxels, 1.0f);
    for (const Row& row : rows) {
        const std::size_t bytes = kVoxels * bytes_per_voxel(row.dt);
        const NiftiImage img = image_over(row.dt, row.native, buffer, row.slope);
        const auto range = data_byte_range(*img.data.bytes()).value();
        const LinearScalingF32 s = voxel_scaling_f32(img.header);
        // Aborts on a failed decode so a failing call is never reported as a time; the empty asm
        // marks the result as used.
        auto decode = [&] {
            auto r = decode_bytes_to_f32(img, range, s.slope, s.intercept);
            if (!r.ok()) std::abort();
            asm volatile("" : : "r"(r->first()) : "memory");
        };
        const double mc_new = memcpy_new(bytes, buffer->data() + 352);
        const double mc_warm = memcpy_warm(bytes, buffer->data() + 352);
        // The same decode is timed under a one-thread limit and under the full count; t1 / tn
        // becomes the speedup column.
        const double t1 = with_thread_limit(1, [&] { return best_seconds(kRuns, decode); });
        const double tn = with_thread_limit(all_threads, [&] { return best_seconds(kRuns, decode); });
        // The vector loop alone, writing into memory already touched (no allocation, no page faults).
        const DecodeKernels& k = decode_kernels();
        const bool swap = !row.native;
        double tk = 0;
        // Only these three types get a kernel timing; for the rest tk stays 0 and the kernel
        // columns print dashes. The u8 kernel takes no swap flag, since a single byte has no
        // order.
        if (row.dt == DataType::I16) tk = best_seconds(kRuns, [&] { k.i16_to_f32(range.data(), kVoxels, swap, warm.data(), s.slope, s.intercept); });
        if (row.dt == DataType::U8) tk = best_seconds(kRuns, [&] { k.u8_to_f32(range.data(), kVoxels, warm.data(), s.slope, s.intercept); });
        if (row.dt == DataType::F32) tk = best_seconds(kRuns, [&] { k.f32_to_f32(range.data(), kVoxels, swap, warm.data(), s.slope, s.intercept); });
        const double gb = static_cast<double>(bytes) / 1e9;
        // The unscaled F32 row also prints dashes even though its kernel was timed, because its
        // slope of 1.0 fails the second test.
        if (tk > 0 && row.slope != 1.0) {
            // Each ratio divides times: mc_new / t1 above 1 means the decoder beats a copy into
            // new memory, e.g. 10 ms of memcpy against 8 ms of decode gives 1.25.
            std::printf("%-27s %6.1f | %8.2f %13.2f | %8.2f %13.2f | %8.2f %13.2f\n", row.label,
                        static_cast<double>(bytes) / 1e6, gb / t1, mc_new / t1, gb / tk, mc_warm / tk, gb / tn, t1 / tn);
        } else {
            std::printf("%-27s %6.1f | %8.2f %13.2f | %8s %13s | %8.2f %13.2f\n", row.label,
                        static_cast<double>(bytes) / 1e6, gb / t1, mc_new / t1, "-", "-", gb / tn, t1 / tn);
        }
    }
    std::printf("\nmemcpy of the i16 bytes: new block %.2f GB/s, warm block %.2f GB/s\n",
                static_cast<double>(kVoxels * 2) / 1e9 / memcpy_new(kVoxels * 2, buffer->data() + 352),
                static_cast<double>(kVoxels * 2) / 1e9 / memcpy_warm(kVoxels * 2, buffer->data() + 352));
    return 0;
}
