// convert.cpp - NumPy arrays in and out of images: the only code that touches NumPy's C API.
#include "python/convert.hpp"

#include <numpy/arrayobject.h>

namespace quarn::python {

bool prepare_numpy() {
    return _import_array() >= 0;
}

}  // namespace quarn::python
