// load.cpp - decoding every volume of a .jvol file and assembling them, converted, into one image.
#include "jvol/image/load.hpp"

#include <new>
#include <utility>

#include "jvol/codec/decoding.hpp"
#include "jvol/codec/file_order.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/file_io.hpp"
#include "jvol/image/samples.hpp"

namespace quarn::jvol {

namespace {

using codec::Shape3;

Error no_channels() { return Error::invalid_dimensions("jvol file has no channels"); }

bool is_half_or_single(DataType t) { return t == DataType::F32 || t == DataType::F16 || t == DataType::BF16; }

// The result being built: one column-major array of the target type holding every volume in turn,
// so a volume's samples land at their file-order index plus t times the voxel count.
class ImageAssembler {
public:
    static Result<ImageAssembler> create(DataType target, const Shape3& shape, std::size_t count) {
        Shape full(shape.begin(), shape.end());
        if (count > 1) full.push_back(count);
        ImageAssembler out;
        out.shape_ = shape;
        out.voxels_ = shape[0] * shape[1] * shape[2];  // within the decoders' cap, checked before
        QUARN_TRY(out.array_, visit_element_type(element_type_of_datatype(target), [&](auto tag) -> Result<TypedArray> {
            using T = typename decltype(tag)::type;
            QUARN_TRY(NdArray<T> a, NdArray<T>::uninit_column_major(std::move(full)));
            return TypedArray(std::move(a));
        }));
        return out;
    }

    // Volume t, decoded row-major in doubles or floats.
    template <class F>
    void put(std::size_t t, const NdArray<F>& volume, const SampleScaling& scaling) {
        array_.visit([&](auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            T* out = a.block_data() + t * voxels_;
            const F* in = volume.block_data();
            codec::for_each_in_file_order_tiles(shape_, [&](std::size_t row, std::size_t file) {
                out[file] = stored_from_physical<T>(in[row], scaling);
            });
        });
    }

    // Volume t of a lossless file, straight from its block: the samples are already in file order.
    void put_lossless(std::size_t t, const EncodedBlock& block, JvolDtype dtype, const SampleScaling& scaling) {
        array_.visit([&](auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            T* out = a.block_data() + t * voxels_;
            if constexpr (std::is_integral_v<T>) {
                // Unscaled integer samples into an integer type: the quotient is the integer itself,
                // so rounding it is a no-op and only the saturation remains.
                if (scaling.identity && put_integers_unscaled(out, block, dtype)) return;
            }
            const bool integer_sample = is_integer_sample(dtype);
            codec::decoding::for_each_lossless_sample(block.data, voxels_, dtype, [&](std::size_t m, double x) {
                out[m] = stored_from_lossless_sample<T>(x, integer_sample, scaling);
            });
        });
    }

    template <class T>
    bool put_integers_unscaled(T* out, const EncodedBlock& block, JvolDtype dtype) {
        auto put = [&](auto element) {
            using U = decltype(element);
            codec::decoding::for_each_delta_element<std::make_unsigned_t<U>>(
                block.data, voxels_, [&](std::size_t m, std::make_unsigned_t<U> e) {
                    out[m] = saturate_integer<T>(static_cast<U>(e));
                });
        };
        switch (dtype) {
            case JvolDtype::U8: put(std::uint8_t{}); return true;
            case JvolDtype::U16: put(std::uint16_t{}); return true;
            case JvolDtype::I16: put(std::int16_t{}); return true;
            case JvolDtype::I32: put(std::int32_t{}); return true;
            case JvolDtype::F32:
            case JvolDtype::F64: return false;
        }
        return false;
    }

    NiftiImage finish(double slope, double inter) && {
        NiftiImage image = NiftiImage::from_array(std::move(array_));
        image.header.scl_slope = slope;
        image.header.scl_inter = inter;
        return image;
    }

private:
    TypedArray array_;
    Shape3 shape_{};
    std::uint64_t voxels_ = 0;
};

template <class F>
Result<NiftiImage> assemble(std::vector<NdArray<F>> volumes, DataType target, double slope, double inter) {
    if (volumes.empty()) return no_channels();
    QUARN_TRY(ImageAssembler assembler, ImageAssembler::create(target, codec::volume_shape(volumes.front()), volumes.size()));
    const SampleScaling scaling(slope, inter);
    for (std::size_t t = 0; t < volumes.size(); ++t) {
        assembler.put(t, volumes[t], scaling);
        volumes[t] = NdArray<F>();  // consumed: its memory goes as soon as it is placed
    }
    return std::move(assembler).finish(slope, inter);
}

// The checks of a volume's decoder that need no decoding: every size the volume states against the
// shape and against what its blocks can hold. Run over all volumes before the result is allocated.
Status check_volume_sizes(const EncodedVolume& volume, const JvolMetadata& m,
                          const std::vector<codec::subbands::Subband>& layout) {
    if (m.quality == 0) {
        QUARN_TRY_STATUS(codec::decoding::check_lossless(volume.blocks, m.shape, m.dtype));
        return {};
    }
    QUARN_TRY_STATUS(codec::decoding::check_shape(m.shape));
    // The decoder's own messages for these two come from decoding the volume (below).
    if (m.levels > codec::kMaxDecoderLevels || volume.blocks.size() != layout.size())
        return Error::invalid_file_format("jvol volume does not match its layout");
    return codec::decoding::check_subband_blocks(volume.blocks, layout, 0);
}

Result<NdArray<double>> decode_f64(const EncodedVolume& volume, const JvolMetadata& m) {
    return codec::decoding::decode_volume(volume, m);
}

Result<NdArray<float>> decode_f32(const EncodedVolume& volume, const JvolMetadata& m) {
    return codec::subbands::decode_volume_f32(volume.blocks, volume.min, volume.range, volume.step, m.shape,
                                              m.wavelet, m.levels, m.dtype);
}

// Decodes every volume in order into the assembler; the first failure stops the load.
template <class F, class Decode>
Result<NiftiImage> decode_and_assemble(const JvolFile& file, DataType target, Decode decode) {
    const JvolMetadata& m = file.metadata;
    if (file.channels.empty()) return no_channels();
    const auto layout = m.quality != 0 && m.levels <= codec::kMaxDecoderLevels
                            ? codec::subbands::subband_layout(m.shape, m.levels)
                            : std::vector<codec::subbands::Subband>{};
    for (std::size_t t = 0; t < file.channels.size(); ++t) {
        Status sizes = check_volume_sizes(file.channels[t], m, layout);
        if (sizes.ok()) continue;
        // Volume t cannot decode: report what decoding the volumes in order reports first. Each
        // decoder checks its sizes before it allocates, so the failing one stops early.
        for (std::size_t u = 0; u <= t; ++u) {
            if (m.quality == 0) {
                QUARN_TRY_STATUS(codec::decoding::check_lossless(file.channels[u].blocks, m.shape, m.dtype));
            } else {
                QUARN_TRY_STATUS(decode(file.channels[u], m));
            }
        }
        return std::move(sizes).error();
    }
    QUARN_TRY(ImageAssembler assembler, ImageAssembler::create(target, m.shape, file.channels.size()));
    const SampleScaling scaling(file.scl_slope, file.scl_inter);
    for (std::size_t t = 0; t < file.channels.size(); ++t) {
        if (m.quality == 0) {
            assembler.put_lossless(t, file.channels[t].blocks.front(), m.dtype, scaling);
        } else {
            QUARN_TRY(const NdArray<F> volume, decode(file.channels[t], m));
            assembler.put(t, volume, scaling);
        }
    }
    return std::move(assembler).finish(file.scl_slope, file.scl_inter);
}

}  // namespace

Result<DataType> target_datatype(const JvolFile& file, std::uint16_t requested) {
    const auto stored = datatype_from_code(file.datatype);
    if (!stored) return Error::unsupported_data_type(file.datatype);
    if (requested == kSavedDatatype) return *stored;
    const auto wanted = datatype_from_code(requested);
    if (!wanted) return Error::unsupported_data_type(static_cast<std::int16_t>(requested));
    return *wanted;
}

void set_file_affine(NiftiImage& image, const std::array<double, 16>& affine) {
    AffineMatrix m{};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) m[r][c] = affine[r * 4 + c];
    image.header.set_affine(m);
}

Result<NiftiImage> assemble_image_f64(std::vector<NdArray<double>> volumes, DataType target, double scl_slope,
                                      double scl_inter) try {
    return assemble(std::move(volumes), target, scl_slope, scl_inter);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("assembling a jvol image");
}

Result<NiftiImage> assemble_image_f32(std::vector<NdArray<float>> volumes, DataType target, double scl_slope,
                                      double scl_inter) try {
    return assemble(std::move(volumes), target, scl_slope, scl_inter);
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("assembling a jvol image");
}

Result<NiftiImage> load(const std::string& path, std::uint16_t requested, struct stat* opened,
                        FileAccess* access) try {
    QUARN_TRY(const JvolFile file, read_file(path, opened, access));
    QUARN_TRY(const DataType target, target_datatype(file, requested));
    NiftiImage image;
    if (file.metadata.quality != 0 && is_half_or_single(target)) {
        QUARN_TRY(image, decode_and_assemble<float>(file, target, decode_f32));
    } else {
        QUARN_TRY(image, decode_and_assemble<double>(file, target, decode_f64));
    }
    set_file_affine(image, file.metadata.affine);
    return image;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("loading a jvol file");
}

}  // namespace quarn::jvol
