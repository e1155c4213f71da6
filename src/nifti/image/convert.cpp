// convert.cpp - the four scaled conversions (f32, f64, f16, bf16) and the datatype conversion.
#include "nifti/image/convert.hpp"

#include <algorithm>
#include <type_traits>

#include "array/saturate.hpp"
#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "kernels/layout.hpp"
#include "nifti/image/decode.hpp"
#include "nifti/image/image.hpp"

namespace quarn {

namespace {

// Which layout a conversion gives: the source's memory order whenever it is one gap-free block (reversed or
// permuted axes included), or only when it is row- or column-major (dense: what tensor frameworks take),
// anything else becoming row-major; or column-major always.
enum class ResultOrder { Kept, Dense, ColumnMajor };

bool keeps_memory_order(const ArrayLayout& layout, ResultOrder order) {
    switch (order) {
        case ResultOrder::Kept: return layout.is_contiguous();
        case ResultOrder::Dense: return layout.is_row_major() || layout.is_column_major();
        case ResultOrder::ColumnMajor: return layout.is_column_major();
    }
    return false;
}

ArrayLayout new_layout(const Shape& shape, ResultOrder order) {
    return order == ResultOrder::ColumnMajor ? ArrayLayout::column_major(shape) : ArrayLayout::row_major(shape);
}

// Maps every element of `src` into a new array by `bulk(in, out, n)`, which converts n adjacent
// elements. A source kept in its memory order is converted in that order and its strides kept, the first
// element at the same distance from the lowest address; any other source gives a row-major (or column-major)
// array, converted on its way there by the layout copy.
template <class Out, class In, class Bulk>
Result<NdArray<Out>> map_array(const NdArray<In>& src, const Bulk& bulk, ResultOrder order = ResultOrder::Kept) {
    const std::size_t n = static_cast<std::size_t>(src.size());
    if (keeps_memory_order(src.layout(), order)) {
        QUARN_TRY(NdArray<Out> out, NdArray<Out>::uninit_with_layout(src.layout().in_own_block(), n));
        if (n != 0) bulk(src.memory_order_span().data(), out.block_data(), n);
        return out;
    }
    const ArrayLayout layout = new_layout(src.shape(), order);
    QUARN_TRY(NdArray<Out> out, NdArray<Out>::uninit_with_layout(layout, n));
    const auto convert = [&](const std::uint8_t* in, std::size_t count, std::uint8_t* to) {
        bulk(reinterpret_cast<const In*>(in), reinterpret_cast<Out*>(to), count);
    };
    const RunConversion conversion(convert);
    const LayoutCopy copy{src.shape(), reinterpret_cast<const std::uint8_t*>(src.first()), src.strides(), sizeof(In),
                          reinterpret_cast<std::uint8_t*>(out.first()), out.strides(), sizeof(Out)};
    QUARN_TRY_STATUS(copy_across_layouts(copy, &conversion));
    return out;
}

// ---- Element rules into float32: x widened (exactly, or rounded once for wide integers) then
// x * slope + intercept in float32; f64 computed in double with the widened slope and intercept. Float
// inputs under the identity scaling are only converted (apply_scaling), so -0.0 keeps its sign; integers
// have no -0 and take the kernels' x * 1 + 0, which is exact for them. ----

template <class In>
void to_f32_scaled(const In* src, float* dst, std::size_t n, float slope, float intercept) {
    const DecodeKernels& k = decode_kernels();
    const bool identity = slope == 1.0f && intercept == 0.0f;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(src);
    if constexpr (std::is_same_v<In, std::uint8_t>) {
        k.u8_to_f32(bytes, n, dst, slope, intercept);
    } else if constexpr (std::is_same_v<In, std::int16_t>) {
        k.i16_to_f32(bytes, n, false, dst, slope, intercept);
    } else if constexpr (std::is_same_v<In, std::uint16_t>) {
        k.u16_to_f32(bytes, n, false, dst, slope, intercept);
    } else if constexpr (std::is_same_v<In, std::int32_t>) {
        k.i32_to_f32(bytes, n, false, dst, slope, intercept);
    } else if constexpr (std::is_same_v<In, std::uint32_t>) {
        k.u32_to_f32(bytes, n, false, dst, slope, intercept);
    } else if constexpr (std::is_same_v<In, float>) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = apply_scaling(src[i], slope, intercept, identity);
    } else if constexpr (std::is_same_v<In, double>) {
        const double s = slope, b = intercept;
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(apply_scaling(src[i], s, b, identity));
    } else if constexpr (std::is_same_v<In, Float16>) {
        static_assert(sizeof(Float16) == sizeof(std::uint16_t));
        half_kernels().f16_to_f32(reinterpret_cast<const std::uint16_t*>(src), dst, n);
        if (!identity)
            for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] * slope + intercept;
    } else if constexpr (std::is_same_v<In, BFloat16>) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = apply_scaling(bf16_to_f32(src[i].bits), slope, intercept, identity);
    } else {
        // i8, i64, u64: one rounding to float32 where the value is wide.
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * slope + intercept;
    }
}

template <class In>
void to_f64_scaled(const In* src, double* dst, std::size_t n, double slope, double intercept) {
    const bool identity = slope == 1.0 && intercept == 0.0;
    if constexpr (std::is_same_v<In, Float16>) {
        // Widened in batches through the dispatched conversion (F16C or software, same bits).
        constexpr std::size_t kBatch = 256;
        float wide[kBatch];
        for (std::size_t i = 0; i < n; i += kBatch) {
            const std::size_t m = std::min(kBatch, n - i);
            half_kernels().f16_to_f32(reinterpret_cast<const std::uint16_t*>(src + i), wide, m);
            for (std::size_t j = 0; j < m; ++j)
                dst[i + j] = apply_scaling(static_cast<double>(wide[j]), slope, intercept, identity);
        }
    } else if constexpr (std::is_same_v<In, BFloat16>) {
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = apply_scaling(static_cast<double>(bf16_to_f32(src[i].bits)), slope, intercept, identity);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = apply_scaling(static_cast<double>(src[i]), slope, intercept, identity);
    }
}

// Scaled in float32 by the rule above, then narrowed by `narrow(float*, uint16_t*, n)`, in batches
// so that no whole intermediate array is made.
template <class In, class Narrow>
void to_half_scaled(const In* src, std::uint16_t* dst, std::size_t n, float slope, float intercept,
                    const Narrow& narrow) {
    constexpr std::size_t kBatch = 256;
    alignas(32) float wide[kBatch];
    for (std::size_t i = 0; i < n; i += kBatch) {
        const std::size_t m = std::min(kBatch, n - i);
        to_f32_scaled(src + i, wide, m, slope, intercept);
        narrow(wide, dst + i, m);
    }
}

void narrow_f16(const float* src, std::uint16_t* dst, std::size_t n) { half_kernels().f32_to_f16(src, dst, n); }
void narrow_bf16(const float* src, std::uint16_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = f32_to_bf16(src[i]);
}

template <class Half>
std::uint16_t* bits_of(Half* p) {
    static_assert(sizeof(Half) == sizeof(std::uint16_t));
    return reinterpret_cast<std::uint16_t*>(p);
}

Result<std::span<const std::uint8_t>> byte_range_of(const NiftiImage& image) {
    return data_byte_range(*image.data.bytes());
}

template <class Half, class Narrow>
Result<NdArray<Half>> narrow_f32_array(const NdArray<float>& array, const Narrow& narrow) {
    return map_array<Half>(array, [&](const float* in, Half* out, std::size_t n) { narrow(in, bits_of(out), n); });
}

// An owned array of any element type converted by `convert(in, out, n)`, laid out by `order`; one already
// of type Out is copied bit for bit when the scaling is the identity (keeping NaN payloads and -0.0), with
// its own layout, gaps included, when the order keeps it.
template <class Out, class Convert>
Result<NdArray<Out>> convert_owned(const TypedArray& owned, bool identity, const Convert& convert,
                                   ResultOrder order = ResultOrder::Kept) {
    return owned.visit([&](const auto& a) -> Result<NdArray<Out>> {
        using In = typename std::decay_t<decltype(a)>::value_type;
        if constexpr (std::is_same_v<In, Out>) {
            if (identity) {
                if (order == ResultOrder::Kept || keeps_memory_order(a.layout(), order)) return a.clone();
                return copy_to_layout(a, new_layout(a.shape(), order));
            }
        }
        return map_array<Out>(a, [&](const In* in, Out* out, std::size_t n) { convert(in, out, n); }, order);
    });
}

}  // namespace

// ---- Array routines ----

Result<NdArray<float>> scale_f32_array(const NdArray<float>& array, float slope, float intercept) {
    return map_array<float>(array, [&](const float* in, float* out, std::size_t n) {
        to_f32_scaled(in, out, n, slope, intercept);
    });
}

Result<NdArray<double>> scale_f64_array(const NdArray<double>& array, double slope, double intercept) {
    return map_array<double>(array, [&](const double* in, double* out, std::size_t n) {
        to_f64_scaled(in, out, n, slope, intercept);
    });
}

Result<NdArray<Float16>> scale_f16_array(const NdArray<Float16>& array, float slope, float intercept) {
    return map_array<Float16>(array, [&](const Float16* in, Float16* out, std::size_t n) {
        to_half_scaled(in, bits_of(out), n, slope, intercept, narrow_f16);
    });
}

Result<NdArray<BFloat16>> scale_bf16_array(const NdArray<BFloat16>& array, float slope, float intercept) {
    return map_array<BFloat16>(array, [&](const BFloat16* in, BFloat16* out, std::size_t n) {
        to_half_scaled(in, bits_of(out), n, slope, intercept, narrow_bf16);
    });
}

Result<NdArray<Float16>> f32_array_to_f16(const NdArray<float>& array) { return narrow_f32_array<Float16>(array, narrow_f16); }
Result<NdArray<BFloat16>> f32_array_to_bf16(const NdArray<float>& array) {
    return narrow_f32_array<BFloat16>(array, narrow_bf16);
}

Result<NdArray<float>> f16_array_to_f32(const NdArray<Float16>& array) {
    return map_array<float>(array, [](const Float16* in, float* out, std::size_t n) {
        half_kernels().f16_to_f32(reinterpret_cast<const std::uint16_t*>(in), out, n);
    });
}

Result<NdArray<float>> bf16_array_to_f32(const NdArray<BFloat16>& array) {
    return map_array<float>(array, [](const BFloat16* in, float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = bf16_to_f32(in[i].bits);
    });
}

// ---- Scaled conversions of an image ----

namespace {

Result<NdArray<float>> scaled_f32_in_order(const NiftiImage& image, ResultOrder order) {
    const LinearScalingF32 s = voxel_scaling_f32(image.header);
    if (const TypedArray* owned = image.data.owned()) {
        return convert_owned<float>(
            *owned, s.slope == 1.0f && s.intercept == 0.0f,
            [&](const auto* in, float* out, std::size_t n) { to_f32_scaled(in, out, n, s.slope, s.intercept); },
            order);
    }
    // File bytes decode column-major, which every order takes.
    QUARN_TRY(const auto range, byte_range_of(image));
    return decode_bytes_to_f32(image, range, s.slope, s.intercept);
}

}  // namespace

Result<NdArray<float>> NiftiImage::to_f32() const { return scaled_f32_in_order(*this, ResultOrder::Kept); }

Result<NdArray<float>> dense_scaled_f32(const NiftiImage& image) { return scaled_f32_in_order(image, ResultOrder::Dense); }

Result<NdArray<float>> column_major_scaled_f32(const NiftiImage& image) {
    return scaled_f32_in_order(image, ResultOrder::ColumnMajor);
}

Result<NdArray<double>> NiftiImage::to_f64() const {
    const LinearScaling s = voxel_scaling(header);
    if (const TypedArray* owned = data.owned()) {
        return convert_owned<double>(*owned, s.slope == 1.0 && s.intercept == 0.0,
                                     [&](const auto* in, double* out, std::size_t n) {
                                         to_f64_scaled(in, out, n, s.slope, s.intercept);
                                     });
    }
    QUARN_TRY(const auto range, byte_range_of(*this));
    return decode_bytes_to_f64(*this, range, s.slope, s.intercept);
}

namespace {

template <class Half, class Narrow>
Result<NdArray<Half>> to_half(const NiftiImage& image, const Narrow& narrow) {
    const LinearScalingF32 s = voxel_scaling_f32(image.header);
    if (const TypedArray* owned = image.data.owned()) {
        return convert_owned<Half>(*owned, s.slope == 1.0f && s.intercept == 0.0f,
                                   [&](const auto* in, Half* out, std::size_t n) {
                                       to_half_scaled(in, bits_of(out), n, s.slope, s.intercept, narrow);
                                   });
    }
    QUARN_TRY(const auto range, byte_range_of(image));
    QUARN_TRY(const NdArray<float> wide, decode_bytes_to_f32(image, range, s.slope, s.intercept));
    return narrow_f32_array<Half>(wide, narrow);
}

}  // namespace

Result<NdArray<Float16>> NiftiImage::to_f16() const { return to_half<Float16>(*this, narrow_f16); }
Result<NdArray<BFloat16>> NiftiImage::to_bf16() const { return to_half<BFloat16>(*this, narrow_bf16); }

// ---- Datatype conversion ----

namespace {

// Rounds half away from zero in the float array's own precision, saturates, NaN -> 0.
template <class Int, class Float>
Result<TypedArray> round_to_integers(const NdArray<Float>& values) {
    QUARN_TRY(NdArray<Int> out, map_array<Int>(values, [](const Float* in, Int* o, std::size_t n) {
                  for (std::size_t i = 0; i < n; ++i) o[i] = saturate_round<Int>(in[i]);
              }));
    return TypedArray(std::move(out));
}

template <class Float>
Result<TypedArray> as_typed(Result<NdArray<Float>> r) {
    if (!r.ok()) return std::move(r).error();
    return TypedArray(std::move(r).value());
}

Result<TypedArray> convert_voxels(const NiftiImage& image, DataType target) {
    return visit_element_type(element_type_of_datatype(target), [&](auto tag) -> Result<TypedArray> {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, float>) {
            return as_typed(image.to_f32());
        } else if constexpr (std::is_same_v<T, double>) {
            return as_typed(image.to_f64());
        } else if constexpr (std::is_same_v<T, Float16>) {
            return as_typed(image.to_f16());
        } else if constexpr (std::is_same_v<T, BFloat16>) {
            return as_typed(image.to_bf16());
        } else if constexpr (sizeof(T) == 8) {
            // 64-bit integers round from doubles: float32 cannot hold their range's precision.
            QUARN_TRY(const NdArray<double> wide, image.to_f64());
            return round_to_integers<T>(wide);
        } else {
            QUARN_TRY(const NdArray<float> wide, image.to_f32());
            return round_to_integers<T>(wide);
        }
    });
}

}  // namespace

Result<NiftiImage> NiftiImage::with_dtype(DataType target) const {
    QUARN_TRY(TypedArray voxels, convert_voxels(*this, target));
    NiftiHeader h = header;
    h.datatype = target;
    h.scl_slope = 1.0;
    h.scl_inter = 0.0;
    // The record's own shape: for records read from files it equals dim[1..ndim]; an array of more
    // than seven axes keeps all of them rather than being cut to what the header holds.
    return NiftiImage(std::move(h), ImageData(std::move(voxels)), shape);
}

}  // namespace quarn
