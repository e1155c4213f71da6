// save.cpp - an image's volumes encoded, checked for what the decoder gives back, and written as zstd frames.
#include "jvol/image/save.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "error/format.hpp"
#include "jvol/codec/encoding.hpp"
#include "jvol/codec/limits.hpp"
#include "jvol/file_io.hpp"
#include "jvol/image/samples.hpp"
#include "platform/file_access.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn::jvol {

namespace {

using codec::Shape3;

bool is_integer(DataType t) {
    switch (t) {
        case DataType::F16:
        case DataType::BF16:
        case DataType::F32:
        case DataType::F64: return false;
        default: return true;
    }
}

// The sample type a datatype is coded as; types without one of their own go through doubles.
JvolDtype sample_type_for(DataType t) {
    switch (t) {
        case DataType::U8: return JvolDtype::U8;
        case DataType::I16: return JvolDtype::I16;
        case DataType::I32: return JvolDtype::I32;
        case DataType::U16: return JvolDtype::U16;
        case DataType::F32: return JvolDtype::F32;
        default: return JvolDtype::F64;
    }
}

// What the lossless coder stores for a physical sample, as its decoder gives it back.
double lossless_round_trip(double x, JvolDtype dtype) {
    switch (dtype) {
        case JvolDtype::U8: return saturate_round<std::uint8_t>(x);
        case JvolDtype::U16: return saturate_round<std::uint16_t>(x);
        case JvolDtype::I16: return saturate_round<std::int16_t>(x);
        case JvolDtype::I32: return saturate_round<std::int32_t>(x);
        case JvolDtype::F32: return static_cast<double>(static_cast<float>(x));
        case JvolDtype::F64: break;
    }
    return x;
}

// The least voxels one piece of the save's pool loops covers: below it a task costs more than its work.
constexpr std::uint64_t kVoxelsPerPiece = std::uint64_t{1} << 16;

// Whether a lossless file of this sample type loads back every stored value of `stored` exactly. The
// answer does not depend on the order the values are looked at, so a gap-free block is read in memory
// order on the pool.
template <class T>
bool reproduces(const NdArray<T>& stored, JvolDtype dtype, const SampleScaling& s) {
    const bool integer_sample = is_integer_sample(dtype);
    const auto value_reproduced = [&](T v) {
        const double x = lossless_round_trip(physical_from_stored(v, s), dtype);
        return same_stored_value(stored_from_lossless_sample<T>(x, integer_sample, s), v);
    };
    const T* block = stored.block_data();
    const std::size_t count = stored.size();
    if (count != 0 && stored.layout().is_contiguous()) {
        const T* lowest = block + stored.layout().lowest_offset();
        std::atomic<bool> exact{true};
        const Status run = parallel_for(count, kVoxelsPerPiece, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end && exact.load(std::memory_order_relaxed); ++i)
                if (!value_reproduced(lowest[i])) exact.store(false, std::memory_order_relaxed);
        });
        if (run.ok()) return exact.load();
        // The pool could not run the check; it runs below on this thread.
    }
    bool exact = true;
    stored.layout().for_each_column_major([&](std::int64_t p) { exact = exact && value_reproduced(block[p]); });
    return exact;
}

// The first sample type, in order of compactness, under which a lossless file gives back the stored
// values exactly. Unscaled images of every type but the two 64-bit integers need no look: their table
// type holds each value as it is.
std::optional<JvolDtype> exact_sample_type(const TypedArray& stored, DataType datatype, const SampleScaling& s) {
    const JvolDtype table = sample_type_for(datatype);
    if (s.identity && datatype != DataType::I64 && datatype != DataType::U64) return table;
    const JvolDtype candidates[] = {table, JvolDtype::I32, JvolDtype::F32, JvolDtype::F64};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (i > 0 && candidates[i] == table) continue;
        if (stored.visit([&](const auto& a) { return reproduces(a, candidates[i], s); })) return candidates[i];
    }
    return std::nullopt;
}

// Volume t of a 3-D or 4-D array of any layout, as the encoder's row-major doubles with the scaling
// applied. Tiles over axes 0 and 2 keep both a column-major source and the row-major target in cache;
// runs of axis-1 indices go to the pool.
template <class T>
Status gather_volume(const NdArray<T>& stored, std::uint64_t t, const SampleScaling& s, NdArray<double>& out) {
    constexpr std::uint64_t kTile = 32;
    const Shape3 n = codec::volume_shape(out);
    // An empty volume may still have huge sizes on its other axes; never cut them into pieces.
    if (n[0] == 0 || n[1] == 0 || n[2] == 0) return {};
    const Strides& st = stored.strides();
    const T* first = stored.first() + (stored.ndim() == 4 ? static_cast<std::int64_t>(t) * st[3] : 0);
    double* x = out.block_data();
    const std::uint64_t grain = std::max<std::uint64_t>(kVoxelsPerPiece / (n[0] * n[2]), 1);
    return parallel_for(n[1], grain, [&](std::size_t begin, std::size_t end) {
        for (std::uint64_t i1 = begin; i1 < end; ++i1) {
            for (std::uint64_t a0 = 0; a0 < n[0]; a0 += kTile) {
                for (std::uint64_t a2 = 0; a2 < n[2]; a2 += kTile) {
                    for (std::uint64_t i0 = a0; i0 < std::min(n[0], a0 + kTile); ++i0) {
                        const T* row =
                            first + static_cast<std::int64_t>(i0) * st[0] + static_cast<std::int64_t>(i1) * st[1];
                        double* dst = x + (i0 * n[1] + i1) * n[2];
                        for (std::uint64_t i2 = a2; i2 < std::min(n[2], a2 + kTile); ++i2)
                            dst[i2] = physical_from_stored(row[static_cast<std::int64_t>(i2) * st[2]], s);
                    }
                }
            }
        }
    });
}

Status refuse_volume(std::uint64_t t, const std::string& problem) {
    return Error::configuration(format("jvol::save refuses volume {}: {}", t, problem));
}

Status save_checked(const NiftiImage& image, const std::string& path, const JvolOptions& options) {
    const Shape& shape = image.shape;
    const std::size_t rank = shape.size();
    if (rank != 3 && rank != 4)
        return Error::invalid_dimensions(
            format("jvol::save requires a 3D or 4D image, got {}D (shape {})", rank, format_list(shape)));
    const std::uint8_t quality = options.effective_quality();
    const DataType datatype = image.header.datatype;
    if (quality != 0 && is_integer(datatype))
        return Error::configuration(format(
            "jvol lossy encoding (quality={}%) is not supported for integer dtype {}; use JvolOptions::lossless() "
            "for integer/label volumes to avoid corrupting values",
            static_cast<unsigned>(quality), short_name(datatype)));
    const std::uint64_t volumes = rank == 4 ? shape[3] : 1;
    // A file without volumes could be written but never loaded.
    if (volumes == 0)
        return Error::invalid_dimensions(
            format("jvol::save requires at least one volume, got shape {}", format_list(shape)));
    const Shape3 volume_shape{shape[0], shape[1], shape[2]};
    std::uint64_t voxels = 0;
    if (__builtin_mul_overflow(shape[0], shape[1], &voxels) || __builtin_mul_overflow(voxels, shape[2], &voxels))
        voxels = std::numeric_limits<std::uint64_t>::max();
    // Refused before a voxel is read: the decoder's cap, and a block's 32-bit value count.
    codec::encoding::EncodeDiagnostics size_check;
    size_check.voxels = voxels;
    if (size_check.over_voxel_cap()) return refuse_volume(0, *size_check.problem());

    const SampleScaling s(voxel_scaling(image.header));
    QUARN_TRY(const TypedArray stored, image.to_owned_data());
    JvolDtype sample_type = sample_type_for(datatype);
    if (quality == 0) {
        const auto exact = exact_sample_type(stored, datatype, s);
        if (!exact)
            return Error::configuration(format(
                "jvol lossless encoding cannot store this {} image exactly: no jvol sample type gives back its "
                "stored values under its scaling (slope {}, intercept {})",
                short_name(datatype), s.slope, s.inter));
        sample_type = *exact;
    }

    JvolFile file;
    file.channels.reserve(static_cast<std::size_t>(volumes));
    QUARN_TRY(NdArray<double> work, codec::allocate_volume<double>(volume_shape));
    for (std::uint64_t t = 0; t < volumes; ++t) {
        QUARN_TRY_STATUS(stored.visit([&](const auto& a) { return gather_volume(a, t, s, work); }));
        QUARN_TRY(codec::encoding::EncodeOutput encoded, codec::encoding::encode_volume(work, quality, sample_type));
        if (const auto problem = encoded.diagnostics.problem()) return refuse_volume(t, *problem);
        file.metadata.wavelet = encoded.wavelet;
        file.metadata.levels = encoded.levels;
        file.channels.push_back(std::move(encoded.volume));
    }
    file.metadata.shape = volume_shape;
    file.metadata.num_channels = volumes;
    const AffineMatrix affine = image.header.affine();
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) file.metadata.affine[r * 4 + c] = affine[r][c];
    file.metadata.dtype = sample_type;
    file.metadata.quality = quality;
    file.datatype = datatype_code(datatype);
    // The scaling the samples were computed with, so the load inverts exactly that: a slope of 0 is
    // stored as 1, and a slope that is not finite (unscaled data) as 1 with intercept 0.
    file.scl_slope = s.slope;
    file.scl_inter = s.inter;
    // write_file ends the file with the checksum frame; the record says so, so losing that frame is noticed.
    file.flags = kChecksumFrameFollows;
    QUARN_TRY(const std::vector<std::uint8_t> record, file.serialize());
    return write_file(path, record, quality);
}

}  // namespace

Status write_file(const std::string& path, std::span<const std::uint8_t> record, std::uint8_t quality) {
    QUARN_TRY(auto file, OutputFile::create(path));
    QUARN_TRY_STATUS(compress_stream(record, zstd_level_for_quality(quality),
                                     [&](const std::uint8_t* p, std::size_t n) { return file->write(p, n); }));
    return file->commit();
}

Status save(const NiftiImage& image, const std::string& path, const JvolOptions& options) {
    try {
        return save_checked(image, path, options);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed("saving a jvol file");
    } catch (const std::length_error&) {
        return Error::allocation_failed("saving a jvol file");
    }
}

Status save_default(const NiftiImage& image, const std::string& path) {
    return save(image, path, JvolOptions::lossless_options());
}

}  // namespace quarn::jvol
