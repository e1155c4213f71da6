// voxel_reference.hpp - test-side scalar reference for voxel values, written apart from the decoders.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "nifti/header/header.hpp"
#include "nifti/image/image.hpp"
#include "platform/byte_buffer.hpp"

namespace quarn::testing {

inline std::uint32_t f32_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t f64_bits(double d) { return std::bit_cast<std::uint64_t>(d); }
inline float f32_from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

// Step through the 2^32 float patterns of the exhaustive tests. Sampling keeps the sanitizer build
// fast; the normal build checks every pattern.
#ifdef QUARN_SANITIZER_BUILD
inline constexpr std::uint64_t kFloatPatternStep = 4099;  // prime, so every bit position varies
#else
inline constexpr std::uint64_t kFloatPatternStep = 1;
#endif

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// f16 widened by ldexp arithmetic: (-1)^s 2^(e-15) (1 + m/1024); NaN quiet with payload << 13.
inline float ref_f16_to_f32(std::uint16_t h) {
    const bool negative = h & 0x8000;
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    if (e == 0x1F) {
        if (m == 0) return negative ? -INFINITY : INFINITY;
        return std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7FC00000u | (static_cast<std::uint32_t>(m) << 13));
    }
    const double magnitude = e == 0 ? std::ldexp(static_cast<double>(m), -24) : std::ldexp(1024.0 + m, e - 25);
    return static_cast<float>(negative ? -magnitude : magnitude);
}

inline float ref_bf16_to_f32(std::uint16_t b) {
    if ((b & 0x7FFF) > 0x7F80) b |= 0x40;
    return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

// The element at byte position p, assembled byte by byte in the stored order.
inline std::uint64_t ref_load(const std::uint8_t* p, std::size_t size, bool little_endian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t k = little_endian ? size - 1 - i : i;
        v = (v << 8) | p[k];
    }
    return v;
}

// The stored value as a long double (exact for every integer type) and whether it is float-like.
struct RefValue {
    long double exact = 0;  // integers
    float f32 = 0;          // f16, bf16, f32 widened exactly
    double f64 = 0;
    enum Kind { Integer, Single, Double } kind = Integer;
};

inline RefValue ref_value(DataType dt, std::uint64_t raw) {
    RefValue r;
    switch (dt) {
        case DataType::U8: r.exact = static_cast<std::uint8_t>(raw); break;
        case DataType::I8: r.exact = static_cast<std::int8_t>(static_cast<std::uint8_t>(raw)); break;
        case DataType::U16: r.exact = static_cast<std::uint16_t>(raw); break;
        case DataType::I16: r.exact = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)); break;
        case DataType::U32: r.exact = static_cast<std::uint32_t>(raw); break;
        case DataType::I32: r.exact = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)); break;
        case DataType::U64: r.exact = static_cast<long double>(raw); break;
        case DataType::I64: r.exact = static_cast<long double>(static_cast<std::int64_t>(raw)); break;
        case DataType::F16: r.kind = RefValue::Single; r.f32 = ref_f16_to_f32(static_cast<std::uint16_t>(raw)); break;
        case DataType::BF16: r.kind = RefValue::Single; r.f32 = ref_bf16_to_f32(static_cast<std::uint16_t>(raw)); break;
        case DataType::F32: r.kind = RefValue::Single; r.f32 = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
        case DataType::F64: r.kind = RefValue::Double; r.f64 = std::bit_cast<double>(raw); break;
    }
    return r;
}

// Single-precision result: widen (integers rounded once through long double, whose 64-bit
// significand holds every integer here exactly), then multiply and add in float; f64 in double.
inline float ref_to_f32(const RefValue& v, float slope, float intercept) {
    switch (v.kind) {
        case RefValue::Integer: {
            volatile float x = static_cast<float>(v.exact);
            volatile float product = x * slope;
            return product + intercept;
        }
        case RefValue::Single: {
            volatile float product = v.f32 * slope;
            return product + intercept;
        }
        case RefValue::Double: {
            volatile double product = v.f64 * static_cast<double>(slope);
            return static_cast<float>(product + static_cast<double>(intercept));
        }
    }
    return 0;
}

inline double ref_to_f64(const RefValue& v, double slope, double intercept) {
    double x = 0;
    switch (v.kind) {
        case RefValue::Integer: x = static_cast<double>(v.exact); break;
        case RefValue::Single: x = static_cast<double>(v.f32); break;
        case RefValue::Double: x = v.f64; break;
    }
    volatile double product = x * slope;
    return product + intercept;
}

// A header for byte-backed test images: the datatype, byte order, scaling and dims of `shape`.
inline NiftiHeader header_for(DataType dt, const Shape& shape, bool native = true, double slope = 1.0,
                              double inter = 0.0) {
    NiftiHeader h;
    h.datatype = dt;
    h.native_byte_order = native;
    h.scl_slope = slope;
    h.scl_inter = inter;
    h.ndim = static_cast<std::uint8_t>(shape.size());
    h.dim = {1, 1, 1, 1, 1, 1, 1};
    for (std::size_t k = 0; k < shape.size(); ++k) h.dim[k] = static_cast<std::int64_t>(shape[k]);
    return h;
}

// A byte-backed image over a copy of `bytes` placed at `offset` in a shared buffer.
inline NiftiImage shared_bytes_image(DataType dt, bool native, const std::vector<std::uint8_t>& bytes,
                                     std::size_t offset, Shape shape, double slope = 1.0, double inter = 0.0) {
    std::vector<std::uint8_t> whole(offset + bytes.size(), 0xEE);
    if (!bytes.empty()) std::memcpy(whole.data() + offset, bytes.data(), bytes.size());
    auto buffer = ByteBuffer::copy_of(whole.data(), whole.size()).value();
    return NiftiImage::from_parts(header_for(dt, shape, native, slope, inter),
                                  ImageData(SharedBytesData{buffer, offset, bytes.size()}));
}

// An owned array over a copy of `block` with any layout (strided, reversed, permuted).
template <class T>
NdArray<T> strided(const std::vector<T>& block, ArrayLayout layout) {
    auto b = ArrayBlock::allocate(block.size() * sizeof(T)).value();
    if (!block.empty()) std::memcpy(b.data(), block.data(), block.size() * sizeof(T));
    return NdArray<T>::from_block(std::move(b), block.size(), std::move(layout)).value();
}

}  // namespace quarn::testing
