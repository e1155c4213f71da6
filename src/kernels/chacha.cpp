// chacha.cpp - ChaCha block function: scalar, SSE2 (four blocks, one per lane) and AVX2 (eight blocks, one per lane).
#include "kernels/chacha.hpp"

#include <immintrin.h>

#include <array>
#include <bit>
#include <utility>

#include "platform/cpu.hpp"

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

void four_blocks_scalar(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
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
void four_blocks_sse2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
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

void blocks_scalar(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, unsigned double_rounds,
                   std::size_t groups, std::uint32_t* out) {
    for (std::size_t g = 0; g < groups; ++g) four_blocks_scalar(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
}

void blocks_sse2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, unsigned double_rounds,
                 std::size_t groups, std::uint32_t* out) {
    for (std::size_t g = 0; g < groups; ++g) four_blocks_sse2(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
}

// ---- AVX2: the SSE2 layout on eight lanes ----

#define QUARN_AVX2 __attribute__((target("avx2")))

template <int N>
QUARN_AVX2 inline __m256i rotl_lanes8(__m256i v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}
// Rotations by whole bytes are one byte shuffle.
QUARN_AVX2 inline __m256i rotl16_lanes8(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
QUARN_AVX2 inline __m256i rotl8_lanes8(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                                   4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}

QUARN_AVX2 inline void quarter_round_lanes8(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = _mm256_add_epi32(a, b); d = rotl16_lanes8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl_lanes8<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b); d = rotl8_lanes8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d); b = rotl_lanes8<7>(_mm256_xor_si256(b, c));
}

// Blocks counter .. counter + 7 into out[0 .. 127]: lane b of register i holds word i of block b.
QUARN_AVX2 void eight_blocks_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                                  unsigned double_rounds, std::uint32_t* out) {
    std::uint32_t base[16];
    initial_state(key, counter, stream, base);
    alignas(32) std::uint32_t lo[8], hi[8];
    for (unsigned b = 0; b < 8; ++b) {
        const std::uint64_t c = counter + b;
        lo[b] = static_cast<std::uint32_t>(c);
        hi[b] = static_cast<std::uint32_t>(c >> 32);
    }
    __m256i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(base[i]));
    in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    in[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    __m256i x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (unsigned r = 0; r < double_rounds; ++r) {
        quarter_round_lanes8(x[0], x[4], x[8], x[12]);
        quarter_round_lanes8(x[1], x[5], x[9], x[13]);
        quarter_round_lanes8(x[2], x[6], x[10], x[14]);
        quarter_round_lanes8(x[3], x[7], x[11], x[15]);
        quarter_round_lanes8(x[0], x[5], x[10], x[15]);
        quarter_round_lanes8(x[1], x[6], x[11], x[12]);
        quarter_round_lanes8(x[2], x[7], x[8], x[13]);
        quarter_round_lanes8(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
    // A 4x4 transpose in each 128-bit half: the low half gives blocks 0-3, the high half blocks 4-7.
    for (int w = 0; w < 16; w += 4) {
        const __m256i t0 = _mm256_unpacklo_epi32(x[w], x[w + 1]);
        const __m256i t1 = _mm256_unpacklo_epi32(x[w + 2], x[w + 3]);
        const __m256i t2 = _mm256_unpackhi_epi32(x[w], x[w + 1]);
        const __m256i t3 = _mm256_unpackhi_epi32(x[w + 2], x[w + 3]);
        const __m256i rows[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                                 _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
        for (int b = 0; b < 4; ++b) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b + w), _mm256_castsi256_si128(rows[b]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + 4) + w), _mm256_extracti128_si256(rows[b], 1));
        }
    }
}

QUARN_AVX2 void blocks_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                            unsigned double_rounds, std::size_t groups, std::uint32_t* out) {
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) eight_blocks_avx2(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
    if (g < groups) four_blocks_sse2(key, counter + 4 * g, stream, double_rounds, out + 64 * g);
}

#undef QUARN_AVX2

constexpr ChaChaKernels kScalar{"scalar", blocks_scalar};
constexpr ChaChaKernels kSse2{"sse2", blocks_sse2};
constexpr ChaChaKernels kAvx2{"avx2", blocks_avx2};

}  // namespace

const ChaChaKernels& chacha_kernels() {
    static const ChaChaKernels* const chosen = cpu_features().avx2 ? &kAvx2 : &kSse2;
    return *chosen;
}

std::span<const ChaChaKernels* const> chacha_kernel_variants() {
    static const auto variants = [] {
        std::array<const ChaChaKernels*, 3> list{&kScalar, &kSse2, nullptr};
        std::size_t n = 2;
        // Asked of the processor directly, so a test override of cpu_features() never hides a variant.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) list[n++] = &kAvx2;
        return std::pair(list, n);
    }();
    return {variants.first.data(), variants.second};
}

}  // namespace quarn
