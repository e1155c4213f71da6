// orientation.cpp - orientation code text, orientation from an affine, and 3-D reorientation.
#include "transforms/orientation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "error/format.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"
#include "platform/parallel.hpp"
#include "transforms/stored_voxels.hpp"

namespace quarn {

namespace {

constexpr char kLetters[6] = {'R', 'L', 'A', 'P', 'S', 'I'};

Error invalid_orientation_text(std::string_view text) {
    return Error::invalid_orientation(
        format("Invalid orientation code '{}'. Expected 3-letter code like 'RAS' or 'LPS' using R/L (right/left), "
               "A/P (anterior/posterior), S/I (superior/inferior).",
               text));
}

}  // namespace

Result<OrientationCode> OrientationCode::parse(std::string_view text) {
    // Every valid code is three ASCII bytes; a byte of a longer UTF-8 character matches no letter.
    if (text.size() != 3) return invalid_orientation_text(text);
    OrientationCode code;
    for (std::size_t i = 0; i < 3; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::size_t found = 6;
        for (std::size_t k = 0; k < 6; ++k) {
            if (kLetters[k] == c) found = k;
        }
        if (found == 6) return invalid_orientation_text(text);
        code.axes[i] = static_cast<std::uint8_t>(found);
    }
    return code;
}

std::string OrientationCode::to_string() const {
    std::string out(3, ' ');
    for (std::size_t i = 0; i < 3; ++i) out[i] = kLetters[axes[i] % 6];
    return out;
}

bool OrientationCode::names_distinct_world_axes() const {
    const int x = axes[0] / 2, y = axes[1] / 2, z = axes[2] / 2;
    return x != y && x != z && y != z;
}

AffineMatrixF32 affine_f32(const NiftiHeader& header) {
    const AffineMatrix affine = header.affine();
    AffineMatrixF32 out{};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) out[r][c] = static_cast<float>(affine[r][c]);
    return out;
}

OrientationCode orientation_from_affine(const AffineMatrixF32& m) {
    // Below one unit in the last place of 1.0f a column carries no direction.
    constexpr float kDegenerate = 1.1920929e-7f;  // 2^-23
    constexpr std::uint8_t kPositional[3] = {0, 2, 4};  // R, A, S
    OrientationCode code;
    for (std::size_t j = 0; j < 3; ++j) {
        const float x = m[0][j], y = m[1][j], z = m[2][j];
        const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
        const float sum = (ax + ay) + az;
        // Comparisons are strict and false for NaN: ties go to the later world axis, and a NaN
        // column is never degenerate.
        if (sum < kDegenerate) {
            code.axes[j] = kPositional[j];
        } else if (ax > ay && ax > az) {
            code.axes[j] = x > 0 ? 0 : 1;
        } else if (ay > az) {
            code.axes[j] = y > 0 ? 2 : 3;
        } else {
            code.axes[j] = z > 0 ? 4 : 5;
        }
    }
    return code;
}

namespace transforms::orientation {

namespace {

// 64 x 64 float32 outputs (16 KiB) stay in the first-level cache with the source runs and output rows they
// join.
constexpr std::size_t kTile = 64;
// Pieces of about 64 Ki outputs keep a 256x256x176 volume in ~180 pool tasks, each long enough that its
// start-up cost is lost in the copy.
constexpr std::size_t kPieceElements = std::size_t{1} << 16;
// Reversed or strided runs are converted through a scratch row of this many elements.
constexpr std::size_t kRunChunk = 1024;

// Stored voxels read in place: the first logical voxel's bytes and the element step of each of the three
// axes, converted to float32 by `decode`.
struct VoxelSource {
    const std::uint8_t* first = nullptr;
    std::array<std::int64_t, 3> strides{};
    const F32RunDecoder* decode = nullptr;
};

// A column-major float32 output whose axis j walks the source `step[j]` elements at a time from `start`.
class AxisGather {
public:
    AxisGather(const VoxelSource& source, const std::array<std::size_t, 3>& perm, const std::array<bool, 3>& flip,
               const std::array<std::uint64_t, 3>& shape)
        : source_(source), esize_(static_cast<std::int64_t>(source.decode->element_size())), shape_(shape) {
        // Offsets stay integers from the first logical voxel and become addresses only of voxels that exist,
        // so walking a reversed axis never forms a pointer before the block.
        for (std::size_t j = 0; j < 3; ++j) {
            const std::int64_t stride = source.strides[perm[j]];
            step_[j] = flip[j] ? -stride : stride;
            if (flip[j] && shape[j] > 0) start_ += static_cast<std::int64_t>(shape[j] - 1) * stride;
        }
    }

    Status run(float* out) const {
        for (std::uint64_t n : shape_)
            if (n == 0) return {};
        // The axis along which the source voxels lie side by side: its runs convert straight from the stored
        // bytes. Axis 0 too gives whole output rows; another one is turned into rows through tiles.
        for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            if (shape_[k] > 1 && (step_[k] == 1 || step_[k] == -1)) return k == 0 ? rows(out) : tiles(k, out);
        }
        return rows(out);
    }

private:
    const std::uint8_t* at(std::int64_t offset) const { return source_.first + offset * esize_; }

    // n outputs from source offset `offset`, `step` elements apart.
    void convert_run(std::int64_t offset, std::int64_t step, std::size_t n, float* dst) const {
        const F32RunDecoder& decode = *source_.decode;
        if (step == 1) {
            decode(at(offset), n, dst);
            return;
        }
        if (step == -1 && decode.copies_bits()) {
            // Floats copied as they are, aligned to their size: reversed straight from the source.
            const float* last = reinterpret_cast<const float*>(at(offset));
            for (std::size_t i = 0; i < n; ++i) dst[i] = *(last - static_cast<std::ptrdiff_t>(i));
            return;
        }
        alignas(64) float scratch[kRunChunk];
        alignas(64) std::uint8_t gathered[kRunChunk * 8];
        for (std::size_t done = 0; done < n;) {
            const std::size_t len = std::min(kRunChunk, n - done);
            const std::int64_t first = offset + static_cast<std::int64_t>(done) * step;
            if (step == -1) {
                // The run's lowest address is its last output.
                decode(at(first - static_cast<std::int64_t>(len - 1)), len, scratch);
                for (std::size_t i = 0; i < len; ++i) dst[done + i] = scratch[len - 1 - i];
            } else {
                for (std::size_t i = 0; i < len; ++i)
                    std::memcpy(gathered + i * esize_, at(first + static_cast<std::int64_t>(i) * step), esize_);
                decode(gathered, len, dst + done);
            }
            done += len;
        }
    }

    // Output rows (axis 0) converted one source run each, rows shared out over the pool.
    Status rows(float* out) const {
        const std::size_t n0 = shape_[0], n1 = shape_[1];
        const std::size_t count = n1 * shape_[2];
        return parallel_for(count, std::max<std::size_t>(1, kPieceElements / n0), [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
                const auto i1 = static_cast<std::int64_t>(r % n1), i2 = static_cast<std::int64_t>(r / n1);
                convert_run(start_ + i1 * step_[1] + i2 * step_[2], step_[0], n0, out + r * n0);
            }
        });
    }

    // A blocked transpose: the source runs along output axis k (k = 1 or 2) fill a tile of kTile x kTile
    // outputs, which is written out as kTile rows of output axis 0. Tiles go in the output's memory order.
    Status tiles(std::size_t k, float* out) const {
        const std::size_t m = 3 - k;  // the third axis, stepped one index at a time
        const std::size_t n0 = shape_[0], nk = shape_[k], nm = shape_[m];
        const std::size_t t0 = (n0 + kTile - 1) / kTile, tk = (nk + kTile - 1) / kTile;
        const std::array<std::size_t, 3> out_stride{1, n0, n0 * shape_[1]};
        const std::size_t count = t0 * tk * nm;
        return parallel_for(count, kPieceElements / (kTile * kTile), [&](std::size_t b, std::size_t e) {
            alignas(64) float tile[kTile * kTile];
            for (std::size_t flat = b; flat < e; ++flat) {
                const std::size_t c0 = flat % t0, rest = flat / t0;
                // Axis 2 is the slower of k and m in the output.
                const std::size_t ck = k == 1 ? rest % tk : rest / nm;
                const std::size_t im = k == 1 ? rest / tk : rest % nm;
                const std::size_t a0 = c0 * kTile, ak = ck * kTile;
                const std::size_t b0 = std::min(kTile, n0 - a0), bk = std::min(kTile, nk - ak);
                const std::int64_t base = start_ + static_cast<std::int64_t>(a0) * step_[0] +
                                          static_cast<std::int64_t>(ak) * step_[k] +
                                          static_cast<std::int64_t>(im) * step_[m];
                // A run walking backwards is converted from its lowest address and read back to front.
                const bool backwards = step_[k] == -1;
                const std::int64_t lowest = backwards ? -static_cast<std::int64_t>(bk - 1) : 0;
                for (std::size_t a = 0; a < b0; ++a)
                    (*source_.decode)(at(base + static_cast<std::int64_t>(a) * step_[0] + lowest), bk, tile + a * kTile);
                for (std::size_t t = 0; t < bk; ++t) {
                    float* row = out + a0 + (ak + t) * out_stride[k] + im * out_stride[m];
                    const float* column = tile + (backwards ? bk - 1 - t : t);
                    for (std::size_t a = 0; a < b0; ++a) row[a] = column[a * kTile];
                }
            }
        });
    }

    VoxelSource source_;
    std::int64_t esize_;
    std::array<std::uint64_t, 3> shape_;
    std::array<std::int64_t, 3> step_{};
    std::int64_t start_ = 0;
};

// A new column-major float32 array: output axis j reads source axis perm[j], reversed when flip[j] is set.
// One pass converts, permutes and flips.
Result<NdArray<float>> gather_axes(const VoxelSource& source, const std::array<std::size_t, 3>& perm,
                                   const std::array<bool, 3>& flip, const std::array<std::uint64_t, 3>& out_shape) {
    auto created = NdArray<float>::uninit_column_major(Shape(out_shape.begin(), out_shape.end()));
    if (!created.ok()) return Error::allocation_failed(format("Failed to create permuted array: {}", created.error().display()));
    NdArray<float> output = std::move(created).value();
    QUARN_TRY_STATUS(AxisGather(source, perm, flip, out_shape).run(output.block_data()));
    return output;
}

// The image's voxels where they lie, with the float32 rule of its storage.
Result<VoxelSource> voxel_source(const NiftiImage& image, const F32RunDecoder& decode) {
    QUARN_TRY(const transforms::VoxelsInPlace stored, transforms::VoxelsInPlace::of(image));
    if (stored.strides.size() != 3) return shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape);
    VoxelSource source{stored.first, {}, &decode};
    for (std::size_t j = 0; j < 3; ++j) source.strides[j] = stored.strides[j];
    return source;
}

}  // namespace

Result<NdArray<float>> permute_axes_f32(const NdArray<float>& input, const std::array<std::size_t, 3>& perm,
                                        const std::array<std::uint64_t, 3>& out_shape) {
    for (std::size_t j = 0; j < 3; ++j) {
        if (input.ndim() != 3 || perm[j] > 2 || input.shape()[perm[j]] != out_shape[j]) {
            return shape_error_to_invalid_dimensions(ShapeErrorKind::IncompatibleShape);
        }
    }
    const F32RunDecoder copy = F32RunDecoder::float32_copy();
    VoxelSource source{reinterpret_cast<const std::uint8_t*>(input.first()), {}, &copy};
    for (std::size_t j = 0; j < 3; ++j) source.strides[j] = input.strides()[j];
    return gather_axes(source, perm, {false, false, false}, out_shape);
}

Result<NiftiImage> reorient(const NiftiImage& image, OrientationCode target) {
    // A target naming one world axis twice has no meaningful permutation: refuse it before any work.
    if (!target.names_distinct_world_axes()) {
        return Error::invalid_orientation(
            format("Orientation code '{}' names a world axis more than once; R/L, A/P and S/I must each appear once.",
                   target.to_string()));
    }
    if (image.shape.size() != 3) {
        return Error::invalid_dimensions(format("reorient requires a 3D image, got {} dimensions", image.shape.size()));
    }
    // Orientation and the new affine both come from the single-precision rounding of the affine.
    const AffineMatrixF32 a = affine_f32(image.header);
    const OrientationCode current = orientation_from_affine(a);
    if (!current.names_distinct_world_axes()) {
        return Error::invalid_affine(format(
            "cannot reorient: affine does not define three distinct spatial axes (detected {})", current.to_string()));
    }
    if (current == target) return image.clone();

    std::array<std::size_t, 3> perm{};
    std::array<bool, 3> flip{};
    for (std::size_t j = 0; j < 3; ++j) {
        const int world_axis = target.axes[j] / 2;
        for (std::size_t source = 0; source < 3; ++source) {
            if (current.axes[source] / 2 == world_axis) {
                perm[j] = source;
                flip[j] = current.axes[source] != target.axes[j];
                break;
            }
        }
    }
    const std::array<std::uint64_t, 3> new_shape = gather_by_axes(image.shape, perm);
    const F32RunDecoder decode = F32RunDecoder::of(image);
    QUARN_TRY(const VoxelSource source, voxel_source(image, decode));
    QUARN_TRY(NdArray<float> reoriented, gather_axes(source, perm, flip, new_shape));

    AffineMatrixF32 moved{};
    for (std::size_t r = 0; r < 3; ++r) {
        float shift = 0.0f;
        for (std::size_t j = 0; j < 3; ++j) {
            const float column = a[r][perm[j]];
            moved[r][j] = flip[j] ? -column : column;
            // A flipped axis starts at the far end of its source axis.
            if (flip[j]) shift = shift + column * static_cast<float>(new_shape[j] - 1);
        }
        moved[r][3] = a[r][3] + shift;
    }
    moved[3] = {0.0f, 0.0f, 0.0f, 1.0f};

    NiftiHeader header = image.header.clone();
    header.ndim = 3;
    for (std::size_t j = 0; j < 3; ++j) header.dim[j] = static_cast<std::int64_t>(new_shape[j]);
    for (std::size_t j = 3; j < 7; ++j) header.dim[j] = 1;
    header.datatype = DataType::F32;
    header.scl_slope = 1.0;
    header.scl_inter = 0.0;
    header.pixdim.fill(1.0);
    header.set_affine_f32(moved);
    return NiftiImage::from_parts(std::move(header), ImageData(TypedArray(std::move(reoriented))));
}

}  // namespace transforms::orientation

}  // namespace quarn
