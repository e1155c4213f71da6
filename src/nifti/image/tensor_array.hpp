// tensor_array.hpp - the array a tensor framework (PyTorch, JAX) is handed for an image.
#pragma once

#include <memory>
#include <variant>

#include "nifti/image/image.hpp"

namespace quarn {

// Float32 voxels in a private copy-on-write map of the image's file, laid out as the file holds them
// (column-major). Nothing is copied until a page is written, and writes reach neither the file nor
// any other map of it.
struct PrivateMappedF32 {
    std::shared_ptr<PrivateFileRange> pages;  // keeps the mapping alive
    float* first = nullptr;
    Shape shape;
    Strides strides;  // in elements
};

// A private map of the file, or an owned array that is one dense block in row- or column-major order
// with no negative stride (PyTorch refuses arrays with negative strides).
using TensorArray = std::variant<PrivateMappedF32, TypedArray>;

// The array to build a tensor from, the first choice that applies:
// 1. unscaled float32 that NumPy could view without a copy (can_zero_copy): the file's pages mapped
//    again privately, so the tensor may be written in place; when the file cannot be mapped again
//    (renamed, replaced) the choices below copy it instead;
// 2. unscaled and `stored_type_wanted` (the framework has a dtype for the stored type): the stored
//    values decoded exactly, whatever the byte order and alignment of the file. Never for f16/bf16,
//    nor for an owned array whose element type is not the header's;
// 3. float32 with the header's scaling applied; its errors are those of NiftiImage::to_f32.
// Touches no Python object: run it with the interpreter lock released.
Result<TensorArray> array_for_tensor(const NiftiImage& image, bool stored_type_wanted);

}  // namespace quarn
