// kernels_test.cpp - every kernel variant against the scalar one, bit for bit, and the run-time choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernel_harness.hpp"
#include "kernels/decode.hpp"
#include "kernels/half.hpp"
#include "kernels/layout.hpp"
#include "kernels/resample.hpp"
#include "kernels/select.hpp"
#include "platform/cpu.hpp"
#include "platform/threads/parallel.hpp"
#include "transforms/resample.hpp"
#include "voxel_reference.hpp"

namespace quarn {
namespace {

using testing::f32_bits;
using testing::f32_from_bits;
using testing::for_each_variant_against_scalar;
using testing::kFloatPatternStep;
using testing::random_bytes;

// ---- the choice ----

// A family of one kernel whose tables tell themselves apart.
struct ProbeKernels {
    // Each table answers with its own number (0 for scalar, 1 for SSE4.1, 2 for AVX2), so which()
    // on the table in force shows which entry was chosen.
    int (*which)();
};
const ProbeKernels kProbeScalar = {[] { return 0; }};
const ProbeKernels kProbeSse41 = {[] { return 1; }};
const ProbeKernels kProbeAvx2 = {[] { return 2; }};

// The family should pick the highest instruction set the real processor runs. An empty feature
// override followed by a reselection should drop it to scalar. Restoring the real features and
// reselecting should bring back the first choice.
TEST(KernelFamily, ChoosesTheLastAllowedVariantAndFollowsTheTestOverride) {
    const CpuFeatures real = cpu_features();
    // Static storage keeps the family alive past the end of the test body.
    static KernelFamily<ProbeKernels> family{
        {Isa::Scalar, &kProbeScalar}, {Isa::Sse41, &kProbeSse41}, {Isa::Avx2, &kProbeAvx2}};
    // The expected choice: a processor with SSE4.1 but no AVX2 gives 1, and one with both gives 2.
    const int best = real.avx2 ? 2 : real.sse41 ? 1 : 0;
    EXPECT_EQ(family.in_force().which(), best);
    // Listed scalar first, then every variant the processor runs, whatever the override says.
    override_cpu_features_for_testing(CpuFeatures{});
    // in_force() is read only after the reselection, which applies the overridden, empty features,
    // so scalar is expected.
    reselect_kernels_for_testing();
    EXPECT_EQ(family.in_force().which(), 0);
    // The variants are taken while the empty override is in force. Their count is checked against
    // the real features below.
    const auto variants = family.variants();
    // The real features are restored before any ASSERT can return from the test, so a failure here
    // cannot leave the override in force for later tests.
    override_cpu_features_for_testing(real);
    reselect_kernels_for_testing();
    EXPECT_EQ(family.in_force().which(), best);
    // The bools add as 0 or 1. With SSE4.1 and AVX2 the list holds 3 variants, and with neither it
    // holds only scalar.
    ASSERT_EQ(variants.size(), 1u + real.sse41 + real.avx2);
    EXPECT_EQ(variants[0].isa, Isa::Scalar);
    // The last listed variant is the one chosen under the real features, which is what "the last
    // allowed variant" means.
    EXPECT_EQ(variants.back().table->which(), best);
}

// ---- decode ----

// The kernels that take a byte-order flag, by name.
using SwappableKernel = void (*DecodeKernels::*)(const std::uint8_t*, std::size_t, bool, float*, float, float);
// Pointers to members let one loop call the same kernel on the scalar table and on the variant's
// table.
const std::pair<const char*, SwappableKernel> kSwappableKernels[] = {
    {"i16", &DecodeKernels::i16_to_f32}, {"u16", &DecodeKernels::u16_to_f32}, {"i32", &DecodeKernels::i32_to_f32},
    {"u32", &DecodeKernels::u32_to_f32}, {"f32", &DecodeKernels::f32_to_f32},
};

// Each decode kernel is run on the same bytes under every start offset, count, byte order and
// slope, and compared bit for bit with the scalar table.
TEST(DecodeKernels, EveryVariantMatchesScalar) {
    // 8007 bytes, seed 5. The widest read is the 8-byte reversal of 999 elements from offset 3,
    // which ends at byte 3 + 7992 = 7995 and stays inside.
    const auto bytes = random_bytes(8 * 1000 + 7, 5);
    for_each_variant_against_scalar(decode_kernel_variants(), [&](const DecodeKernels& scalar, const DecodeKernels& k) {
        // Starts 1 and 3 misalign the source. The counts include 0 and values on both sides of
        // multiples of 8 and 16, so vector tails are hit.
        for (std::size_t start : {0u, 1u, 3u})
            for (std::size_t count : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 24u, 31u, 999u})
                for (bool swap : {false, true})
                    for (float slope : {1.0f, -0.75f}) {
                        // Every kernel call below overwrites the same two buffers, and each call's
                        // result is compared before the next call runs.
                        std::vector<float> want(count), got(count);
                        const std::uint8_t* src = bytes.data() + start;
                        // memcmp compares raw bits, so a differing NaN payload or zero sign fails
                        // where float == would not. With count 0 the memcmp is skipped, since
                        // empty vectors may hand out null data.
                        auto same = [&](const char* what) {
                            ASSERT_TRUE(count == 0 || std::memcmp(want.data(), got.data(), count * 4) == 0)
                                << what << " count " << count;
                        };
                        // u8 takes no byte-order flag, so it runs once per start, count and slope,
                        // on the unswapped pass.
                        if (!swap) {
                            scalar.u8_to_f32(src, count, want.data(), slope, 0.5f);
                            k.u8_to_f32(src, count, got.data(), slope, 0.5f);
                            same("u8");
                        }
                        // Each kernel reads elements of its own width from the same source. For
                        // example, i32 with count 999 reads 3996 bytes.
                        for (const auto& [name, kernel] : kSwappableKernels) {
                            (scalar.*kernel)(src, count, swap, want.data(), slope, 0.5f);
                            (k.*kernel)(src, count, swap, got.data(), slope, 0.5f);
                            same(name);
                        }
                        // The reversals take neither slope nor swap flag, so they run only on the
                        // unswapped, slope-1 pass.
                        if (swap || slope != 1.0f) continue;
                        // Byte reversal: 8-byte elements fill count * 2 floats' worth of bytes.
                        std::vector<std::uint8_t> rw(count * 8), rg(count * 8);
                        // Each reversal writes 2, 4 or 8 bytes per element into buffers sized for
                        // 8. The whole vectors are compared, so the unwritten tail must agree too.
                        for (auto reverse : {&DecodeKernels::reverse_bytes_2, &DecodeKernels::reverse_bytes_4,
                                             &DecodeKernels::reverse_bytes_8}) {
                            (scalar.*reverse)(src, count, rw.data());
                            (k.*reverse)(src, count, rg.data());
                            ASSERT_EQ(rw, rg) << "reverse, count " << count;
                        }
                    }
    });
}

// ---- half ----

TEST(HalfKernels, WideningOfAllPatternsMatchesReferenceOnEveryVariant) {
    // Index equals pattern, so a failure's index in hex is the half pattern that failed.
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<std::uint16_t>(h);
    // The scalar table is not used as the reference here. Every variant, the scalar one included,
    // is held to ref_f16_to_f32 instead.
    for_each_variant_against_scalar(half_kernel_variants(), [&](const HalfKernels&, const HalfKernels& k) {
        std::vector<float> wide(65536);
        // The bulk form, the one-value form and the software function are each checked against the
        // reference for all 65536 patterns.
        k.f16_to_f32(all.data(), wide.data(), all.size());
        for (std::uint32_t h = 0; h < 65536; ++h) {
            const std::uint16_t p = static_cast<std::uint16_t>(h);
            const std::uint32_t want = f32_bits(testing::ref_f16_to_f32(p));
            // Comparing bits holds NaN payloads and zero signs to the reference too.
            ASSERT_EQ(f32_bits(wide[h]), want) << std::hex << h;
            ASSERT_EQ(f32_bits(k.f16_to_f32_one(p)), want) << std::hex << h;
            ASSERT_EQ(f32_bits(f16_to_f32_software(p)), want) << std::hex << h;
        }
    });
}

// Narrowing is swept over 32-bit float patterns spaced kFloatPatternStep apart, in parallel
// chunks. Only the lowest disagreeing pattern is reported.
TEST(HalfKernels, NarrowingOfEveryFloatPatternMatchesScalar) {
    constexpr std::uint64_t kChunk = 1 << 16;
    // 2^32 / 2^16 = 65536 chunks, which together span every 32-bit pattern.
    const std::uint64_t chunks = (std::uint64_t{1} << 32) / kChunk;
    for_each_variant_against_scalar(half_kernel_variants(), [&](const HalfKernels& scalar, const HalfKernels& k) {
        // The scalar table against itself would sweep everything and find nothing, so it is
        // skipped.
        if (&k == &scalar) return;
        // Each chunk records its first disagreeing pattern, or 2^32 when all agree; the lowest is the first.
        std::vector<std::uint64_t> first_in_chunk(chunks, std::uint64_t{1} << 32);
        // Each call writes only its own chunk's slot in first_in_chunk, so the chunks need no
        // lock. The pass's status must be ok.
        ASSERT_TRUE(parallel_for(chunks, 1, [&](std::size_t c, std::size_t) {
                        // The buffers hold a whole chunk, and only the first n entries, the
                        // patterns visited, are used.
                        std::vector<float> in(kChunk);
                        std::vector<std::uint16_t> a(kChunk), b(kChunk);
                        std::size_t n = 0;
                        // u is 64-bit, so the last chunk's bound (c + 1) * kChunk = 2^32 does not
                        // wrap. The cast to 32 bits is exact because u stays below 2^32.
                        for (std::uint64_t u = c * kChunk; u < (c + 1) * kChunk; u += kFloatPatternStep)
                            in[n++] = f32_from_bits(static_cast<std::uint32_t>(u));
                        scalar.f32_to_f16(in.data(), a.data(), n);
                        k.f32_to_f16(in.data(), b.data(), n);
                        for (std::size_t i = 0; i < n; ++i)
                            if (a[i] != b[i]) {
                                // The slot records the float's own bits. Since i rises through the
                                // chunk, this is the chunk's lowest mismatch.
                                first_in_chunk[c] = f32_bits(in[i]);
                                // The return stops this chunk at its first mismatch. Other chunks
                                // carry on.
                                return;
                            }
                    }).ok());
        // No 32-bit pattern equals 2^32, so a minimum of 2^32 means every chunk agreed.
        const std::uint64_t first_mismatch = *std::min_element(first_in_chunk.begin(), first_in_chunk.end());
        EXPECT_EQ(first_mismatch, std::uint64_t{1} << 32)
            << "first mismatch at float pattern 0x" << std::hex << first_mismatch;
    });
}

// ---- resample ----

// Bits of each value, every NaN folded to one pattern: which NaN an addition keeps may differ with the
// operand order the compiler picks, and nothing reads NaN payloads.
std::vector<std::uint32_t> canonical_bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    // Equal values keep equal bits, so signed zeros and infinities still have to match exactly.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::isnan(v[i]) ? 0x7FC00000u : f32_bits(v[i]);
    return out;
}

// Random voxels with non-finite, subnormal and signed-zero taps on the way.
std::vector<float> awkward_voxels(std::size_t n, unsigned seed) {
    // A fixed seed makes each call with the same n and seed return the same voxels, so the scalar
    // table and the variant see identical input.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e-40f, -0.0f};
    // Every 37th voxel cycles through the specials. Index 0 gets infinity, 37 gets -infinity, 74
    // gets NaN, 111 gets 1e-40 (below the smallest normal float, so subnormal), 148 gets -0, and
    // 185 starts over with infinity.
    for (std::size_t i = 0; i < n; i += 37) v[i] = specials[(i / 37) % 5];
    return v;
}

TEST(ResampleKernels, RowLoopsMatchScalarForEveryLength) {
    // One row of 64 voxels serves as the input for every length.
    const std::vector<float> row = awkward_voxels(64, 1);
    for_each_variant_against_scalar(resample_kernel_variants(), [&](const ResampleKernels& scalar,
                                                                    const ResampleKernels& k) {
        // The generator is seeded inside the check, so each variant draws the same indices and
        // weights as the scalar one.
        std::mt19937 gen(2);
        // Lengths 0 to 41 cover the empty row and every tail around the vector widths.
        for (std::size_t n = 0; n <= 41; ++n) {
            std::vector<std::uint64_t> i0(n), i1(n);
            std::vector<float> w1(n), w0(n);
            for (std::size_t i = 0; i < n; ++i) {
                // i0 lies in [0, 62] and i1 is i0 or i0 + 1, so both stay inside the 64-value row.
                i0[i] = gen() % 63;
                i1[i] = i0[i] + gen() % 2;
                // w1 runs over thousandths in [0, 0.999], and w0 = 1 - w1.
                w1[i] = static_cast<float>(gen() % 1000) / 1000.0f;
                w0[i] = 1.0f - w1[i];
            }
            // Four independent rows with specials feed blend_rows.
            const std::vector<float> a = awkward_voxels(n, 3), b = awkward_voxels(n, 4), c = awkward_voxels(n, 5),
                                     d = awkward_voxels(n, 6);
            std::vector<float> want(n), got(n);
            scalar.interpolate_row(row.data(), i0.data(), i1.data(), w1.data(), w0.data(), n, want.data());
            k.interpolate_row(row.data(), i0.data(), i1.data(), w1.data(), w0.data(), n, got.data());
            EXPECT_EQ(canonical_bits(got), canonical_bits(want)) << "interpolate_row n=" << n;
            // The reversed form: the same values in reverse order, on every variant.
            std::reverse(want.begin(), want.end());
            // The scalar reversed form is held to the scalar forward results as well, so variants
            // cannot agree with a wrong scalar.
            scalar.interpolate_row_reversed(row.data(), i0.data(), i1.data(), w1.data(), w0.data(), n, got.data());
            EXPECT_EQ(canonical_bits(got), canonical_bits(want)) << "scalar interpolate_row_reversed n=" << n;
            k.interpolate_row_reversed(row.data(), i0.data(), i1.data(), w1.data(), w0.data(), n, got.data());
            EXPECT_EQ(canonical_bits(got), canonical_bits(want)) << "interpolate_row_reversed n=" << n;
            // blend_rows overwrites want and got only after the reversed checks are done, using
            // fixed weights 0.1 to 0.4.
            scalar.blend_rows(a.data(), b.data(), c.data(), d.data(), 0.1f, 0.2f, 0.3f, 0.4f, n, want.data());
            k.blend_rows(a.data(), b.data(), c.data(), d.data(), 0.1f, 0.2f, 0.3f, 0.4f, n, got.data());
            EXPECT_EQ(canonical_bits(got), canonical_bits(want)) << "blend_rows n=" << n;
        }
    });
}

TEST(ResampleKernels, WholeTrilinearPassMatchesScalar) {
    // A 19 x 11 x 7 input with specials is resampled to three output shapes.
    const Extent3 m{19, 11, 7};
    const std::vector<float> in = awkward_voxels(19 * 11 * 7, 8);
    // The first two shapes mix upsampled and downsampled axes. The last equals the input shape.
    for (const Extent3& n : {Extent3{33, 5, 12}, Extent3{8, 17, 3}, Extent3{19, 11, 7}}) {
        // One table per axis maps n outputs onto m inputs, and value() takes the table from the
        // result.
        const auto t0 = transforms::resample::trilinear_axis_table(n[0], m[0]).value();
        const auto t1 = transforms::resample::trilinear_axis_table(n[1], m[1]).value();
        const auto t2 = transforms::resample::trilinear_axis_table(n[2], m[2]).value();
        const std::size_t count = n[0] * n[1] * n[2];
        for_each_variant_against_scalar(resample_kernel_variants(), [&](const ResampleKernels& scalar,
                                                                        const ResampleKernels& k) {
            std::vector<float> want(count), got(count);
            // Both runs go through the same driver and differ only in the kernel table, so any
            // difference lies in the kernels.
            ASSERT_TRUE(simd_trilinear_interpolate_f32(want, in, m, n, t0, t1, t2, scalar).ok());
            ASSERT_TRUE(simd_trilinear_interpolate_f32(got, in, m, n, t0, t1, t2, k).ok());
            EXPECT_EQ(canonical_bits(got), canonical_bits(want));
        });
    }
}

// An input read where it lies (axes reversed, or in another axis order) gives, on every variant, the bits of the
// column-major pass over the same voxels, upsampled, downsampled or both, with signed zeros, infinities and NaNs.
TEST(ResampleKernels, StridedInputsReadEveryVoxelByPosition) {
    const Extent3 m{19, 11, 7};
    std::vector<float> signed_zeros(19 * 11 * 7);
    // Every third voxel is +0 and the rest are -0, so a variant that loses the sign of a zero
    // shows up in the bits.
    for (std::size_t i = 0; i < signed_zeros.size(); ++i) signed_zeros[i] = i % 3 == 0 ? 0.0f : -0.0f;
    struct Stored {
        const char* name;
        // Steps in elements per axis. A negative step walks that axis backwards. For the 19 x 11 x
        // 7 shape, the packed steps are 1, 19 and 209, and the row-major ones are 77, 7 and 1.
        std::array<std::int64_t, 3> strides;
    };
    // Axis 0 stepping by 1 either way is read in place (reversed through mirrored lookups, a reversed row axis from
    // its last row); otherwise planes are read along their runs (of constant axis-1 index when axis 2 is the
    // fastest), or copied when no axis steps by 1.
    const Stored layouts[] = {{"axis 0 reversed", {-1, 19, 209}},
                              {"axis 1 reversed", {1, -19, 209}},
                              {"axis 2 reversed", {1, 19, -209}},
                              {"every axis reversed", {-1, -19, -209}},
                              {"axes 1 and 2 reversed", {1, -19, -209}},
                              {"axis 1 fastest, axis 0 reversed", {-11, 1, 209}},
                              {"axis 1 fastest and reversed, then axis 2", {77, -1, 11}},
                              {"row-major", {77, 7, 1}},
                              {"row-major, axes 0 and 2 reversed", {-77, 7, -1}},
                              {"axis 2 fastest, then axis 0", {7, 133, 1}},
                              {"every other element", {2, 38, 418}}};
    // The same shape too: the nearest-neighbour rows are then copied whole (reversed whole when axis 0 is).
    const Extent3 out_shapes[] = {{23, 6, 9}, {8, 5, 4}, {25, 14, 10}, {19, 11, 7}};
    // Each layout is checked on random voxels with specials and on the signed zeros.
    for (const std::vector<float>& logical : {awkward_voxels(19 * 11 * 7, 12), signed_zeros}) {
        // at() returns the column-major voxel, x + 19 * (y + 11 * z).
        const auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            return logical[x + m[0] * (y + m[1] * z)];
        };
        for (const Extent3& n : out_shapes) {
            const auto t0 = transforms::resample::trilinear_axis_table(n[0], m[0]).value();
            const auto t1 = transforms::resample::trilinear_axis_table(n[1], m[1]).value();
            const auto t2 = transforms::resample::trilinear_axis_table(n[2], m[2]).value();
            // The nearest-neighbour tables give the expected gather for the same output shape.
            const auto k0 = transforms::resample::nearest_index_table(n[0], m[0]).value();
            const auto k1 = transforms::resample::nearest_index_table(n[1], m[1]).value();
            const auto k2 = transforms::resample::nearest_index_table(n[2], m[2]).value();
            const std::size_t count = n[0] * n[1] * n[2];
            std::vector<float> want(count), want_nearest(count), got(count);
            // The references come from the column-major input with the scalar table. Every strided
            // layout must reproduce these bits.
            ASSERT_TRUE(simd_trilinear_interpolate_f32(want, logical, m, n, t0, t1, t2, kResampleScalar).ok());
            ASSERT_TRUE(resample_nearest_gather_chunks(want_nearest, logical, m, n, k0, k1, k2).ok());
            for (const Stored& layout : layouts) {
                SCOPED_TRACE(::testing::Message() << layout.name << ", output " << n[0] << "x" << n[1] << "x" << n[2]);
                // The voxels stored by the layout: the first one where the reversed axes start, the block ending
                // at the farthest.
                std::int64_t first = 0, last = 0;
                // The reversed axes' reaches sum into first and the others into last. For {-1,
                // -19, 209}, the reaches are -18, -190 and 1254, giving first 208, last 1254 and a
                // block of 1463 = 19 * 11 * 7.
                for (std::size_t a = 0; a < 3; ++a) {
                    const std::int64_t reach = layout.strides[a] * static_cast<std::int64_t>(m[a] - 1);
                    (reach < 0 ? first : last) += reach < 0 ? -reach : reach;
                }
                // Gaps, as in "every other element" (block 36 + 380 + 2508 + 1 = 2925), hold 7.0.
                // A stray read of a gap therefore changes the result.
                std::vector<float> block(static_cast<std::size_t>(first + last + 1), 7.0f);
                for (std::uint64_t z = 0; z < m[2]; ++z)
                    for (std::uint64_t y = 0; y < m[1]; ++y)
                        for (std::uint64_t x = 0; x < m[0]; ++x)
                            block[static_cast<std::size_t>(
                                first + static_cast<std::int64_t>(x) * layout.strides[0] +
                                static_cast<std::int64_t>(y) * layout.strides[1] +
                                static_cast<std::int64_t>(z) * layout.strides[2])] = at(x, y, z);
                // The volume is built from the whole block, a pointer to the voxel (0, 0, 0), its
                // strides and its extent.
                const VolumeF32 in{block, block.data() + first, layout.strides, m};
                for_each_variant_against_scalar(resample_kernel_variants(),
                                                [&](const ResampleKernels&, const ResampleKernels& k) {
                    // Each variant reads the same strided block and is compared with the
                    // column-major scalar reference, not with a strided scalar run.
                    ASSERT_TRUE(simd_trilinear_interpolate_f32(got, in, n, t0, t1, t2, k).ok());
                    EXPECT_EQ(canonical_bits(got), canonical_bits(want));
                });
                // The nearest gather takes no kernel table, so it runs once per layout.
                ASSERT_TRUE(resample_nearest_gather_chunks(got, in, n, k0, k1, k2).ok());
                EXPECT_EQ(canonical_bits(got), canonical_bits(want_nearest));
                // One value fewer leaves a voxel outside the block, refused before anything is read.
                const VolumeF32 short_block{std::span<const float>(block).first(block.size() - 1), in.first,
                                            in.strides, m};
                // The checks here use the forms without a table argument, and both must fail.
                EXPECT_FALSE(simd_trilinear_interpolate_f32(got, short_block, n, t0, t1, t2).ok());
                EXPECT_FALSE(resample_nearest_gather_chunks(got, short_block, n, k0, k1, k2).ok());
            }
        }
    }
}

// Planes too large to keep interpolated (n0 x the rows of a plane above 1 Mi values): each output row interpolates
// its four input rows, from copies of the two planes it reads when axis 0 does not step by 1.
TEST(ResampleKernels, LargePlanesFromAnyLayoutGiveTheColumnMajorBits) {
    // Each case needs 2048 outputs on axis 0 times 600 input rows per plane, 1,228,800 values,
    // which is above 1 Mi = 1,048,576.
    struct Case {
        const char* name;
        Extent3 m, n;
        std::array<std::int64_t, 3> strides;
    };
    // Here axis 1 steps by 1, axis 0 by 600 and axis 2 by 1800 = 600 * 3, so axis 0 does not step
    // by 1.
    const Case cases[] = {{"axis 1 fastest, then axis 0, then axis 2", {3, 600, 2}, {2048, 7, 3}, {600, 1, 1800}},
                          // Walked by planes of constant axis-1 index, whose rows follow axis 2.
                          {"row-major", {3, 2, 600}, {2048, 3, 7}, {1200, 600, 1}},
                          // Rows read in place through mirrored lookups.
                          {"axes 0 and 1 reversed", {3, 600, 2}, {2048, 7, 3}, {-1, -3, 1800}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same 3600 voxels, seed 13, are used for every case.
        const std::vector<float> logical = awkward_voxels(3 * 600 * 2, 13);
        const auto t0 = transforms::resample::trilinear_axis_table(c.n[0], c.m[0]).value();
        const auto t1 = transforms::resample::trilinear_axis_table(c.n[1], c.m[1]).value();
        const auto t2 = transforms::resample::trilinear_axis_table(c.n[2], c.m[2]).value();
        const std::size_t count = c.n[0] * c.n[1] * c.n[2];
        std::vector<float> want(count), got(count);
        // The reference is the column-major pass over the logical voxels with the default table.
        ASSERT_TRUE(simd_trilinear_interpolate_f32(want, logical, c.m, c.n, t0, t1, t2).ok());
        // These layouts are packed, so the block holds exactly as many values as there are voxels.
        std::vector<float> block(logical.size());
        // The voxel of index 0 lies where the reversed axes start.
        std::int64_t first = 0;
        // For {-1, -3, 1800}: 1 * 2 + 3 * 599 = 1799 is where voxel (0, 0, 0) lies.
        for (std::size_t a = 0; a < 3; ++a)
            if (c.strides[a] < 0) first -= c.strides[a] * static_cast<std::int64_t>(c.m[a] - 1);
        for (std::uint64_t z = 0; z < c.m[2]; ++z)
            for (std::uint64_t y = 0; y < c.m[1]; ++y)
                for (std::uint64_t x = 0; x < c.m[0]; ++x)
                    block[static_cast<std::size_t>(first + static_cast<std::int64_t>(x) * c.strides[0] +
                                                   static_cast<std::int64_t>(y) * c.strides[1] +
                                                   static_cast<std::int64_t>(z) * c.strides[2])] =
                        logical[x + c.m[0] * (y + c.m[1] * z)];
        const VolumeF32 in{block, block.data() + first, c.strides, c.m};
        // Only the default table is used, and the bits must equal the column-major pass.
        ASSERT_TRUE(simd_trilinear_interpolate_f32(got, in, c.n, t0, t1, t2).ok());
        EXPECT_EQ(canonical_bits(got), canonical_bits(want));
    }
}

// ---- layout ----

// Tiles of every shape up to a few register blocks, edges included, with strides of either sign and wider than
// the tile (as a copy's are), for each element size; and reversals of every length around the block sizes.
TEST(LayoutKernels, EveryVariantMatchesScalar) {
    // Tiles go up to 19 x 19. The stride of 23 leaves gaps after each row on both sides.
    constexpr std::size_t kSide = 19, kStride = 23;
    // 23 * 19 * 8 = 3496 bytes, enough for 19 rows of 8-byte elements.
    const auto bytes = random_bytes(kStride * kSide * 8, 11);
    for_each_variant_against_scalar(layout_kernel_variants(), [&](const LayoutKernels& scalar, const LayoutKernels& k) {
        // Size index 0 to 3 gives element sizes 1, 2, 4 and 8, and it picks the matching transpose
        // and reverse kernels.
        for (std::size_t size_index = 0; size_index < 4; ++size_index) {
            const std::size_t size = std::size_t{1} << size_index;
            for (std::size_t rows = 0; rows <= kSide; ++rows)
                for (std::size_t cols = 0; cols <= kSide; ++cols)
                    for (const bool reversed : {false, true}) {
                        // Destination rows walk backwards from the last one when reversed.
                        const auto dst_stride = static_cast<std::ptrdiff_t>(reversed ? -kStride : kStride);
                        // The destination has cols rows. When reversed, row c lies at (cols - 1 -
                        // c) * 23; for example, with cols 5, row 0 sits at 92 and row 4 at 0. With
                        // cols 0 the start stays 0, so nothing wraps.
                        const std::size_t dst_first = reversed && cols > 0 ? (cols - 1) * kStride : 0;
                        // Both buffers start filled with 0xA5, so whole-buffer equality also
                        // catches writes outside the tile.
                        std::vector<std::uint8_t> want(kStride * kSide * 8, 0xA5), got(want);
                        scalar.transpose[size_index](bytes.data(), kStride, want.data() + dst_first * size, dst_stride, rows, cols);
                        k.transpose[size_index](bytes.data(), kStride, got.data() + dst_first * size, dst_stride, rows, cols);
                        ASSERT_EQ(got, want) << size << "-byte transpose " << rows << " x " << cols;
                        // Empty tiles were already compared between tables. The rule check needs
                        // at least one element.
                        if (rows == 0 || cols == 0) continue;
                        // And the scalar rule itself: element (r, c) to (c, r), nothing else written.
                        std::vector<std::uint8_t> expect(kStride * kSide * 8, 0xA5);
                        for (std::size_t r = 0; r < rows; ++r)
                            for (std::size_t c = 0; c < cols; ++c) {
                                // Source element (r, c) lands in destination row c, column r. The
                                // row's position follows the signed stride.
                                const std::ptrdiff_t to = static_cast<std::ptrdiff_t>(dst_first) +
                                                          static_cast<std::ptrdiff_t>(c) * dst_stride + static_cast<std::ptrdiff_t>(r);
                                std::memcpy(expect.data() + to * static_cast<std::ptrdiff_t>(size),
                                            bytes.data() + (r * kStride + c) * size, size);
                            }
                        // The scalar table is held to the rule, so every variant that matched it
                        // follows the rule too.
                        ASSERT_EQ(want, expect) << size << "-byte scalar transpose " << rows << " x " << cols;
                    }
            for (std::size_t count = 0; count <= 40; ++count) {
                // One byte past the reversed elements stays 0xA5 as a guard.
                std::vector<std::uint8_t> want(count * size + 1, 0xA5), got(want);
                scalar.reverse[size_index](bytes.data(), count, want.data());
                k.reverse[size_index](bytes.data(), count, got.data());
                ASSERT_EQ(got, want) << size << "-byte reverse of " << count;
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(std::memcmp(want.data() + i * size, bytes.data() + (count - 1 - i) * size, size), 0);
                ASSERT_EQ(want.back(), 0xA5) << "written past the end";
            }
        }
    });
}

}  // namespace
}  // namespace quarn
