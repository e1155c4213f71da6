// file_order.hpp - visiting a volume's samples in tiles that pair row-major positions with file order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "jvol/codec/volume.hpp"

namespace quarn::jvol::codec {

// Calls visit(row_major_index, file_index) once for every sample [i0, i1, i2] with i1 in [i1_begin, i1_end),
// where the row-major index is (i0 x N1 + i1) x N2 + i2 and the file index (axis 0 fastest) is
// i0 + N0 x (i1 + N1 x i2). The two orders reverse the axes, so a plain walk in either order strides
// through memory in the other; square tiles over (i0, i2) keep both sides in cache. Distinct i1 ranges
// visit distinct samples, so they may run on different threads.
template <class Visit>
void for_each_in_file_order_tiles(const Shape3& shape, std::size_t i1_begin, std::size_t i1_end, Visit&& visit) {
    constexpr std::size_t kTile = 32;
    const std::size_t n0 = shape[0], n1 = shape[1], n2 = shape[2];
    // An empty volume may still have huge sizes on its other axes; never walk them.
    if (n0 == 0 || n1 == 0 || n2 == 0) return;
    const std::size_t file_step2 = n0 * n1;  // file index step along axis 2
    const std::size_t row_step0 = n1 * n2;   // row-major step along axis 0
    for (std::size_t i1 = i1_begin; i1 < std::min(i1_end, n1); ++i1) {
        for (std::size_t t0 = 0; t0 < n0; t0 += kTile) {
            const std::size_t e0 = std::min(n0, t0 + kTile);
            for (std::size_t t2 = 0; t2 < n2; t2 += kTile) {
                const std::size_t e2 = std::min(n2, t2 + kTile);
                for (std::size_t i0 = t0; i0 < e0; ++i0) {
                    const std::size_t row = i0 * row_step0 + i1 * n2;
                    const std::size_t file = i0 + n0 * i1;
                    for (std::size_t i2 = t2; i2 < e2; ++i2) visit(row + i2, file + file_step2 * i2);
                }
            }
        }
    }
}

// The same over the whole volume.
template <class Visit>
void for_each_in_file_order_tiles(const Shape3& shape, Visit&& visit) {
    for_each_in_file_order_tiles(shape, 0, shape[1], std::forward<Visit>(visit));
}

}  // namespace quarn::jvol::codec
