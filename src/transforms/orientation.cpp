// orientation.cpp - orientation code text, orientation from an affine, and 3-D reorientation.
#include "transforms/orientation.hpp"

#include <cmath>

#include "error/format.hpp"
#include "kernels/layout.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"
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

// Stored voxels read in place: the first logical voxel's bytes and the element step of each of the three
// axes, converted to float32 by `decode`.
struct VoxelSource {
    const std::uint8_t* first = nullptr;
    std::array<std::int64_t, 3> strides{};
    const F32RunDecoder* decode = nullptr;
};

// A new column-major float32 array: output axis j reads source axis perm[j], reversed when flip[j] is set.
// One pass of the layout copy converts, permutes and flips: runs along the source's fastest axis, turned
// into output rows through tiles when that axis is not output axis 0.
Result<NdArray<float>> gather_axes(const VoxelSource& source, const std::array<std::size_t, 3>& perm,
                                   const std::array<bool, 3>& flip, const std::array<std::uint64_t, 3>& out_shape) {
    auto created = NdArray<float>::uninit_column_major(Shape(out_shape.begin(), out_shape.end()));
    if (!created.ok()) return Error::allocation_failed(format("Failed to create permuted array: {}", created.error().display()));
    NdArray<float> output = std::move(created).value();
    const F32RunDecoder& decode = *source.decode;
    const auto esize = static_cast<std::int64_t>(decode.element_size());
    Strides steps(3);
    // Offsets stay integers from the first logical voxel and become an address only once they name a voxel
    // that exists, so a reversed axis never forms a pointer before the block.
    std::int64_t start = 0;
    bool empty = false;
    for (std::size_t j = 0; j < 3; ++j) {
        const std::int64_t stride = source.strides[perm[j]];
        steps[j] = flip[j] ? -stride : stride;
        empty |= out_shape[j] == 0;
        if (flip[j] && out_shape[j] > 0) start += static_cast<std::int64_t>(out_shape[j] - 1) * stride;
    }
    if (empty) return output;
    const auto convert = [&](const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
        decode(src, count, reinterpret_cast<float*>(dst));
    };
    const RunConversion conversion(convert);
    const LayoutCopy copy{output.shape(), source.first + start * esize, steps, decode.element_size(),
                          reinterpret_cast<std::uint8_t*>(output.block_data()), output.strides(), sizeof(float)};
    // Floats whose bits are kept move as they are, through the reversing and turning loops.
    QUARN_TRY_STATUS(copy_across_layouts(copy, decode.copies_bits() ? nullptr : &conversion));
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
