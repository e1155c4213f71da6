// image.cpp - the NiftiImage Python class: constructor, properties, repr and its methods.
#include "python/image.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <new>
#include <string>

#include "error/format.hpp"
#include "nifti/io/load_save.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/register.hpp"
#include "transforms/orientation.hpp"

namespace quarn::python {

namespace {

// NIfTI-1 stores each axis length in 16 bits; the constructor keeps to what every reader accepts.
constexpr std::uint64_t kMaxAxisLength = 65535;

NiftiImageObject* as_image(PyObject* self) { return reinterpret_cast<NiftiImageObject*>(self); }

// Moves a record into a new object of `type` (with a free borrow flag); nullptr with the allocator's
// error, the record then being dropped by the caller.
PyObject* new_image_object(PyTypeObject* type, quarn::NiftiImage&& record) {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    NiftiImageObject* self = as_image(object);
    new (&self->borrow) BorrowFlag();
    new (&self->record) quarn::NiftiImage(std::move(record));
    return object;
}

// Shortest digits that read back to the same float32, with at least one decimal; exponent form
// below 1e-4 and from 1e16 up ("1e-5", "1.5e16").
std::string repr_float(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const float magnitude = std::fabs(value);
    if (magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f)) {
        std::string plain = format_float(value);
        if (plain.find('.') == std::string::npos) plain += ".0";
        return plain;
    }
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, written.ptr);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    const int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
}

// ---- Constructor ----

constexpr Param kNewParams[] = {{"data", true}, {"affine", false}};
constexpr Signature kNewSignature{"NiftiImage.__new__()", kNewParams};

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments<2> a;
    if (!match(kNewSignature, args, kwargs, a)) return nullptr;
    Shape shape;
    if (!argument("data", float32_array_shape(a[0], shape))) return nullptr;
    Matrix4f affine = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    if (!a.absent(1) && !argument("affine", extract_matrix4_f32(a[1], affine))) return nullptr;

    if (shape.size() < 3) return raise(PyExc_ValueError, "Array must have at least 3 dimensions (D,H,W)");
    // No NIfTI header can describe more than seven axes; a save would silently drop the rest.
    if (shape.size() > kMaxNiftiAxes) {
        return raise(PyExc_ValueError, format("Array has {} dimensions; a NIfTI image holds at most {}",
                                              shape.size(), kMaxNiftiAxes));
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return raise(PyExc_ValueError, format("Array dimension {} cannot be 0", i));
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] > kMaxAxisLength) {
            return raise(PyExc_ValueError, format("Array dimension {} ({}) exceeds maximum NIfTI dimension size ({})",
                                                  i, shape[i], kMaxAxisLength));
        }
    }
    NdArray<float> values;
    if (!copy_float32_array(a[0], values)) return nullptr;
    // Built before the object exists, so a failure here leaves no half-made object behind.
    quarn::NiftiImage record = quarn::NiftiImage::from_array_with_affine(std::move(values), affine);

    return new_image_object(type, std::move(record));
}

void image_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    NiftiImageObject* self = as_image(object);
    self->record.~NiftiImage();
    self->borrow.~BorrowFlag();
    type->tp_free(object);
    Py_DECREF(type);
}

// ---- Properties ----

// A new list holding make_item(value) for each value; nullptr with the error of the first item that fails.
template <class Values, class MakeItem>
PyObject* new_list(const Values& values, MakeItem make_item) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& value : values) {
        PyObject* item = make_item(value);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

PyObject* get_shape(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return new_list(as_image(object)->record.shape, PyLong_FromUnsignedLongLong);
}

PyObject* get_ndim(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return PyLong_FromSize_t(as_image(object)->record.shape.size());
}

PyObject* get_dtype(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return PyUnicode_FromString(short_name(as_image(object)->record.header.datatype));
}

PyObject* get_spacing(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return new_list(as_image(object)->record.spacing(), PyFloat_FromDouble);
}

PyObject* get_affine(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const AffineMatrixF32 affine = affine_f32(as_image(object)->record.header);
    return new_list(affine, [](const std::array<float, 4>& row) { return new_list(row, PyFloat_FromDouble); });
}

int set_affine(PyObject* object, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    Matrix4f affine{};
    if (!argument("affine", extract_matrix4_f32(value, affine))) return -1;
    ExclusiveBorrow borrow(as_image(object)->borrow);
    if (!borrow.ok()) return -1;
    as_image(object)->record.header.set_affine_f32(affine);
    return 0;
}

PyObject* get_orientation(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const std::string letters = orientation_from_affine(affine_f32(as_image(object)->record.header)).to_string();
    return PyUnicode_FromString(letters.c_str());
}

PyObject* get_data(PyObject* object, void*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return image_to_numpy_f32(as_image(object)->record, true);
}

PyObject* image_repr(PyObject* object) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const quarn::NiftiImage& image = as_image(object)->record;
    std::string spacing = "[";
    for (float value : image.spacing()) spacing += (spacing.size() > 1 ? ", " : "") + repr_float(value);
    spacing += "]";
    const std::string text = format("NiftiImage(shape={}, dtype={}, spacing={}, orientation={})",
                                    format_list(image.shape), short_name(image.header.datatype), spacing,
                                    orientation_from_affine(affine_f32(image.header)).to_string());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- Methods ----

constexpr Param kToNumpyParams[] = {{"copy", false}};
constexpr Signature kToNumpySignature{"NiftiImage.to_numpy()", kToNumpyParams};

PyObject* to_numpy(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kToNumpySignature, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    bool copy = true;
    if (a[0] && !argument("copy", extract_bool(a[0], copy))) return nullptr;
    return image_to_numpy_f32(as_image(object)->record, copy);
}

PyObject* can_zero_copy(PyObject* object, PyObject*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return PyBool_FromLong(as_image(object)->record.can_zero_copy());
}

PyObject* to_numpy_native(PyObject* object, PyObject*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const quarn::NiftiImage& image = as_image(object)->record;
    auto owned = without_gil([&] { return image.to_owned_data(); });
    if (!owned.ok()) return raise_error(std::move(owned).error(), "to_numpy_native");
    return to_numpy_native_array(std::move(owned).value());
}

constexpr Param kSaveParams[] = {{"path", true}};
constexpr Signature kSaveSignature{"NiftiImage.save()", kSaveParams};

PyObject* save(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kSaveSignature, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const std::optional<std::string> checked = extract_file_path(a[0], "save");
    if (!checked) return nullptr;
    // The interpreter lock stays held throughout, the encoders included.
    Status saved = nifti::io::save(as_image(object)->record, *checked);
    if (!saved.ok()) return raise_error(std::move(saved).error(), format("Failed to save {}", *checked));
    Py_RETURN_NONE;
}

constexpr Param kWithDtypeParams[] = {{"dtype", true}};
constexpr Signature kWithDtypeSignature{"NiftiImage.with_dtype()", kWithDtypeParams};

PyObject* with_dtype(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments<1> a;
    if (!match(kWithDtypeSignature, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    std::string_view name;
    if (!argument("dtype", extract_text(a[0], name))) return nullptr;
    const std::optional<DataType> target = datatype_from_name(a[0]);
    if (!target) {
        if (PyErr_Occurred()) return nullptr;
        return raise(PyExc_ValueError, format("Unsupported dtype '{}'. Use: float32, float64, float16, bfloat16, "
                                              "int8, uint8, int16, uint16, int32, uint32, int64, uint64",
                                              name));
    }
    const quarn::NiftiImage& image = as_image(object)->record;
    auto converted = without_gil([&] { return image.with_dtype(*target); });
    if (!converted.ok()) return raise_error(std::move(converted).error(), "with_dtype");
    return wrap_image(std::move(converted).value());
}

PyObject* is_materialized(PyObject* object, PyObject*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    return PyBool_FromLong(as_image(object)->record.data.is_owned());
}

PyObject* materialize(PyObject* object, PyObject*) {
    SharedBorrow borrow;
    if (!borrow.acquire(as_image(object)->borrow)) return nullptr;
    const quarn::NiftiImage& image = as_image(object)->record;
    auto materialized = without_gil([&]() -> Result<quarn::NiftiImage> {
        if (image.data.is_owned()) return image.clone();
        QUARN_TRY(TypedArray owned, image.to_owned_data());
        return quarn::NiftiImage(image.header.clone(), ImageData(std::move(owned)), image.shape);
    });
    if (!materialized.ok()) return raise_error(std::move(materialized).error(), "materialize");
    return wrap_image(std::move(materialized).value());
}

// ---- Class definition ----

// Declaration order is the class's public order; the conversions to PyTorch and JAX and the
// transform methods join where their comments stand.
PyMethodDef image_methods[] = {
    {"to_numpy", as_pycfunction(Entry<&to_numpy>::call), kFastcallKeywords,
     QUARN_DOC("to_numpy($self, copy=True)",
               "Get image data as numpy array (float32).\n"
               "\n"
               "Applies scaling factors if present.\n"
               "Supports arbitrary ndim.\n"
               "\n"
               "Args:\n"
               "    copy: If True (default), always returns a copy of the data.\n"
               "          If False, attempts zero-copy access and raises ValueError\n"
               "          if zero-copy is not possible.\n"
               "\n"
               "Zero-copy (copy=False) is possible only for an uncompressed .nii file\n"
               "that is float32, native-endian, unscaled (slope 1 or 0, intercept 0),\n"
               "and properly aligned. The returned array is READ-ONLY: it shares the\n"
               "memory-mapped file buffer, so writing to it raises. Call .copy() first\n"
               "if you need to mutate the data.\n"
               "\n"
               "Returns:\n"
               "    numpy.ndarray: Image data as float32 array\n"
               "\n"
               "Raises:\n"
               "    ValueError: If copy=False and zero-copy is not possible")},
    {"can_zero_copy", as_pycfunction(Entry<&can_zero_copy>::call), METH_NOARGS,
     QUARN_DOC("can_zero_copy($self)",
               "Check if zero-copy numpy access is possible.\n"
               "\n"
               "Returns True if to_numpy(copy=False) would succeed.")},
    // to_torch, to_jax, to_torch_with_dtype_and_device, to_jax_with_dtype_and_device
    {"to_numpy_native", as_pycfunction(Entry<&to_numpy_native>::call), METH_NOARGS,
     QUARN_DOC("to_numpy_native($self)",
               "Get image data as a numpy array with native dtype.\n"
               "\n"
               "Half/bfloat16 are returned as float32 for compatibility.")},
    {"save", as_pycfunction(Entry<&save>::call), kFastcallKeywords,
     QUARN_DOC("save($self, path)",
               "Save image to file.\n"
               "\n"
               "Format is determined by extension (.nii or .nii.gz).")},
    {"with_dtype", as_pycfunction(Entry<&with_dtype>::call), kFastcallKeywords,
     QUARN_DOC("with_dtype($self, dtype)",
               "Convert the image to another data type.\n"
               "\n"
               "Values are scaled by the header's slope and intercept first; integer\n"
               "targets round half away from zero and saturate to the type's range.\n"
               "\n"
               "Args:\n"
               "    dtype: float32, float64, float16, bfloat16, int8, uint8, int16, uint16,\n"
               "           int32, uint32, int64, uint64 or a short name (f32, bf16, u8, ...)\n"
               "\n"
               "Returns:\n"
               "    New NiftiImage with the requested data type")},
    // resample, resample_to_shape, reorient, z_normalize, rescale, clamp, crop_or_pad, flip
    {"is_materialized", as_pycfunction(Entry<&is_materialized>::call), METH_NOARGS,
     QUARN_DOC("is_materialized($self)",
               "Check if the image data is already materialized in memory.\n"
               "\n"
               "When False, the data is mmap'd from disk and will be materialized\n"
               "on each transform call.")},
    {"materialize", as_pycfunction(Entry<&materialize>::call), METH_NOARGS,
     QUARN_DOC("materialize($self)",
               "Convert mmap'd data to owned memory.\n"
               "\n"
               "Call this once before running multiple transforms to avoid\n"
               "re-materializing the data on each transform call.\n"
               "\n"
               "Returns:\n"
               "    New NiftiImage with data in memory (supports method chaining)\n"
               "\n"
               "Example:\n"
               "    >>> img = quarn.load(\"brain.nii.gz\").materialize()\n"
               "    >>> result = img.z_normalize().rescale(0.0, 1.0).flip([0])")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef image_properties[] = {
    {"shape", Entry<&get_shape>::call, nullptr, "Image shape as (depth, height, width).", nullptr},
    {"ndim", Entry<&get_ndim>::call, nullptr, "Number of dimensions.", nullptr},
    {"dtype", Entry<&get_dtype>::call, nullptr, "Data type as string.", nullptr},
    {"spacing", Entry<&get_spacing>::call, nullptr, "Voxel spacing in mm.", nullptr},
    {"affine", Entry<&get_affine>::call, Entry<&set_affine>::call, "4x4 affine transformation matrix.", nullptr},
    {"orientation", Entry<&get_orientation>::call, nullptr, "Image orientation code (e.g., \"RAS\", \"LPS\").",
     nullptr},
    {"data", Entry<&get_data>::call, nullptr,
     "Raw voxel data as a numpy array (float32).\n"
     "\n"
     "Always returns a copy of the data. For zero-copy access, use to_numpy(copy=False).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kImageDoc[] = QUARN_DOC("NiftiImage(data, affine=None)",
                                   "A NIfTI image with header metadata and voxel data.\n"
                                   "\n"
                                   "Supports method chaining for transform operations.\n"
                                   "\n"
                                   "Example:\n"
                                   "    >>> img = quarn.load(\"brain.nii.gz\")\n"
                                   "    >>> processed = img.resample([1.0, 1.0, 1.0]).z_normalize().clamp(0, 1)\n"
                                   "    >>> processed.save(\"output.nii.gz\")");

PyType_Slot image_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Entry<&image_new>::call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(image_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Entry<&image_repr>::call)},
    {Py_tp_methods, image_methods},
    {Py_tp_getset, image_properties},
    {Py_tp_doc, const_cast<char*>(kImageDoc)},
    {0, nullptr},
};

PyType_Spec image_spec = {
    "builtins.NiftiImage", sizeof(NiftiImageObject), 0, Py_TPFLAGS_DEFAULT, image_slots,
};

}  // namespace

PyTypeObject* nifti_image_type() {
    static PyObject* type = nullptr;  // created once, kept for the life of the process
    if (!type) type = PyType_FromSpec(&image_spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_image(quarn::NiftiImage&& record) {
    PyTypeObject* type = nifti_image_type();
    if (!type) return nullptr;
    return new_image_object(type, std::move(record));
}

bool extract_image(PyObject* object, ImageArgument& out) {
    PyTypeObject* type = nifti_image_type();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'NiftiImage'", Py_TYPE(object)->tp_name);
        return false;
    }
    if (!out.borrow.acquire(as_image(object)->borrow)) return false;
    out.record = &as_image(object)->record;
    return true;
}

std::optional<DataType> datatype_from_name(PyObject* text) {
    struct Name {
        const char* long_name;
        const char* short_name;
        DataType type;
    };
    static constexpr Name kNames[] = {
        {"uint8", "u8", DataType::U8},        {"int8", "i8", DataType::I8},
        {"int16", "i16", DataType::I16},      {"uint16", "u16", DataType::U16},
        {"int32", "i32", DataType::I32},      {"uint32", "u32", DataType::U32},
        {"int64", "i64", DataType::I64},      {"uint64", "u64", DataType::U64},
        {"float16", "f16", DataType::F16},    {"bfloat16", "bf16", DataType::BF16},
        {"float32", "f32", DataType::F32},    {"float64", "f64", DataType::F64},
    };
    // Python's own Unicode lower-casing: str.lower itself, never a subclass's override.
    PyRef lowered = PyRef::steal(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", text));
    if (!lowered) return std::nullopt;
    std::string_view name;
    if (!extract_text(lowered.get(), name)) return std::nullopt;
    for (const Name& n : kNames) {
        if (name == n.long_name || name == n.short_name) return n.type;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_dtype_name(PyObject* name_or_none) {
    if (!name_or_none || name_or_none == Py_None) return std::uint16_t{1};
    std::string_view name;
    if (!extract_text(name_or_none, name)) return std::nullopt;
    if (const std::optional<DataType> type = datatype_from_name(name_or_none)) {
        return static_cast<std::uint16_t>(*type);
    }
    if (PyErr_Occurred()) return std::nullopt;
    raise(PyExc_ValueError,
          Error::configuration(format("unknown data type: '{}' (expected u8, i16, f32, etc.)", name)).display());
    return std::nullopt;
}

int register_image(PyObject* module) {
    PyTypeObject* type = nifti_image_type();
    if (!type) return -1;
    return add_export(module, "NiftiImage", Py_NewRef(reinterpret_cast<PyObject*>(type)));
}

}  // namespace quarn::python
