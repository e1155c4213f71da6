// encoding.cpp - lossy (wavelet, dead-zone quantiser, Rice) and lossless (delta, byte planes) volume coders.
#include "jvol/codec/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "array/saturate.hpp"
#include "error/format.hpp"
#include "jvol/codec/file_order.hpp"
#include "jvol/codec/limits.hpp"
#include "jvol/codec/subbands.hpp"
#include "jvol/codec/wavelet.hpp"
#include "platform/byte_order.hpp"
#include "platform/threads/parallel.hpp"

namespace quarn::jvol::codec::encoding {

namespace {

// Most-significant-bit-first writer; fewer than 8 pending bits live in the low end of `pending_`.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void put(std::uint32_t bits, unsigned count) {  // count <= 32
        pending_ = (pending_ << count) | bits;
        pending_count_ += count;
        while (pending_count_ >= 8) {
            pending_count_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(pending_ >> pending_count_));
        }
    }
    void zeros(std::uint64_t count) {
        for (; count >= 32; count -= 32) put(0, 32);
        put(0, static_cast<unsigned>(count));
    }
    // A partly filled last byte keeps its bits at the top.
    void finish() {
        if (pending_count_ != 0) out_.push_back(static_cast<std::uint8_t>(pending_ << (8 - pending_count_)));
        pending_count_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t pending_ = 0;
    unsigned pending_count_ = 0;
};

// ln 2: the Rice parameter that minimises the code length of geometric values with mean mu is
// about log2(mu x ln 2).
constexpr double kLn2 = 0.6931471805599453;

std::uint8_t choose_rice_k(std::uint64_t sum, std::uint64_t count) {
    if (sum == 0) return 0;
    const double t = std::floor(std::log2((static_cast<double>(sum) / static_cast<double>(count)) * kLn2));
    if (!(t >= 0)) return 0;
    return static_cast<std::uint8_t>(std::min<double>(t, kMaxRiceK));
}

Error out_of_memory(const char* what) { return Error::allocation_failed(what); }

Result<EncodeOutput> encode_lossy(const NdArray<double>& input, std::uint8_t quality) {
    EncodeOutput out;
    out.wavelet = WaveletKind::Cdf97;
    out.levels = lossy_levels(volume_shape(input));
    out.diagnostics.voxels = input.size();
    QUARN_TRY(NdArray<double> work, input.clone());
    double* x = work.block_data();
    const std::size_t n = work.size();

    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    std::uint64_t non_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (v < minimum) minimum = v;  // NaN never compares, so it is skipped
        if (v > maximum) maximum = v;
        non_finite += !std::isfinite(v);
    }
    out.diagnostics.non_finite_samples = non_finite;
    const double range = maximum - minimum;
    if (range > 0) {
        // Maps [min, max] onto about [-128, 127], centring the samples for the wavelet.
        const double g = 255.0 / range;
        for (std::size_t i = 0; i < n; ++i) x[i] = (x[i] - minimum) * g + (-128.0);
    } else if (range == 0) {
        // A constant: the decoders give back `min` for a range of 0 whatever the coefficients say, so every
        // sample becomes 0, each coefficient a single bit. Coded raw, the wavelet's low band grows the constant
        // by about 1.5 per axis and level, past the quantiser's 32-bit range (1e8 at quality 60) or the largest
        // double.
        std::fill_n(x, n, 0.0);
    }
    QUARN_TRY_STATUS(wavelet::forward_3d(work, out.levels));

    const double step = quantiser_step(quality);
    const double inv = 1.0 / step;
    const Shape3 shape = volume_shape(work);
    const auto layout = subbands::subband_layout(shape, out.levels);
    std::uint64_t largest = 0;
    for (const auto& band : layout) largest = std::max(largest, band.count());
    std::vector<std::int32_t> values(largest);

    constexpr double kInt32Upper = 2147483648.0;  // 2^31
    std::uint64_t saturated = 0;
    std::uint64_t non_finite_coefficients = 0;
    std::uint64_t longest_run = 0;
    out.volume.blocks.reserve(layout.size());
    for (const auto& band : layout) {
        std::size_t k = 0;
        // An empty subband may still have huge sizes on its other axes; never walk them.
        for (std::uint64_t a = 0; band.count() != 0 && a < band.size[0]; ++a) {
            for (std::uint64_t b = 0; b < band.size[1]; ++b) {
                const double* row = x + volume_index(shape, band.offset[0] + a, band.offset[1] + b, band.offset[2]);
                for (std::uint64_t c = 0; c < band.size[2]; ++c) {
                    // Dead-zone quantiser: the magnitude always rounds down; -0 gives 0, NaN stays NaN.
                    const double coefficient = row[c];
                    const double magnitude = std::floor(std::fabs(coefficient) * inv);
                    const double q = coefficient >= 0 ? magnitude : -magnitude;
                    saturated += (q >= kInt32Upper) | (q < -kInt32Upper);
                    non_finite_coefficients += !std::isfinite(q);
                    values[k++] = saturate_round<std::int32_t>(q);
                }
            }
        }
        std::uint64_t run = 0;
        QUARN_TRY(EncodedBlock block, encode_rice_subband(std::span<const std::int32_t>(values.data(), k), &run));
        longest_run = std::max(longest_run, run);
        out.volume.blocks.push_back(std::move(block));
    }
    out.volume.min = minimum;
    out.volume.range = range;
    out.volume.step = step;
    out.diagnostics.saturated_coefficients = saturated;
    out.diagnostics.non_finite_coefficients = non_finite_coefficients;
    out.diagnostics.longest_zero_run = longest_run;
    return out;
}

// Element conversion of the lossless coder: rounding half away from zero, saturating, NaN to 0.
template <class E>
E lossless_element(double v) {
    if constexpr (std::is_same_v<E, float>) {
        return static_cast<float>(v);
    } else {
        return saturate_round<E>(v);
    }
}

// The least voxels one piece of the lossless coder's pool loops covers: below it a task costs more than
// its work.
constexpr std::size_t kVoxelsPerPiece = std::size_t{1} << 16;

// visit(row, m) for every sample in file-order tiles, runs of axis-1 indices on the pool.
template <class Visit>
Status in_file_order_on_pool(const Shape3& shape, Visit&& visit) {
    // An empty volume may still have huge sizes on its other axes; never cut them into pieces.
    if (shape[0] == 0 || shape[1] == 0 || shape[2] == 0) return {};
    const std::size_t grain = std::max<std::size_t>(kVoxelsPerPiece / (shape[0] * shape[2]), 1);
    return parallel_for(shape[1], grain, [&](std::size_t begin, std::size_t end) {
        for_each_in_file_order_tiles(shape, begin, end, visit);
    });
}

// Converts the samples into file order (element m at [i0, i1, i2], m = i0 + N0 x (i1 + N1 x i2)),
// then writes element m's delta (modulo the width) as byte plane j at j x V + m: the shuffled layout
// directly, without the unshuffled intermediate.
template <class E>
Status lossless_integer(const NdArray<double>& in, std::uint8_t* data) {
    using U = std::make_unsigned_t<E>;
    const std::size_t voxels = in.size();
    std::vector<U> elements(voxels);
    const double* samples = in.block_data();
    QUARN_TRY_STATUS(in_file_order_on_pool(volume_shape(in), [&](std::size_t row, std::size_t m) {
        elements[m] = static_cast<U>(lossless_element<E>(samples[row]));
    }));
    return parallel_for(voxels, kVoxelsPerPiece, [&](std::size_t begin, std::size_t end) {
        U previous = begin == 0 ? U{0} : elements[begin - 1];
        for (std::size_t m = begin; m < end; ++m) {
            const U delta = static_cast<U>(elements[m] - previous);
            previous = elements[m];
            for (std::size_t j = 0; j < sizeof(U); ++j)
                data[j * voxels + m] = static_cast<std::uint8_t>(delta >> (8 * j));
        }
    });
}

template <class E>
Status lossless_float(const NdArray<double>& in, std::uint8_t* data) {
    const double* samples = in.block_data();
    return in_file_order_on_pool(volume_shape(in), [&](std::size_t row, std::size_t m) {
        store(data + sizeof(E) * m, static_cast<E>(samples[row]), ByteOrder::Little);
    });
}

Result<EncodeOutput> encode_lossless(const NdArray<double>& input, JvolDtype dtype) {
    EncodeOutput out;
    out.wavelet = WaveletKind::LeGall53;
    out.levels = 0;
    const std::size_t voxels = input.size();
    out.diagnostics.voxels = voxels;
    EncodedBlock block;
    block.rice_k = kRawBlockRiceK;
    block.num_values = static_cast<std::uint32_t>(voxels);  // the count's low 32 bits
    block.data.resize(voxels * element_size(jvol_element_type(dtype)));
    std::uint8_t* data = block.data.data();
    QUARN_TRY_STATUS(visit_element_type(jvol_element_type(dtype), [&](auto tag) -> Status {
        using E = typename decltype(tag)::type;
        if constexpr (std::is_floating_point_v<E>) {
            return lossless_float<E>(input, data);
        } else if constexpr (std::is_integral_v<E>) {
            return lossless_integer<E>(input, data);
        } else {
            return {};
        }
    }));
    out.volume.blocks.push_back(std::move(block));
    out.volume.min = 0.0;
    out.volume.range = 1.0;
    out.volume.step = 1.0;
    return out;
}

}  // namespace

Result<EncodedBlock> encode_rice_subband(std::span<const std::int32_t> values, std::uint64_t* longest_zero_run) {
    if (longest_zero_run != nullptr) *longest_zero_run = 0;
    EncodedBlock block;
    const std::uint64_t n = values.size();
    if (n == 0) return block;
    std::uint64_t sum = 0;  // wraps modulo 2^64 like the format's reference sum
    for (std::int32_t v : values) sum += zigzag_encode(v);
    const std::uint8_t k = choose_rice_k(sum, n);
    block.rice_k = k;
    block.num_values = static_cast<std::uint32_t>(n);
    try {
        block.data.reserve(n * (k + 4u) / 8 + 1);
        BitWriter writer(block.data);
        const std::uint32_t low_mask = (std::uint32_t{1} << k) - 1;
        std::uint64_t longest = 0;
        for (std::int32_t v : values) {
            const std::uint32_t u = zigzag_encode(v);
            const std::uint64_t q = u >> k;
            longest = std::max(longest, q);
            writer.zeros(q);
            writer.put((std::uint32_t{1} << k) | (u & low_mask), k + 1u);
        }
        writer.finish();
        if (longest_zero_run != nullptr) *longest_zero_run = longest;
    } catch (const std::bad_alloc&) {
        return out_of_memory("Rice-coding a subband");
    }
    return block;
}

std::uint64_t lossy_levels(const Shape3& shape) {
    std::uint64_t a = std::min({shape[0], shape[1], shape[2]});
    std::uint64_t levels = 0;
    while (a > 3) {
        a = a / 2 + a % 2;
        ++levels;
    }
    return std::min(levels, kMaxEncoderLevels);
}

double quantiser_step(std::uint8_t quality) {
    // Q 1 gives a step of 200, Q 100 a step of 0.5 (200 x 0.0025); higher Q keeps shrinking it.
    const double exponent = static_cast<double>(static_cast<int>(quality) - 1) / 99.0;
    return 200.0 * std::pow(0.0025, exponent);
}

Result<std::vector<std::uint8_t>> byte_shuffle(std::span<const std::uint8_t> bytes, std::size_t w) {
    std::vector<std::uint8_t> out;
    try {
        out.assign(bytes.size(), 0);
    } catch (const std::bad_alloc&) {
        return out_of_memory("byte shuffle");
    }
    if (w == 0) return out;
    const std::size_t elements = bytes.size() / w;
    for (std::size_t i = 0; i < elements; ++i)
        for (std::size_t j = 0; j < w; ++j) out[j * elements + i] = bytes[i * w + j];
    return out;
}

bool EncodeDiagnostics::over_voxel_cap() const { return voxels > kMaxVolumeVoxels; }
bool EncodeDiagnostics::zero_run_too_long() const { return longest_zero_run > kMaxRiceZeroRun; }

std::optional<std::string> EncodeDiagnostics::problem() const {
    if (over_voxel_cap())
        return format("volume of {} voxels exceeds the {}-voxel cap of the jvol decoder", voxels, kMaxVolumeVoxels);
    if (non_finite_samples != 0)
        return format("{} non-finite samples cannot be lossy-coded; save losslessly instead", non_finite_samples);
    if (non_finite_coefficients != 0)
        return format("{} wavelet coefficients overflow to non-finite values; save losslessly instead",
                      non_finite_coefficients);
    if (saturated_coefficients != 0)
        return format("{} wavelet coefficients exceed the quantiser's 32-bit range at this quality; lower the quality",
                      saturated_coefficients);
    if (zero_run_too_long())
        return format("a subband needs a Rice run of {} zero bits, beyond the decoder's {}-bit limit; lower the quality",
                      longest_zero_run, kMaxRiceZeroRun);
    return std::nullopt;
}

Result<EncodeOutput> encode_volume(const NdArray<double>& volume, std::uint8_t quality, JvolDtype dtype) {
    try {
        return quality == 0 ? encode_lossless(volume, dtype) : encode_lossy(volume, quality);
    } catch (const std::bad_alloc&) {
        return out_of_memory("encoding a jvol volume");
    } catch (const std::length_error&) {
        return out_of_memory("encoding a jvol volume");
    }
}

}  // namespace quarn::jvol::codec::encoding
