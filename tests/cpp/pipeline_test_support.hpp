// pipeline_test_support.hpp - float32 test volumes in any memory layout, and their values read back by position.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "array/nd_array.hpp"
#include "nifti/image/image.hpp"

namespace quarn::testing {

enum class Layout { ColumnMajor, RowMajor, Reversed };

inline const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::ColumnMajor: return "column-major";
        case Layout::RowMajor: return "row-major";
        case Layout::Reversed: return "axes 0 and 2 reversed";
    }
    return "?";
}

// A 3-D layout of `shape`: column-major, row-major, or column-major with axes 0 and 2 running backwards
// (what a flip leaves).
inline ArrayLayout layout_of(Layout layout, const Shape& shape) {
    if (layout == Layout::ColumnMajor) return ArrayLayout::column_major(shape);
    if (layout == Layout::RowMajor) return ArrayLayout::row_major(shape);
    const std::int64_t n0 = static_cast<std::int64_t>(shape[0]), n01 = n0 * static_cast<std::int64_t>(shape[1]);
    const std::size_t first = static_cast<std::size_t>((n0 - 1) + (static_cast<std::int64_t>(shape[2]) - 1) * n01);
    return ArrayLayout(shape, {-1, n0, -n01}, first);
}

// An owned float32 image whose voxel (x, y, z) holds value(x, y, z), laid out as asked.
inline NiftiImage volume_of(const Shape& shape, Layout layout,
                            const std::function<float(std::uint64_t, std::uint64_t, std::uint64_t)>& value) {
    const std::uint64_t count = shape[0] * shape[1] * shape[2];
    NdArray<float> array = NdArray<float>::uninit_with_layout(layout_of(layout, shape), count).value();
    for (std::uint64_t z = 0; z < shape[2]; ++z)
        for (std::uint64_t y = 0; y < shape[1]; ++y)
            for (std::uint64_t x = 0; x < shape[0]; ++x) array.at({x, y, z}) = value(x, y, z);
    return NiftiImage::from_array(TypedArray(std::move(array)));
}

// Voxels drawn from a fixed seed, so one seed gives one volume in every layout.
inline std::vector<float> random_voxels(std::uint64_t count, std::uint32_t seed, float mean = 100.0f,
                                        float spread = 40.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(mean, spread);
    std::vector<float> v(count);
    for (float& x : v) x = normal(rng);
    return v;
}

inline NiftiImage random_volume(const Shape& shape, Layout layout, std::uint32_t seed) {
    const std::vector<float> v = random_voxels(shape[0] * shape[1] * shape[2], seed);
    return volume_of(shape, layout, [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return v[x + shape[0] * (y + shape[1] * z)];
    });
}

// An image's scaled values in column-major index order.
inline std::vector<float> values_of(const NiftiImage& image) { return image.to_f32().value().to_vector_column_major(); }

// Bit patterns, so NaN and the sign of zero compare too.
inline std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}
inline std::vector<std::uint32_t> bits_of(const NiftiImage& image) { return bits_of(values_of(image)); }

}  // namespace quarn::testing
