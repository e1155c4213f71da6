// chacha.cpp - ChaCha block function: a scalar form and the four-lane SSE2 form (one block per lane).
#include "kernels/chacha.hpp"

#include <emmintrin.h>

#include <array>
#include <bit>

namespace quarn {

namespace {

// "expand 32-byte k" read as four little-endian words.
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

void initial_state(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                   std::uint32_t s[16]) {
    for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = static_cast<std::uint32_t>(counter);
    s[13] = static_cast<std::uint32_t>(counter >> 32);
    s[14] = static_cast<std::uint32_t>(stream);
    s[15] = static_cast<std::uint32_t>(stream >> 32);
}

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

void blocks4_scalar(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                    unsigned double_rounds, std::uint32_t out[64]) {
    for (unsigned b = 0; b < 4; ++b) {
        std::uint32_t in[16];
        initial_state(key, counter + b, stream, in);
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = in[i];
        for (unsigned r = 0; r < double_rounds; ++r) {
            quarter_round(x[0], x[4], x[8], x[12]);
            quarter_round(x[1], x[5], x[9], x[13]);
            quarter_round(x[2], x[6], x[10], x[14]);
            quarter_round(x[3], x[7], x[11], x[15]);
            quarter_round(x[0], x[5], x[10], x[15]);
            quarter_round(x[1], x[6], x[11], x[12]);
            quarter_round(x[2], x[7], x[8], x[13]);
            quarter_round(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i) out[16 * b + i] = x[i] + in[i];
    }
}

template <int N>
inline __m128i rotl_lanes(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

inline void quarter_round_lanes(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b); d = rotl_lanes<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rotl_lanes<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<7>(_mm_xor_si128(b, c));
}

// Lane b of register i holds state word i of block counter + b; a 4x4 transpose per group of four
// words turns lanes back into blocks.
void blocks4_sse2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                  unsigned double_rounds, std::uint32_t out[64]) {
    std::uint32_t base[16];
    initial_state(key, counter, stream, base);
    std::uint32_t lo[4], hi[4];
    for (unsigned b = 0; b < 4; ++b) {
        const std::uint64_t c = counter + b;
        lo[b] = static_cast<std::uint32_t>(c);
        hi[b] = static_cast<std::uint32_t>(c >> 32);
    }
    __m128i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(static_cast<int>(base[i]));
    in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    __m128i x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (unsigned r = 0; r < double_rounds; ++r) {
        quarter_round_lanes(x[0], x[4], x[8], x[12]);
        quarter_round_lanes(x[1], x[5], x[9], x[13]);
        quarter_round_lanes(x[2], x[6], x[10], x[14]);
        quarter_round_lanes(x[3], x[7], x[11], x[15]);
        quarter_round_lanes(x[0], x[5], x[10], x[15]);
        quarter_round_lanes(x[1], x[6], x[11], x[12]);
        quarter_round_lanes(x[2], x[7], x[8], x[13]);
        quarter_round_lanes(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);
    for (int w = 0; w < 16; w += 4) {
        const __m128i t0 = _mm_unpacklo_epi32(x[w], x[w + 1]);
        const __m128i t1 = _mm_unpacklo_epi32(x[w + 2], x[w + 3]);
        const __m128i t2 = _mm_unpackhi_epi32(x[w], x[w + 1]);
        const __m128i t3 = _mm_unpackhi_epi32(x[w + 2], x[w + 3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_unpacklo_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 + w), _mm_unpackhi_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + w), _mm_unpacklo_epi64(t2, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48 + w), _mm_unpackhi_epi64(t2, t3));
    }
}

constexpr ChaChaKernels kScalar{"scalar", blocks4_scalar};
constexpr ChaChaKernels kSse2{"sse2", blocks4_sse2};
constexpr std::array<const ChaChaKernels*, 2> kVariants{&kScalar, &kSse2};

}  // namespace

const ChaChaKernels& chacha_kernels() { return kSse2; }

std::span<const ChaChaKernels* const> chacha_kernel_variants() { return kVariants; }

}  // namespace quarn
