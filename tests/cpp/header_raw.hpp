// header_raw.hpp - hand-built NIfTI header bytes for tests, written field by field at the format's offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nifti/header/header.hpp"
#include "platform/byte_order.hpp"

namespace quarn::test {

// A valid header to start from: 3D f32, dims 4 x 5 x 6, unit voxels, data right after the header's
// extension flag bytes, single-file magic. Tests then overwrite single fields.
class RawHeader {
public:
    RawHeader(NiftiVersion version, ByteOrder order)
        : version_(version), order_(order), bytes_(header_size(version), 0) {
        const bool n1 = version == NiftiVersion::Nifti1;
        put<std::int32_t>(0, static_cast<std::int32_t>(bytes_.size()));  // sizeof_hdr
        if (n1) {
            std::memcpy(&bytes_[344], "n+1", 4);
        } else {
            const std::uint8_t magic[8] = {'n', '+', '2', 0, 0x0D, 0x0A, 0x1A, 0x0A};
            std::memcpy(&bytes_[4], magic, 8);
        }
        set_dim(0, 3);
        set_dim(1, 4);
        set_dim(2, 5);
        set_dim(3, 6);
        for (int k = 4; k <= 7; ++k) set_dim(k, 1);
        set_datatype(16);
        set_bitpix(32);
        for (int k = 0; k < 8; ++k) set_pixdim(k, 1.0);
        set_vox_offset(n1 ? 352.0 : 544.0);
        set_scl(1.0, 0.0);
    }

    bool nifti1() const { return version_ == NiftiVersion::Nifti1; }

    template <class T>
    void put(std::size_t off, T value) {
        store<T>(bytes_.data() + off, value, order_);
    }
    void put_bytes(std::size_t off, const void* src, std::size_t n) { std::memcpy(bytes_.data() + off, src, n); }

    // k = 0 is dim[0] (ndim).
    void set_dim(int k, std::int64_t v) {
        if (nifti1()) put<std::int16_t>(40 + 2 * k, static_cast<std::int16_t>(v));
        else put<std::int64_t>(16 + 8 * k, v);
    }
    void set_datatype(std::int16_t code) { put<std::int16_t>(nifti1() ? 70 : 12, code); }
    void set_bitpix(std::int16_t v) { put<std::int16_t>(nifti1() ? 72 : 14, v); }
    void set_pixdim(int k, double v) { put_real(nifti1() ? 76 : 104, k, v); }
    // NIfTI-1 stores a float32 (rounded here), NIfTI-2 an int64 (truncated here; tests pass whole values).
    void set_vox_offset(double v) {
        if (nifti1()) put<float>(108, static_cast<float>(v));
        else put<std::int64_t>(168, static_cast<std::int64_t>(v));
    }
    void set_vox_offset_i64(std::int64_t v) { put<std::int64_t>(168, v); }
    void set_scl(double slope, double inter) {
        put_real(nifti1() ? 112 : 176, 0, slope);
        put_real(nifti1() ? 116 : 184, 0, inter);
    }
    void set_xyzt_units(std::uint8_t u) {
        if (nifti1()) put<std::uint8_t>(123, u);
        else put<std::int32_t>(500, u);
    }
    void set_descrip(const std::string& raw) { put_bytes(nifti1() ? 148 : 240, raw.data(), raw.size()); }
    void set_aux_file(const std::string& raw) { put_bytes(nifti1() ? 228 : 320, raw.data(), raw.size()); }
    void set_intent_code(std::int32_t v) {
        if (nifti1()) put<std::int16_t>(68, static_cast<std::int16_t>(v));
        else put<std::int32_t>(504, v);
    }
    void set_codes(std::int32_t qform, std::int32_t sform) {
        if (nifti1()) {
            put<std::int16_t>(252, static_cast<std::int16_t>(qform));
            put<std::int16_t>(254, static_cast<std::int16_t>(sform));
        } else {
            put<std::int32_t>(344, qform);
            put<std::int32_t>(348, sform);
        }
    }
    // quatern_b, c, d, qoffset_x, y, z as six consecutive reals.
    void set_quatern(int k, double v) { put_real(nifti1() ? 256 : 352, k, v); }
    // row 0..2 = srow_x..srow_z
    void set_srow(int row, int col, double v) { put_real(nifti1() ? 280 : 400, 4 * row + col, v); }
    // NIfTI-1 magic at 344, NIfTI-2 magic at 4 (8 bytes).
    void set_magic(const void* m, std::size_t n) { put_bytes(nifti1() ? 344 : 4, m, n); }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    void put_real(std::size_t base, int k, double v) {
        if (nifti1()) put<float>(base + 4 * k, static_cast<float>(v));
        else put<double>(base + 8 * k, v);
    }

    NiftiVersion version_;
    ByteOrder order_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace quarn::test
