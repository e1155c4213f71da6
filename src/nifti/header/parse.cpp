// parse.cpp - reading NIfTI-1/NIfTI-2 headers in either byte order, and the header consistency check.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "array/saturate.hpp"
#include "error/format.hpp"
#include "nifti/header/header.hpp"
#include "platform/byte_order.hpp"

namespace quarn {

namespace {

constexpr std::int32_t kLargestDim = 7;

// A NIfTI-2 magic is a 4-byte text followed by the 4 bytes that catch text-mode and 7-bit transfers
// (the same trailer the PNG signature uses).
constexpr std::uint8_t kNifti2MagicTail[4] = {0x0D, 0x0A, 0x1A, 0x0A};

// Field offsets of the two layouts; only the fields the record holds or the parser checks.
struct Layout {
    std::size_t dim0;
    std::size_t dims;
    std::size_t dim_width;  // 2 (int16) or 8 (int64)
    std::size_t intent_code;
    std::size_t datatype;
    std::size_t bitpix;
    std::size_t pixdim;
    std::size_t vox_offset;
    std::size_t scl_slope;
    std::size_t scl_inter;
    std::size_t xyzt_units;
    std::size_t descrip;
    std::size_t aux_file;
    std::size_t qform_code;
    std::size_t sform_code;
    std::size_t quatern;  // b, c, d, then qoffset x, y, z
    std::size_t srow;     // srow_x, srow_y, srow_z, 4 values each
};

constexpr Layout kNifti1Layout = {40, 42, 2, 68, 70, 72, 76, 108, 112, 116, 123, 148, 228, 252, 254, 256, 280};
constexpr Layout kNifti2Layout = {16, 24, 8, 504, 12, 14, 104, 168, 176, 184, 500, 240, 320, 344, 348, 352, 400};

constexpr std::size_t kDescripBytes = 80;
constexpr std::size_t kAuxFileBytes = 24;

// Reads the fixed-width fields of a header whose full length has already been checked.
class FieldReader {
public:
    FieldReader(const std::uint8_t* header, NiftiVersion version, ByteOrder order)
        : p_(header), order_(order), wide_(version == NiftiVersion::Nifti2) {}

    std::int16_t i16(std::size_t off) const { return load<std::int16_t>(p_ + off, order_); }
    std::int32_t i32(std::size_t off) const { return load<std::int32_t>(p_ + off, order_); }
    std::int64_t i64(std::size_t off) const { return load<std::int64_t>(p_ + off, order_); }
    // Integers that are int16 in NIfTI-1 and int64 in NIfTI-2 (dims).
    std::int64_t dim_int(std::size_t off) const { return wide_ ? i64(off) : i16(off); }
    // Integers that are int16 in NIfTI-1 and int32 in NIfTI-2 (codes), sign-extended.
    std::int32_t code_int(std::size_t off) const { return wide_ ? i32(off) : i16(off); }
    // Reals that are float32 in NIfTI-1 (widened exactly) and double in NIfTI-2.
    double real(std::size_t off) const {
        return wide_ ? load<double>(p_ + off, order_) : static_cast<double>(load<float>(p_ + off, order_));
    }
    std::size_t real_width() const { return wide_ ? 8 : 4; }
    const std::uint8_t* bytes(std::size_t off) const { return p_ + off; }

private:
    const std::uint8_t* p_;
    ByteOrder order_;
    bool wide_;
};

std::array<std::uint8_t, 4> four_bytes(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

bool is_magic(const std::uint8_t* p, char version_digit) {
    return (p[0] == 'n' && (p[1] == '+' || p[1] == 'i') && p[2] == static_cast<std::uint8_t>(version_digit) &&
            p[3] == 0);
}

// Length of the well-formed UTF-8 sequence starting at s[0], or of the maximal ill-formed prefix
// (at least 1) when `valid` comes back false: the prefix is what one U+FFFD replaces.
std::size_t utf8_sequence(const std::uint8_t* s, std::size_t n, bool& valid) {
    const std::uint8_t lead = s[0];
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        const std::uint8_t lower = i == 1 ? lo : 0x80;
        const std::uint8_t upper = i == 1 ? hi : 0xBF;
        if (i >= n || s[i] < lower || s[i] > upper) {
            valid = false;
            return i;
        }
    }
    return i;
}

// Decodes a fixed-size text field: invalid UTF-8 becomes U+FFFD per maximal ill-formed subpart,
// then trailing NUL characters go. Zero bytes in the middle stay part of the text.
std::string decode_text_field(const std::uint8_t* field, std::size_t size) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        bool valid = false;
        const std::size_t len = utf8_sequence(field + i, size - i, valid);
        if (valid) {
            out.append(reinterpret_cast<const char*>(field + i), len);
        } else {
            out += kReplacement;
        }
        i += len;
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::uint8_t spatial_units_of(std::uint8_t xyzt) {
    const std::uint8_t code = xyzt & 0x07;
    return code <= 3 ? code : 0;  // metre, mm and micron only; the other bit patterns are not units
}

std::uint8_t temporal_units_of(std::uint8_t xyzt) {
    switch (xyzt & 0x38) {
        case 8: return 1;   // second
        case 16: return 2;  // millisecond
        case 24: return 3;  // microsecond
        default: return 0;  // unknown, hertz, ppm and rad/s are not represented
    }
}

Error eof_error(std::string message) { return Error::io_message(IoErrorKind::UnexpectedEof, std::move(message)); }

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

Error vox_offset_overflow_error() { return Error::invalid_dimensions("vox_offset + data size overflow"); }

Result<NiftiHeader> NiftiHeader::from_bytes(std::span<const std::uint8_t> bytes) {
    QUARN_CHECK(bytes.size() >= 4, eof_error("header too short to detect version"));
    const std::uint8_t* p = bytes.data();

    // sizeof_hdr tells both the version and whether the file was written in our byte order.
    const std::uint32_t sizeof_hdr = load<std::uint32_t>(p, kNativeByteOrder);
    const std::uint32_t sizeof_hdr_swapped = load<std::uint32_t>(p, opposite(kNativeByteOrder));
    NiftiVersion version;
    ByteOrder order = kNativeByteOrder;
    if (sizeof_hdr == kNifti1HeaderSize || sizeof_hdr_swapped == kNifti1HeaderSize) {
        version = NiftiVersion::Nifti1;
    } else if (sizeof_hdr == kNifti2HeaderSize || sizeof_hdr_swapped == kNifti2HeaderSize) {
        version = NiftiVersion::Nifti2;
    } else {
        return Error::invalid_magic(four_bytes(p));
    }
    if (sizeof_hdr != quarn::header_size(version)) order = opposite(kNativeByteOrder);

    const std::size_t hdr_size = quarn::header_size(version);
    QUARN_CHECK(bytes.size() >= hdr_size, eof_error(format("header too short: got {} bytes, need {} for {}",
                                                            bytes.size(), hdr_size, version_name(version))));
    // Every offset below lies inside the first hdr_size bytes, now known to be present.

    if (version == NiftiVersion::Nifti1) {
        QUARN_CHECK(is_magic(p + 344, '1'), Error::invalid_magic(four_bytes(p + 344)));
    } else {
        QUARN_CHECK(is_magic(p + 4, '2') && std::memcmp(p + 8, kNifti2MagicTail, 4) == 0,
                    Error::invalid_magic(four_bytes(p + 4)));
    }

    const Layout& at = version == NiftiVersion::Nifti1 ? kNifti1Layout : kNifti2Layout;
    const FieldReader in(p, version, order);
    NiftiHeader h;
    h.version = version;
    h.native_byte_order = order == kNativeByteOrder;

    const std::int64_t ndim = in.dim_int(at.dim0);
    QUARN_CHECK(ndim >= 1 && ndim <= kLargestDim, Error::invalid_dimensions(format("ndim must be 1..=7, got {}", ndim)));
    h.ndim = static_cast<std::uint8_t>(ndim);

    for (std::size_t k = 0; k < h.dim.size(); ++k) {
        h.dim[k] = in.dim_int(at.dims + k * at.dim_width);
        QUARN_CHECK(h.dim[k] >= 0,
                    Error::invalid_dimensions(format("dimension {} has negative value: {}", k, h.dim[k])));
    }

    const std::int16_t code = in.i16(at.datatype);
    const auto datatype = datatype_from_code(code);
    QUARN_CHECK(datatype.has_value(), Error::unsupported_data_type(code));
    h.datatype = *datatype;

    const std::int16_t stored_bitpix = in.i16(at.bitpix);
    QUARN_CHECK(stored_bitpix == bitpix(h.datatype),
                Error::invalid_dimensions(format("bitpix {} does not match datatype {} (expected {})", stored_bitpix,
                                                 short_name(h.datatype), bitpix(h.datatype))));

    for (std::size_t k = 0; k < h.pixdim.size(); ++k) h.pixdim[k] = in.real(at.pixdim + k * in.real_width());
    // NIfTI-2 keeps xyzt_units in an int32 whose low byte carries the codes.
    const std::uint8_t xyzt = version == NiftiVersion::Nifti1 ? *in.bytes(at.xyzt_units)
                                                             : static_cast<std::uint8_t>(in.i32(at.xyzt_units) & 0xFF);
    h.spatial_units = spatial_units_of(xyzt);
    h.temporal_units = temporal_units_of(xyzt);
    h.descrip = decode_text_field(in.bytes(at.descrip), kDescripBytes);
    h.aux_file = decode_text_field(in.bytes(at.aux_file), kAuxFileBytes);

    if (version == NiftiVersion::Nifti1) {
        const float offset = load<float>(p + at.vox_offset, order);
        QUARN_CHECK(std::isfinite(offset),
                    Error::invalid_dimensions(format("vox_offset must be finite, got {}", offset)));
        QUARN_CHECK(std::trunc(offset) == offset,
                    Error::invalid_dimensions(format("vox_offset must be an integer, got {}", offset)));
        h.vox_offset = saturate_cast<std::int64_t>(offset);
    } else {
        h.vox_offset = in.i64(at.vox_offset);
    }

    h.scl_slope = in.real(at.scl_slope);
    h.scl_inter = in.real(at.scl_inter);
    h.intent_code = in.code_int(at.intent_code);
    h.qform_code = in.code_int(at.qform_code);
    h.sform_code = in.code_int(at.sform_code);
    const std::size_t w = in.real_width();
    h.quatern_b = in.real(at.quatern + 0 * w);
    h.quatern_c = in.real(at.quatern + 1 * w);
    h.quatern_d = in.real(at.quatern + 2 * w);
    h.qoffset_x = in.real(at.quatern + 3 * w);
    h.qoffset_y = in.real(at.quatern + 4 * w);
    h.qoffset_z = in.real(at.quatern + 5 * w);
    for (std::size_t c = 0; c < 4; ++c) {
        h.srow_x[c] = in.real(at.srow + (0 + c) * w);
        h.srow_y[c] = in.real(at.srow + (4 + c) * w);
        h.srow_z[c] = in.real(at.srow + (8 + c) * w);
    }

    QUARN_TRY_STATUS(h.validate());
    return h;
}

Status NiftiHeader::validate() const {
    QUARN_CHECK(ndim >= 1 && ndim <= kLargestDim,
                Error::invalid_dimensions(format("ndim must be 1..=7, got {}", static_cast<int>(ndim))));
    for (std::size_t k = 1; k <= ndim; ++k) {
        QUARN_CHECK(dim[k - 1] != 0, Error::invalid_dimensions(format("dimension {} is zero", k - 1)));
        QUARN_CHECK(std::isfinite(pixdim[k]),
                    Error::invalid_dimensions(format("pixdim[{}] must be finite, got {}", k, pixdim[k])));
        QUARN_CHECK(k > 3 || pixdim[k] > 0.0,
                    Error::invalid_dimensions(
                        format("pixdim[{}] must be > 0 for spatial dimensions, got {}", k, pixdim[k])));
    }
    QUARN_CHECK(vox_offset >= 0,
                Error::invalid_dimensions(format("vox_offset must be non-negative, got {}", vox_offset)));
    const std::size_t hdr_size = header_size();
    QUARN_CHECK(static_cast<std::uint64_t>(vox_offset) >= hdr_size,
                Error::invalid_dimensions(format("vox_offset {} before header end ({})", vox_offset, hdr_size)));

    std::uint64_t voxels = 1;
    for (std::size_t k = 0; k < ndim; ++k) {
        QUARN_CHECK(!mul_overflows(voxels, static_cast<std::uint64_t>(dim[k]), voxels),
                    Error::invalid_dimensions("dimension product overflow"));
    }
    std::uint64_t data_size = 0;
    QUARN_CHECK(!mul_overflows(voxels, bytes_per_voxel(datatype), data_size),
                Error::invalid_dimensions("data size overflow"));
    std::uint64_t end = 0;
    QUARN_CHECK(!__builtin_add_overflow(static_cast<std::uint64_t>(vox_offset), data_size, &end),
                vox_offset_overflow_error());
    return {};
}

std::uint64_t NiftiHeader::data_size_bytes() const {
    // Clamped to the seven stored dims so a record built with a larger ndim cannot read past them.
    const std::size_t axes = ndim < dim.size() ? ndim : dim.size();
    std::uint64_t size = bytes_per_voxel(datatype);
    for (std::size_t k = 0; k < axes; ++k) size *= static_cast<std::uint64_t>(dim[k]);
    return size;
}

}  // namespace quarn
