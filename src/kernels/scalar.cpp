// scalar.cpp - the plain x86-64 kernels of every family: the rule each vector variant must reproduce.
#include <cstring>

#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "platform/byte_order.hpp"

namespace quarn {

namespace {

// ---- decode ----

template <class T>
void scalar_to_f32(const std::uint8_t* src, std::size_t count, bool swap, float* dst, float slope,
                   float intercept) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(load_element<T>(src + i * sizeof(T), swap));
        dst[i] = x * slope + intercept;
    }
}

void scalar_u8(const std::uint8_t* src, std::size_t count, float* dst, float slope, float intercept) {
    scalar_to_f32<std::uint8_t>(src, count, false, dst, slope, intercept);
}
void scalar_i16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int16_t>(s, n, w, d, a, b); }
void scalar_u16(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint16_t>(s, n, w, d, a, b); }
void scalar_i32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::int32_t>(s, n, w, d, a, b); }
void scalar_u32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<std::uint32_t>(s, n, w, d, a, b); }
void scalar_f32(const std::uint8_t* s, std::size_t n, bool w, float* d, float a, float b) { scalar_to_f32<float>(s, n, w, d, a, b); }

template <class Bits>
void scalar_reverse(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        const Bits v = load_element<Bits>(src + i * sizeof(Bits), true);
        std::memcpy(dst + i * sizeof(Bits), &v, sizeof(Bits));
    }
}
void scalar_reverse2(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint16_t>(s, n, d); }
void scalar_reverse4(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint32_t>(s, n, d); }
void scalar_reverse8(const std::uint8_t* s, std::size_t n, std::uint8_t* d) { scalar_reverse<std::uint64_t>(s, n, d); }

// ---- half ----

void f16_to_f32_scalar(const std::uint16_t* src, float* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f16_to_f32_software(src[i]);
}
void f32_to_f16_scalar(const float* src, std::uint16_t* dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = f32_to_f16_software(src[i]);
}
float f16_to_f32_scalar_one(std::uint16_t h) { return f16_to_f32_software(h); }
std::uint16_t f32_to_f16_scalar_one(float v) { return f32_to_f16_software(v); }

}  // namespace

const DecodeKernels kDecodeScalar = {scalar_u8,       scalar_i16,      scalar_u16,     scalar_i32,     scalar_u32,
                                     scalar_f32,      scalar_reverse2, scalar_reverse4, scalar_reverse8};

const HalfKernels kHalfScalar = {f16_to_f32_scalar, f32_to_f16_scalar, f16_to_f32_scalar_one,
                                 f32_to_f16_scalar_one};

}  // namespace quarn
