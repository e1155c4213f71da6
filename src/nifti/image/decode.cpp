// decode.cpp - raw voxel bytes of any datatype and byte order into float32, float64 or stored-type arrays.
#include "nifti/image/decode.hpp"

#include <bit>
#include <cstring>

#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "platform/byte_order.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn {

namespace {

// A stored element as the value the scaling starts from: bf16 widened exactly by its rule (a NaN made
// quiet), every other type as it is stored.
template <class T>
auto stored_value(const std::uint8_t* p, bool swap) {
    if constexpr (std::is_same_v<T, BFloat16>) {
        return bf16_to_f32(load_element<std::uint16_t>(p, swap));
    } else {
        return load_element<T>(p, swap);
    }
}

// The element count of a byte range (a trailing partial element ignored), checked against the
// record's shape before any work, since the test needs nothing else.
Result<std::size_t> checked_voxel_count(const NiftiImage& image, std::size_t byte_length) {
    const std::size_t count = byte_length / bytes_per_voxel(image.header.datatype);
    QUARN_TRY_STATUS(check_shape_for_count(image.shape, count));
    return count;
}

// Elements per pool piece: 64 Ki elements (at most 512 KiB of float64 output) keep a 256x256x176 volume
// in ~180 pieces, enough to balance eight threads, while the cost of a task stays invisible.
constexpr std::size_t kDecodeGrainElements = std::size_t{1} << 16;

// Runs body(begin, end) over [0, count): on the thread pool when the byte range is longer than the
// threshold, else in one call on this thread. Each piece writes only its own indices, so the result
// is the same for any split and any number of threads.
template <class Body>
void for_element_ranges(std::size_t count, std::size_t byte_length, const Body& body) {
    if (byte_length > kParallelDecodeThresholdBytes && parallel_for(count, kDecodeGrainElements, body).ok()) return;
    // The bodies never fail, so a failure here is the pool's own (a task it could not allocate). Every
    // piece writes fixed indices, so redoing the whole range on this thread gives the same result.
    body(std::size_t{0}, count);
}

// Half-precision elements are gathered (and swapped) into a small aligned batch, widened by the
// dispatched bulk conversion, then scaled: the same bits as one element at a time.
constexpr std::size_t kHalfBatch = 256;

template <class Out, class Scale>
void f16_range_to(const std::uint8_t* src, bool swap, std::size_t begin, std::size_t end, Out* dst,
                  const Scale& scale) {
    const HalfKernels& kernels = half_kernels();
    alignas(32) std::uint16_t bits[kHalfBatch];
    alignas(32) float wide[kHalfBatch];
    for (std::size_t i = begin; i < end; i += kHalfBatch) {
        const std::size_t n = std::min(kHalfBatch, end - i);
        for (std::size_t j = 0; j < n; ++j) bits[j] = load_element<std::uint16_t>(src + 2 * (i + j), swap);
        kernels.f16_to_f32(bits, wide, n);
        for (std::size_t j = 0; j < n; ++j) dst[i + j] = scale(wide[j]);
    }
}

// ---- float32 ----

template <class T>
void elements_to_f32(const std::uint8_t* src, bool swap, std::size_t begin, std::size_t end, float* dst,
                     float slope, float intercept, bool identity) {
    for (std::size_t i = begin; i < end; ++i) {
        const auto v = stored_value<T>(src + i * sizeof(T), swap);
        if constexpr (std::is_same_v<T, double>) {
            // Computed in double with the float32 slope and intercept widened, then narrowed once.
            dst[i] = static_cast<float>(
                apply_scaling(v, static_cast<double>(slope), static_cast<double>(intercept), identity));
        } else {
            dst[i] = apply_scaling(static_cast<float>(v), slope, intercept, identity);
        }
    }
}

// ---- float64 ----

template <class T>
void elements_to_f64(const std::uint8_t* src, bool swap, std::size_t begin, std::size_t end, double* dst,
                     double slope, double intercept, bool identity) {
    for (std::size_t i = begin; i < end; ++i) {
        const double x = static_cast<double>(stored_value<T>(src + i * sizeof(T), swap));
        dst[i] = apply_scaling(x, slope, intercept, identity);
    }
}

// ---- native ----

// Writes `count` elements of `esize` bytes in the machine's byte order.
void copy_native(std::span<const std::uint8_t> bytes, std::size_t esize, std::size_t count, bool swap,
                 std::uint8_t* dst) {
    if (count == 0) return;
    if (!swap || esize == 1) {
        // Native order (or one-byte elements, which have no order): the bytes are the elements,
        // at any source alignment.
        std::memcpy(dst, bytes.data(), count * esize);
        return;
    }
    const DecodeKernels& k = decode_kernels();
    const auto reverse = esize == 2 ? k.reverse_bytes_2 : esize == 4 ? k.reverse_bytes_4 : k.reverse_bytes_8;
    const std::uint8_t* src = bytes.data();
    for_element_ranges(count, bytes.size(), [&](std::size_t b, std::size_t e) {
        reverse(src + b * esize, e - b, dst + b * esize);
    });
}

template <class T>
Result<TypedArray> native_array(const NiftiImage& image, std::span<const std::uint8_t> bytes) {
    QUARN_TRY(const std::size_t count, checked_voxel_count(image, bytes.size()));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate(count * sizeof(T)));
    copy_native(bytes, sizeof(T), count, !image.header.native_byte_order, static_cast<std::uint8_t*>(block.data()));
    QUARN_TRY(NdArray<T> array, NdArray<T>::from_column_major(std::move(block), count, image.shape));
    return TypedArray(std::move(array));
}

}  // namespace

F32RunDecoder F32RunDecoder::for_stored(ElementType type, bool swap, bool aligned, float slope, float intercept) {
    F32RunDecoder d;
    d.type_ = type;
    d.element_size_ = quarn::element_size(type);
    d.swap_ = swap;
    d.slope_ = slope;
    d.intercept_ = intercept;
    d.identity_ = slope == 1.0f && intercept == 0.0f;
    // Unscaled native floats at an aligned start can be read where they lie; at any other start, and in the
    // other byte order, they are still copied (or byte-reversed) bit for bit.
    d.bit_copy_ = type == ElementType::F32 && d.identity_ && !swap && aligned;
    return d;
}

F32RunDecoder F32RunDecoder::of(const NiftiImage& image) {
    const LinearScalingF32 s = voxel_scaling_f32(image.header);
    // Owned arrays are aligned and in the machine's order (an unscaled float32 one converts as a copy of itself).
    if (const TypedArray* owned = image.data.owned()) return for_stored(owned->element_type(), false, true, s.slope, s.intercept);
    // Every run starts a whole number of elements after the data start, so it shares that alignment.
    const auto bytes = image.data.bytes();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes->buffer) + bytes->data_offset;
    return for_stored(element_type_of_datatype(image.header.datatype), !image.header.native_byte_order, start % 4 == 0,
                      s.slope, s.intercept);
}

F32RunDecoder F32RunDecoder::float32_copy() { return for_stored(ElementType::F32, false, true, 1.0f, 0.0f); }

void F32RunDecoder::operator()(const std::uint8_t* src, std::size_t count, float* dst) const {
    if (count == 0) return;
    const DecodeKernels& k = decode_kernels();
    const bool swap = swap_;
    const float slope = slope_, intercept = intercept_;
    const bool identity = identity_;
    visit_element_type(type_, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, float>) {
            // The identity scaling is a byte swap at most: the kernel's x * 1 + 0 would lose the sign of -0.0.
            if (!identity) {
                k.f32_to_f32(src, count, swap, dst, slope, intercept);
            } else if (swap) {
                k.reverse_bytes_4(src, count, reinterpret_cast<std::uint8_t*>(dst));
            } else {
                std::memcpy(dst, src, count * sizeof(float));
            }
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            k.u8_to_f32(src, count, dst, slope, intercept);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
            k.i16_to_f32(src, count, swap, dst, slope, intercept);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            k.u16_to_f32(src, count, swap, dst, slope, intercept);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            k.i32_to_f32(src, count, swap, dst, slope, intercept);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            k.u32_to_f32(src, count, swap, dst, slope, intercept);
        } else if constexpr (std::is_same_v<T, Float16>) {
            // f16_range_to indexes from the run's start: the run is its own range [0, count).
            f16_range_to(src, swap, 0, count, dst,
                         [&](float x) { return apply_scaling(x, slope, intercept, identity); });
        } else {
            elements_to_f32<T>(src, swap, 0, count, dst, slope, intercept, identity);
        }
    });
}

Result<StoredBytesInPlace> stored_bytes_in_place(const NiftiImage& image) {
    const auto bytes = image.data.bytes();
    QUARN_TRY(const auto range, data_byte_range(*bytes));
    QUARN_TRY_STATUS(checked_voxel_count(image, range.size()));
    // The start address itself: an empty range has no data pointer.
    return StoredBytesInPlace{bytes->buffer + bytes->data_offset, element_type_of_datatype(image.header.datatype),
                              !image.header.native_byte_order};
}

Result<NdArray<float>> decode_bytes_to_f32(const NiftiImage& image, std::span<const std::uint8_t> bytes,
                                           float slope, float intercept) {
    const ElementType type = element_type_of_datatype(image.header.datatype);
    const bool swap = !image.header.native_byte_order;
    QUARN_TRY(const std::size_t count, checked_voxel_count(image, bytes.size()));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate(count * sizeof(float)));
    float* dst = static_cast<float*>(block.data());
    const std::uint8_t* src = bytes.data();
    const F32RunDecoder decode =
        F32RunDecoder::for_stored(type, swap, reinterpret_cast<std::uintptr_t>(src) % 4 == 0, slope, intercept);
    // The u8, i16 and f32 vector loops, and the u16, i32 and u32 ones over the other byte order, run on this
    // thread at any length; in the machine's order those three go to the pool from 1 MiB up, as do the
    // element-by-element types. Each piece still gives the per-element bits.
    const bool vector_loop = type == ElementType::U8 || type == ElementType::I16 || type == ElementType::F32;
    const bool swapped_vector_loop =
        swap && (type == ElementType::U16 || type == ElementType::I32 || type == ElementType::U32);
    if (vector_loop || swapped_vector_loop) {
        decode(src, count, dst);
    } else {
        const std::size_t esize = decode.element_size();
        for_element_ranges(count, bytes.size(), [&](std::size_t b, std::size_t e) { decode(src + b * esize, e - b, dst + b); });
    }
    return NdArray<float>::from_column_major(std::move(block), count, image.shape);
}

Result<NdArray<double>> decode_bytes_to_f64(const NiftiImage& image, std::span<const std::uint8_t> bytes,
                                            double slope, double intercept) {
    const DataType dt = image.header.datatype;
    const bool swap = !image.header.native_byte_order;
    QUARN_TRY(const std::size_t count, checked_voxel_count(image, bytes.size()));
    QUARN_TRY(ArrayBlock block, ArrayBlock::allocate(count * sizeof(double)));
    double* dst = static_cast<double*>(block.data());
    const std::uint8_t* src = bytes.data();
    const bool identity = slope == 1.0 && intercept == 0.0;

    visit_element_type(element_type_of_datatype(dt), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, Float16>) {
            for_element_ranges(count, bytes.size(), [&](std::size_t b, std::size_t e) {
                f16_range_to(src, swap, b, e, dst,
                             [&](float x) { return apply_scaling(static_cast<double>(x), slope, intercept, identity); });
            });
        } else {
            for_element_ranges(count, bytes.size(), [&](std::size_t b, std::size_t e) {
                elements_to_f64<T>(src, swap, b, e, dst, slope, intercept, identity);
            });
        }
    });
    return NdArray<double>::from_column_major(std::move(block), count, image.shape);
}

Result<TypedArray> decode_bytes_native(const NiftiImage& image, std::span<const std::uint8_t> bytes) {
    return visit_element_type(element_type_of_datatype(image.header.datatype), [&](auto tag) {
        return native_array<typename decltype(tag)::type>(image, bytes);
    });
}

Result<std::shared_ptr<ByteBuffer>> decode_bytes_native_to_buffer(const NiftiImage& image,
                                                                  std::span<const std::uint8_t> bytes) {
    const std::size_t esize = bytes_per_voxel(image.header.datatype);
    QUARN_TRY(const std::size_t count, checked_voxel_count(image, bytes.size()));
    QUARN_TRY(std::shared_ptr<ByteBuffer> out, ByteBuffer::allocate(count * esize));
    copy_native(bytes, esize, count, !image.header.native_byte_order, out->data());
    return out;
}

}  // namespace quarn
