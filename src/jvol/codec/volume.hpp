// volume.hpp - the codec's working array: a row-major 3-D block of samples (axis 2 contiguous).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "error/error.hpp"
#include "error/format.hpp"

namespace quarn::jvol::codec {

// Sizes of axes 0, 1, 2 (NIfTI axis order).
using Shape3 = std::array<std::uint64_t, 3>;

// Element [i0, i1, i2] lies at (i0 * N1 + i1) * N2 + i2. The codec always builds its arrays in this
// layout and every consumer reads them by index.
template <class T>
class Volume {
public:
    Volume() = default;
    Volume(Volume&&) noexcept = default;
    Volume& operator=(Volume&&) noexcept = default;

    // Storage left uninitialised: every producer writes each element (the subbands tile the volume).
    static Result<Volume> allocate(const Shape3& shape) {
        std::uint64_t n = 0;
        if (__builtin_mul_overflow(shape[0], shape[1], &n) || __builtin_mul_overflow(n, shape[2], &n) ||
            n > SIZE_MAX / sizeof(T)) {
            return Error::allocation_failed(
                format("volume of {}x{}x{} samples does not fit in memory", shape[0], shape[1], shape[2]));
        }
        Volume v;
        v.shape_ = shape;
        v.size_ = static_cast<std::size_t>(n);
        v.data_.reset(new (std::nothrow) T[v.size_ == 0 ? 1 : v.size_]);
        if (!v.data_) return Error::allocation_failed(format("{} bytes for a volume", n * sizeof(T)));
        return v;
    }

    Result<Volume> clone() const {
        QUARN_TRY(Volume v, allocate(shape_));
        if (size_ != 0) std::memcpy(v.data_.get(), data_.get(), size_ * sizeof(T));
        return v;
    }

    const Shape3& shape() const { return shape_; }
    std::size_t size() const { return size_; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

    std::size_t index(std::size_t i0, std::size_t i1, std::size_t i2) const {
        return (i0 * shape_[1] + i1) * shape_[2] + i2;
    }
    T& at(std::size_t i0, std::size_t i1, std::size_t i2) { return data_[index(i0, i1, i2)]; }
    const T& at(std::size_t i0, std::size_t i1, std::size_t i2) const { return data_[index(i0, i1, i2)]; }

private:
    Shape3 shape_{};
    std::size_t size_ = 0;
    std::unique_ptr<T[]> data_;
};

}  // namespace quarn::jvol::codec
