// subbands.cpp - subband layout of a transformed volume and the Rice decoder of one subband block.
#include "jvol/codec/subbands.hpp"

#include <new>

#include "jvol/codec/wavelet.hpp"

namespace quarn::jvol::codec {

namespace {

Error malformed() { return Error::invalid_file_format(kBitstreamMalformed); }

// Most-significant-bit-first reader. `bits_` holds `count_` valid bits left-aligned; bits below them
// are either zero or the stream's own next bits, so refilling over them is harmless.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

    void refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t word = 0;
            for (int i = 0; i < 8; ++i) word = (word << 8) | p_[i];
            bits_ |= word >> count_;
            const unsigned bytes = (63 - count_) >> 3;
            p_ += bytes;
            count_ += bytes * 8;
        } else {
            while (count_ <= 55 && p_ < end_) {
                bits_ |= static_cast<std::uint64_t>(*p_++) << (56 - count_);
                count_ += 8;
            }
        }
    }

    // Counts zero bits up to and including the next 1 bit; false on a run over the limit or the data's end.
    bool read_unary(std::uint64_t& q) {
        q = 0;
        for (;;) {
            if (count_ == 0) {
                refill();
                if (count_ == 0) return false;
            }
            // A sentinel just below the valid bits bounds the count by count_.
            const unsigned zeros = static_cast<unsigned>(__builtin_clzll(bits_ | (std::uint64_t{1} << (63 - count_))));
            if (zeros == count_) {
                q += count_;
                if (q > kMaxRiceZeroRun) return false;
                bits_ = 0;
                count_ = 0;
                continue;
            }
            q += zeros;
            if (q > kMaxRiceZeroRun) return false;
            bits_ <<= zeros + 1;
            count_ -= zeros + 1;
            return true;
        }
    }

    // Reads k (1..31) bits as a number, first bit most significant.
    bool read_bits(unsigned k, std::uint32_t& r) {
        if (count_ < k) {
            refill();
            if (count_ < k) return false;
        }
        r = static_cast<std::uint32_t>(bits_ >> (64 - k));
        bits_ <<= k;
        count_ -= k;
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;  // at most 63 after any refill
};

}  // namespace

bool rice_block_can_hold(std::uint64_t data_bytes, std::uint64_t num_values, std::uint8_t rice_k) {
    if (num_values == 0) return true;
    if (rice_k >= 32) return false;
    // Every code is at least its 1 bit and k remainder bits. Within the bounds below both sides fit in
    // 64 bits (2^40 x 32 and 2^56 x 8); beyond them the same condition, divided through and rounded
    // down, still never refuses a block that holds its codes.
    if (num_values > (std::uint64_t{1} << 40) || data_bytes > (std::uint64_t{1} << 56)) {
        return num_values / 8 <= data_bytes / (rice_k + 1u);
    }
    return num_values * (rice_k + 1u) <= data_bytes * 8;
}

Status decode_rice_into(std::span<const std::uint8_t> data, std::uint64_t num_values, std::uint8_t rice_k,
                        std::int32_t* out) {
    if (num_values == 0) return {};
    if (!rice_block_can_hold(data.size(), num_values, rice_k)) return malformed();
    BitReader reader(data);
    const unsigned k = rice_k;
    for (std::uint64_t i = 0; i < num_values; ++i) {
        std::uint64_t q = 0;
        if (!reader.read_unary(q)) return malformed();
        std::uint32_t r = 0;
        if (k != 0 && !reader.read_bits(k, r)) return malformed();
        // In 32-bit arithmetic: quotient bits shifted past bit 31 are lost.
        const std::uint32_t u = static_cast<std::uint32_t>(q << k) | r;
        out[i] = zigzag_decode(u);
    }
    return {};
}

Result<std::vector<std::int32_t>> decode_rice_subband(std::span<const std::uint8_t> data, std::uint64_t num_values,
                                                      std::uint8_t rice_k) {
    if (num_values == 0) return std::vector<std::int32_t>{};
    // Checked before reserving, so a forged count cannot force an allocation its data cannot fill.
    if (!rice_block_can_hold(data.size(), num_values, rice_k)) return malformed();
    std::vector<std::int32_t> values;
    try {
        values.resize(num_values);
    } catch (const std::bad_alloc&) {
        return Error::allocation_failed(format("{} decoded subband values", num_values));
    }
    QUARN_TRY_STATUS(decode_rice_into(data, num_values, rice_k, values.data()));
    return values;
}

}  // namespace quarn::jvol::codec

namespace quarn::jvol::codec::subbands {

std::vector<Subband> subband_layout(const Shape3& shape, std::uint64_t levels) {
    std::vector<Subband> list;
    list.reserve(7 * levels + 1);
    for (std::uint64_t m = levels; m >= 1; --m) {
        const Shape3 outer = wavelet::level_size(shape, m - 1);
        const Shape3 low = wavelet::level_size(shape, m);
        const Shape3 high{outer[0] - low[0], outer[1] - low[1], outer[2] - low[2]};
        for (std::uint8_t kind = 1; kind <= 7; ++kind) {
            Subband band;
            band.level = m - 1;
            band.kind = kind;
            for (int axis = 0; axis < 3; ++axis) {
                const bool high_pass = (kind >> (2 - axis)) & 1;
                band.offset[axis] = high_pass ? low[axis] : 0;
                band.size[axis] = high_pass ? high[axis] : low[axis];
            }
            list.push_back(band);
        }
    }
    Subband approximation;
    approximation.level = levels;
    approximation.size = wavelet::level_size(shape, levels);
    list.push_back(approximation);
    return list;
}

}  // namespace quarn::jvol::codec::subbands
