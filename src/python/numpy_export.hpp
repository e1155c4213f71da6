// numpy_export.hpp - NumPy arrays in and out of images: the only code that touches NumPy's C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nifti/image/image.hpp"
#include "nifti/image/tensor_array.hpp"

namespace quarn::python {

// Loads NumPy's C API table; false with a Python error when NumPy cannot be imported.
bool prepare_numpy();

// The shape of a float32 NumPy array (native byte order); a TypeError (to be prefixed with the
// argument's name) for anything else.
bool float32_array_shape(PyObject* object, Shape& shape);
// A column-major copy of a float32 NumPy array, every value at its logical index whatever the
// input's strides. False with MemoryError when the copy cannot be allocated.
bool copy_float32_array(PyObject* object, NdArray<float>& out);

// A read-only float32 array over the file map, kept alive by an MmapContainer, or ValueError listing
// every reason it cannot be made. Holds the interpreter lock throughout.
PyObject* zero_copy_f32_view(const quarn::NiftiImage& image);
// The scaled float32 values: the zero-copy view when one exists, else a conversion run with the
// interpreter lock released, whose buffer NumPy adopts. The image must stay borrowed.
PyObject* image_to_numpy_f32_scaled(const quarn::NiftiImage& image);
// The same values in one block walked forwards (row- or column-major, as dense_scaled_f32 lays them out):
// what a framework that copies the array takes fastest.
PyObject* image_to_numpy_f32_dense(const quarn::NiftiImage& image);
// copy false: the zero-copy view; copy true: a new writeable array sharing nothing with the image.
PyObject* image_to_numpy_f32(const quarn::NiftiImage& image, bool copy);
// The array a tensor is made from (array_for_tensor), writeable: over a private map of the file, with
// an MmapContainer base that keeps the pages; an owned array, adopted without a copy.
PyObject* tensor_array_to_numpy(TensorArray&& array);
// A new writeable array of the stored element type (f16 and bf16 widened to float32), in the
// array's own memory order when it is one block, else row-major. Takes the array over.
PyObject* to_numpy_native_array(TypedArray&& array);

}  // namespace quarn::python
