// serialize.cpp - choosing the version a header is written as, and writing its 348 or 540 bytes.
#include <algorithm>
#include <cstring>
#include <limits>

#include "error/format.hpp"
#include "nifti/header/header.hpp"
#include "platform/byte_order.hpp"

namespace quarn {

namespace {

constexpr std::int64_t kNifti1MaxDim = std::numeric_limits<std::int16_t>::max();  // dims are int16 there
// A promoted header's data starts after the 540-byte header and the 4 extension-flag bytes.
constexpr std::int64_t kNifti2DefaultVoxOffset = kNifti2HeaderSize + 4;

bool has_dim_beyond_nifti1(const NiftiHeader& h) {
    return std::any_of(h.dim.begin(), h.dim.end(), [](std::int64_t d) { return d > kNifti1MaxDim; });
}

// NIfTI-1 stores vox_offset as a float32, exact only up to 2^24 and on a coarser grid beyond.
bool fits_float32_exactly(std::int64_t v) {
    constexpr std::int64_t kExactRange = std::int64_t{1} << std::numeric_limits<float>::digits;  // 2^24
    if (v >= -kExactRange && v <= kExactRange) return true;
    const float f = static_cast<float>(v);
    // The largest int64 rounds to 2^63, which no int64 holds; anything within range converts back exactly.
    constexpr float kTwoTo63 = 9223372036854775808.0f;
    if (f >= kTwoTo63) return false;
    return static_cast<std::int64_t>(f) == v;
}

// IEEE narrowing: to nearest, ties to even, beyond the float32 range to infinity.
float narrow(double v) { return static_cast<float>(v); }

class FieldWriter {
public:
    explicit FieldWriter(std::size_t size) : bytes_(size, 0) {}

    template <class T>
    void put(std::size_t off, T value) {
        store<T>(bytes_.data() + off, value, kNativeByteOrder);
    }
    // Low 16 bits of a wider integer, as the int16 fields of NIfTI-1 hold them.
    void put_low16(std::size_t off, std::int64_t value) {
        put<std::uint16_t>(off, static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu));
    }
    void put_bytes(std::size_t off, const void* src, std::size_t n) { std::memcpy(bytes_.data() + off, src, n); }
    // A text cut to leave at least one terminating zero byte in a field of `field_size` bytes;
    // cut by bytes, so a multi-byte character may lose its tail.
    void put_text(std::size_t off, const std::string& text, std::size_t field_size) {
        put_bytes(off, text.data(), std::min(text.size(), field_size - 1));
    }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

std::uint8_t xyzt_units_of(const NiftiHeader& h) {
    return static_cast<std::uint8_t>((h.temporal_units << 3) | h.spatial_units);
}

std::vector<std::uint8_t> nifti1_bytes(const NiftiHeader& h) {
    FieldWriter out(kNifti1HeaderSize);
    out.put<std::int32_t>(0, static_cast<std::int32_t>(kNifti1HeaderSize));
    out.put<std::int16_t>(40, h.ndim);
    for (std::size_t k = 0; k < 7; ++k) out.put_low16(42 + 2 * k, h.dim[k]);
    out.put_low16(68, h.intent_code);
    out.put<std::int16_t>(70, datatype_code(h.datatype));
    out.put<std::int16_t>(72, static_cast<std::int16_t>(bitpix(h.datatype)));
    for (std::size_t k = 0; k < 8; ++k) out.put<float>(76 + 4 * k, narrow(h.pixdim[k]));
    out.put<float>(108, static_cast<float>(h.vox_offset));  // nearest float32
    out.put<float>(112, narrow(h.scl_slope));
    out.put<float>(116, narrow(h.scl_inter));
    out.put<std::uint8_t>(123, xyzt_units_of(h));
    out.put_text(148, h.descrip, 80);
    out.put_text(228, h.aux_file, 24);
    out.put_low16(252, h.qform_code);
    out.put_low16(254, h.sform_code);
    const double quatern[6] = {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z};
    for (std::size_t k = 0; k < 6; ++k) out.put<float>(256 + 4 * k, narrow(quatern[k]));
    for (std::size_t c = 0; c < 4; ++c) {
        out.put<float>(280 + 4 * c, narrow(h.srow_x[c]));
        out.put<float>(296 + 4 * c, narrow(h.srow_y[c]));
        out.put<float>(312 + 4 * c, narrow(h.srow_z[c]));
    }
    out.put_bytes(344, "n+1", 4);  // with its terminating zero
    return out.take();
}

std::vector<std::uint8_t> nifti2_bytes(const NiftiHeader& h) {
    static constexpr std::uint8_t kMagic[8] = {'n', '+', '2', 0, 0x0D, 0x0A, 0x1A, 0x0A};
    FieldWriter out(kNifti2HeaderSize);
    out.put<std::int32_t>(0, static_cast<std::int32_t>(kNifti2HeaderSize));
    out.put_bytes(4, kMagic, sizeof kMagic);
    out.put<std::int16_t>(12, datatype_code(h.datatype));
    out.put<std::int16_t>(14, static_cast<std::int16_t>(bitpix(h.datatype)));
    out.put<std::int64_t>(16, h.ndim);
    for (std::size_t k = 0; k < 7; ++k) out.put<std::int64_t>(24 + 8 * k, h.dim[k]);
    for (std::size_t k = 0; k < 8; ++k) out.put<double>(104 + 8 * k, h.pixdim[k]);
    out.put<std::int64_t>(168, h.vox_offset);
    out.put<double>(176, h.scl_slope);
    out.put<double>(184, h.scl_inter);
    out.put_text(240, h.descrip, 80);
    out.put_text(320, h.aux_file, 24);
    out.put<std::int32_t>(344, h.qform_code);
    out.put<std::int32_t>(348, h.sform_code);
    const double quatern[6] = {h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z};
    for (std::size_t k = 0; k < 6; ++k) out.put<double>(352 + 8 * k, quatern[k]);
    for (std::size_t c = 0; c < 4; ++c) {
        out.put<double>(400 + 8 * c, h.srow_x[c]);
        out.put<double>(432 + 8 * c, h.srow_y[c]);
        out.put<double>(464 + 8 * c, h.srow_z[c]);
    }
    out.put<std::int32_t>(500, xyzt_units_of(h));
    out.put<std::int32_t>(504, h.intent_code);
    return out.take();
}

}  // namespace

NiftiHeader NiftiHeader::for_write() const {
    NiftiHeader out = *this;
    // A NIfTI-1 header cannot hold a dim above 32767, nor a data offset its float32 field would move:
    // writing either would describe different data than the file holds, so such headers go out as
    // NIfTI-2. A NIfTI-2 header is never narrowed back.
    if (version == NiftiVersion::Nifti1 && (has_dim_beyond_nifti1(*this) || !fits_float32_exactly(vox_offset))) {
        out.version = NiftiVersion::Nifti2;
        out.vox_offset = std::max(vox_offset, kNifti2DefaultVoxOffset);
    }
    return out;
}

Result<std::vector<std::uint8_t>> NiftiHeader::to_bytes() const {
    if (version == NiftiVersion::Nifti2) return nifti2_bytes(*this);
    QUARN_CHECK(!has_dim_beyond_nifti1(*this),
                Error::invalid_dimensions(format("dimensions {} exceed NIfTI-1 limit ({}); use NIfTI-2",
                                                 format_list(std::span<const std::int64_t>(dim)), kNifti1MaxDim)));
    return nifti1_bytes(*this);
}

}  // namespace quarn
