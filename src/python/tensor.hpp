// tensor.hpp - the PyTorch and JAX conversions of an image that other binding areas hand their results to.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "nifti/image/image.hpp"

namespace quarn::python {

// torch.from_numpy(...).to(device), then .to(dtype) when `dtype` (borrowed, may be null) is given. Needs the
// interpreter lock; exceptions of PyTorch propagate. New reference or nullptr.
PyObject* image_to_torch(const quarn::NiftiImage& image, PyObject* dtype, std::string_view device);
// The same through jax.numpy.array and jax.device_put.
PyObject* image_to_jax(const quarn::NiftiImage& image, PyObject* dtype, std::string_view device);

}  // namespace quarn::python
