// volume.hpp - the codec's working volume: a row-major 3-D NdArray (axis 2 contiguous) and its sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "array/nd_array.hpp"
#include "error/error.hpp"
#include "error/format.hpp"

namespace quarn::jvol::codec {

// Sizes of axes 0, 1, 2 (NIfTI axis order).
using Shape3 = std::array<std::uint64_t, 3>;

// Element [i0, i1, i2] of a volume lies at (i0 * N1 + i1) * N2 + i2 of its block. The codec always
// builds its volumes in this layout and every consumer reads them by index.
inline std::size_t volume_index(const Shape3& shape, std::size_t i0, std::size_t i1, std::size_t i2) {
    return (i0 * shape[1] + i1) * shape[2] + i2;
}

// The sizes of a volume made by allocate_volume.
template <class T>
Shape3 volume_shape(const NdArray<T>& volume) {
    return {volume.shape()[0], volume.shape()[1], volume.shape()[2]};
}

// A row-major volume with its elements left uninitialised: every producer writes each element (the
// subbands tile the volume). AllocationFailed when the samples cannot fit in memory.
template <class T>
Result<NdArray<T>> allocate_volume(const Shape3& shape) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(shape[0], shape[1], &n) || __builtin_mul_overflow(n, shape[2], &n) ||
        n > SIZE_MAX / sizeof(T)) {
        return Error::allocation_failed(
            format("volume of {}x{}x{} samples does not fit in memory", shape[0], shape[1], shape[2]));
    }
    Shape sizes(shape.begin(), shape.end());
    // An empty volume whose other sizes multiply beyond what an array layout can describe (a file may
    // state such sizes) has no sample to place: it is held with every size 0.
    if (n == 0 && !checked_element_count(sizes).ok()) sizes.assign(3, 0);
    return NdArray<T>::uninit_row_major(std::move(sizes));
}

}  // namespace quarn::jvol::codec
