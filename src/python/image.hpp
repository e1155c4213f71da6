// image.hpp - the NiftiImage Python class: its object layout, wrapping records, and image arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "nifti/image/image.hpp"
#include "python/args.hpp"

namespace quarn::python {

// One NiftiImage object: the borrow flag beside the image record.
struct NiftiImageObject {
    PyObject_HEAD
    BorrowFlag borrow;
    quarn::NiftiImage record;
};

// The object behind a PyObject known to be a NiftiImage (a method's receiver, a checked argument).
inline NiftiImageObject* image_object(PyObject* object) { return reinterpret_cast<NiftiImageObject*>(object); }

// The class object, created on first request (registration makes that request).
PyTypeObject* nifti_image_type();

// Moves a record into a new NiftiImage object; nullptr with the allocator's error.
PyObject* wrap_image(quarn::NiftiImage&& record);

// An image argument, borrowed shared for as long as this lives.
struct ImageArgument {
    const quarn::NiftiImage* record = nullptr;
    SharedBorrow borrow;
};
// TypeError (to be prefixed by `argument`) for a non-NiftiImage, RuntimeError when it is being changed.
bool extract_image(PyObject* object, ImageArgument& out);

// A dtype name ("float32", "F32", "bf16", ...; lower-cased first) to its datatype code, or nothing
// when it names none of the twelve types. The object must be a str.
std::optional<DataType> datatype_from_name(PyObject* text);

// The jvol functions' dtype argument: None gives code 1 (the stored type); an unknown name raises
// ValueError "configuration error: unknown data type: '{}' (expected u8, i16, f32, etc.)".
// Returns nothing with the exception set (a TypeError for a non-str is to be prefixed by `argument`).
std::optional<std::uint16_t> parse_dtype_name(PyObject* name_or_none);

}  // namespace quarn::python
