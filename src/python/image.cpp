// image.cpp - the NiftiImage Python class: constructor, properties, repr and its methods.
#include "python/image.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "python/call.hpp"
#include "python/errors.hpp"
#include "python/exports.hpp"
#include "python/numpy_export.hpp"
#include "python/py_ref.hpp"
#include "transforms/orientation.hpp"

namespace quarn::python {

namespace {

// NIfTI-1 stores each axis length in 16 bits; the constructor keeps to what every reader accepts.
constexpr std::uint64_t kMaxAxisLength = 65535;

// Shortest digits that read back to the same float32, with at least one decimal; exponent form
// below 1e-4 and from 1e16 up ("1e-5", "1.5e16").
std::string repr_float(float value) {
    // NaN and the infinities are handled first because they pass neither range test below. Without
    // these returns, std::to_chars would print "nan" or "inf", and "inf" has no 'e' for the
    // exponent split to find.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero, including -0.0, takes the plain branch, so it never prints in exponent form.
    // Everything from 1e-4 up to, but not including, 1e16 also prints plainly.
    const float magnitude = std::fabs(value);
    if (magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f)) {
        std::string plain = format_float(value);
        // A whole number such as 2 comes back from format_float without a point and is given one,
        // so it reads "2.0".
        if (plain.find('.') == std::string::npos) plain += ".0";
        return plain;
    }
    char buffer[64];
    // With no precision given, scientific to_chars writes the shortest digits that round-trip. For
    // 1e-5f that is "1e-05", and for 1.5e16f it is "1.5e+16". Sixty-four bytes holds any float in
    // this form.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, written.ptr);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // std::stoi drops the sign padding and leading zeros of the exponent: "-05" becomes -5 and
    // "+16" becomes 16. That gives "1e-5" and "1.5e16".
    const int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
}

// ---- Constructor ----

// The array argument: the object, read again for its values once every argument has been checked.
struct ArrayArgument {
    // Kept only as a pointer here. The values are copied once all the size checks in image_new
    // have passed.
    PyObject* object = nullptr;
    Shape shape;
};

bool extract_array(PyObject* object, ArrayArgument& out) {
    // The object is stored before its shape is read, so image_new can copy from it later. Whether
    // the argument is accepted depends only on float32_array_shape.
    out.object = object;
    return float32_array_shape(object, out.shape);
}

struct NewArguments {
    ArrayArgument data;
    Matrix4f affine;
};

// The affine the constructor falls back to through none_or. It maps voxel indices to world
// coordinates unchanged, which is a spacing of one on every axis.
constexpr Matrix4f kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// Binds "data" and "affine" to the fields of NewArguments along with their extractors. The same
// declaration supplies the class docstring through kDocstring<kNew> when the type is built.
constexpr auto kNew =
    declare_constructor<NewArguments>("NiftiImage",
                                      "A NIfTI image with header metadata and voxel data.\n"
                                      "\n"
                                      "Supports method chaining for transform operations.\n"
                                      "\n"
                                      "Example:\n"
                                      "    >>> img = quarn.load(\"brain.nii.gz\")\n"
                                      "    >>> processed = img.resample([1.0, 1.0, 1.0]).z_normalize().clamp(0, 1)\n"
                                      "    >>> processed.save(\"output.nii.gz\")",
                                      param("data", &NewArguments::data, extract_array),
                                      param("affine", &NewArguments::affine, extract_matrix4_f32, none_or(kIdentity)));

// Checks run from the cheapest to the most costly: argument parsing, then rank, then zero-length
// axes, then axis lengths. Only after that are the voxel values copied, the record built and the
// object allocated. A rejected shape therefore never pays for a copy.
PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kNew, args, kwargs);
    NewArguments a;
    if (!call.read_all(a)) return nullptr;
    const Shape& shape = a.data.shape;

    // For example, a 2-D array of shape (64, 64) is refused here. A 3-D one of shape (1, 64, 64)
    // is accepted.
    if (shape.size() < 3) return raise(PyExc_ValueError, "Array must have at least 3 dimensions (D,H,W)");
    // No NIfTI header can describe more than seven axes; a save would silently drop the rest.
    if (shape.size() > kMaxNiftiAxes) {
        return raise(PyExc_ValueError, format("Array has {} dimensions; a NIfTI image holds at most {}",
                                              shape.size(), kMaxNiftiAxes));
    }
    // Zero lengths are checked in a separate pass ahead of the limit. For shape (0, 70000, 5), the
    // error therefore names dimension 0 as zero rather than dimension 1 as too long.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return raise(PyExc_ValueError, format("Array dimension {} cannot be 0", i));
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Each axis is compared with kMaxAxisLength: 65535 is accepted and 65536 is refused. The
        // message gives the axis index, its length and the limit.
        if (shape[i] > kMaxAxisLength) {
            return raise(PyExc_ValueError, format("Array dimension {} ({}) exceeds maximum NIfTI dimension size ({})",
                                                  i, shape[i], kMaxAxisLength));
        }
    }
    NdArray<float> values;
    // This is the only place the array's values are read. On failure nullptr goes back to Python
    // before any record exists.
    if (!copy_float32_array(a.data.object, values)) return nullptr;
    // Built before the object exists, so a failure here leaves no half-made object behind.
    quarn::NiftiImage record = quarn::NiftiImage::from_array_with_affine(std::move(values), a.affine);

    // The record is moved into the new object, and type is passed through so the object takes the
    // type that was called.
    return new_record_object<NiftiImageObject, &NiftiImageObject::record>(type, std::move(record));
}

// ---- Properties ----

// Each reads the borrowed record of a NiftiImage object (property_getter borrows it).
PyObject* get_shape(const NiftiImageObject& self) { return new_list(self.record.shape, PyLong_FromUnsignedLongLong); }

// The number of axes of the record's shape, from 3 up to kMaxNiftiAxes for any record made by the
// constructor.
PyObject* get_ndim(const NiftiImageObject& self) { return PyLong_FromSize_t(self.record.shape.size()); }

PyObject* get_dtype(const NiftiImageObject& self) {
    // Reports the stored datatype from the header, so an int16 image says so even though the data
    // property returns float32.
    return PyUnicode_FromString(short_name(self.record.header.datatype));
}

// One Python float for each entry that the record's spacing() returns.
PyObject* get_spacing(const NiftiImageObject& self) { return new_list(self.record.spacing(), PyFloat_FromDouble); }

PyObject* get_affine(const NiftiImageObject& self) {
    // The matrix is worked out from the header on each read and returned as four new lists of four
    // floats. Editing the returned lists leaves the image unchanged; only assigning to the affine
    // property writes it.
    const AffineMatrixF32 affine = affine_f32(self.record.header);
    return new_list(affine, [](const std::array<float, 4>& row) { return new_list(row, PyFloat_FromDouble); });
}

// The one writer of a record: the value is converted first, then the object is borrowed exclusively.
int set_affine(PyObject* self, PyObject* value, void*) {
    // A null value is how CPython asks a setter to delete. The affine cannot be removed, so this
    // is refused with AttributeError.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    Matrix4f affine{};
    // The value is converted before the borrow is taken, so a malformed matrix fails without ever
    // touching the object's borrow flag.
    if (!argument("affine", extract_matrix4_f32(value, affine))) return -1;
    // The exclusive borrow fails while any other borrow of this object is held, for instance while
    // it is an ImageArgument of a running call. The assignment is then refused with -1.
    ExclusiveBorrow borrow(image_object(self)->borrow);
    if (!borrow.ok()) return -1;
    // Only the header's affine changes. The voxel data, the shape and the dtype are left as they
    // were.
    image_object(self)->record.header.set_affine_f32(affine);
    return 0;
}

PyObject* get_orientation(const NiftiImageObject& self) {
    // The orientation letters are derived from the same float32 affine that the affine property
    // returns, so the two always agree.
    const std::string letters = orientation_from_affine(affine_f32(self.record.header)).to_string();
    return PyUnicode_FromString(letters.c_str());
}

// The true argument requests a copy, so every read of data gives a new array and never shares file
// memory.
PyObject* get_data(const NiftiImageObject& self) { return image_to_numpy_f32(self.record, true); }

// Turns each reader above into a CPython getter: property_getter borrows the record and Entry
// supplies the C entry point.
template <PyObject* (*Read)(const NiftiImageObject&)>
constexpr getter kImageGetter = Entry<&property_getter<NiftiImageObject, Read>>::call;

PyObject* image_repr(PyObject* self) {
    // The receiver is borrowed for the life of call. When ok() fails, nullptr is returned with the
    // error already set.
    MethodCall call(self);
    if (!call.ok()) return nullptr;
    const quarn::NiftiImage& image = call.receiver();
    std::string spacing = "[";
    // A separator is added only once something follows the opening bracket. Spacing {1, 1, 2.5}
    // gives "[1.0, 1.0, 2.5]".
    for (float value : image.spacing()) spacing += (spacing.size() > 1 ? ", " : "") + repr_float(value);
    spacing += "]";
    const std::string text = format("NiftiImage(shape={}, dtype={}, spacing={}, orientation={})",
                                    format_list(image.shape), short_name(image.header.datatype), spacing,
                                    orientation_from_affine(affine_f32(image.header)).to_string());
    // The size is passed explicitly so the string is built from its exact length.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- Methods ----

struct ToNumpyArguments {
    // Defaults to true through the param declaration below, so a plain to_numpy() always copies.
    bool copy;
};

constexpr auto kToNumpy =
    declare_method<ToNumpyArguments>("NiftiImage", "to_numpy",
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
                                     "    ValueError: If copy=False and zero-copy is not possible",
                                     param("copy", &ToNumpyArguments::copy, extract_bool, true));

PyObject* to_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kToNumpy, self, args, nargs, kwnames);
    ToNumpyArguments a;
    if (!call.read_all(a)) return nullptr;
    // The copy flag is passed straight through. With false, image_to_numpy_f32 either shares the
    // mapped buffer or raises, as the docstring describes.
    return image_to_numpy_f32(call.receiver(), a.copy);
}

constexpr auto kCanZeroCopy = declare_method("NiftiImage", "can_zero_copy",
                                             "Check if zero-copy numpy access is possible.\n"
                                             "\n"
                                             "Returns True if to_numpy(copy=False) would succeed.");

PyObject* can_zero_copy(PyObject* self, PyObject*) {
    MethodCall call(self);
    if (!call.ok()) return nullptr;
    // Answers from the receiver's can_zero_copy(), the same record that to_numpy would read.
    return PyBool_FromLong(call.receiver().can_zero_copy());
}

constexpr auto kToNumpyNative = declare_method("NiftiImage", "to_numpy_native",
                                               "Get image data as a numpy array with native dtype.\n"
                                               "\n"
                                               "Half/bfloat16 are returned as float32 for compatibility.");

PyObject* to_numpy_native(PyObject* self, PyObject*) {
    MethodCall call(self);
    // First an owned typed array is produced from the receiver, then it is turned into a NumPy
    // array of its own dtype. A failure in the first step is reported under the context
    // "to_numpy_native".
    return call.run([](const quarn::NiftiImage& image) { return image.to_owned_data(); }, in_context("to_numpy_native"),
                    [](TypedArray&& owned) { return to_numpy_native_array(std::move(owned)); });
}

struct SaveArguments {
    // Filled by file_path_of("save"), which converts the Python path argument to text.
    std::string path;
};

constexpr auto kSave = declare_method<SaveArguments>("NiftiImage", "save",
                                                     "Save image to file.\n"
                                                     "\n"
                                                     "Format is determined by extension (.nii or .nii.gz).",
                                                     param("path", &SaveArguments::path, file_path_of("save")));

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kSave, self, args, nargs, kwnames);
    SaveArguments a;
    if (!call.read_all(a)) return nullptr;
    // The interpreter lock stays held throughout, the encoders included.
    return call.run_holding_lock([&](const quarn::NiftiImage& image) { return formats::save(image, a.path); },
                                 in_context(format("Failed to save {}", a.path)));
}

// A dtype name as with_dtype takes it: any case, long or short; ValueError for one naming no type.
bool extract_target_datatype(PyObject* object, DataType& out) {
    std::string_view name;
    // The argument is first required to be a str. Its text is kept only for the ValueError message
    // below.
    if (!extract_text(object, name)) return false;
    // Matching is case-insensitive because datatype_from_name lower-cases the name first. "F32"
    // and "Float32" both select float32.
    const std::optional<DataType> target = datatype_from_name(object);
    if (target) {
        out = *target;
        return true;
    }
    // A ValueError listing the accepted names is raised only when the lookup failed without an
    // exception of its own. An error from the lower-casing call is passed on unchanged.
    if (!PyErr_Occurred()) {
        raise_quoting_text(PyExc_ValueError, format("Unsupported dtype '{}'. Use: float32, float64, float16, "
                                                    "bfloat16, int8, uint8, int16, uint16, int32, uint32, int64, "
                                                    "uint64",
                                                    name));
    }
    return false;
}

struct WithDtypeArguments {
    // Set only by extract_target_datatype, so it always holds one of the twelve supported types.
    DataType target;
};

constexpr auto kWithDtype =
    declare_method<WithDtypeArguments>("NiftiImage", "with_dtype",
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
                                       "    New NiftiImage with the requested data type",
                                       param("dtype", &WithDtypeArguments::target, extract_target_datatype));

PyObject* with_dtype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(kWithDtype, self, args, nargs, kwnames);
    WithDtypeArguments a;
    if (!call.read_all(a)) return nullptr;
    // Returns a new image from the receiver's with_dtype. The receiver keeps its own type.
    return call.run([&](const quarn::NiftiImage& image) { return image.with_dtype(a.target); },
                    in_context("with_dtype"));
}

constexpr auto kIsMaterialized = declare_method("NiftiImage", "is_materialized",
                                                "Check if the image data is already materialized in memory.\n"
                                                "\n"
                                                "When False, the data is mmap'd from disk and will be materialized\n"
                                                "on each transform call.");

PyObject* is_materialized(PyObject* self, PyObject*) {
    MethodCall call(self);
    if (!call.ok()) return nullptr;
    // True once the data lives in owned memory rather than in a mapped file.
    return PyBool_FromLong(call.receiver().data.is_owned());
}

constexpr auto kMaterialize = declare_method("NiftiImage", "materialize",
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
                                             "    >>> result = img.z_normalize().rescale(0.0, 1.0).flip([0])");

// Always yields a new object. Owned data is cloned, and mapped data is read into owned memory
// under a cloned header with the same shape. A failure in to_owned_data is returned through
// QUARN_TRY and reported under the context "materialize".
PyObject* materialize(PyObject* self, PyObject*) {
    MethodCall call(self);
    return call.run(
        [](const quarn::NiftiImage& image) -> Result<quarn::NiftiImage> {
            if (image.data.is_owned()) return image.clone();
            QUARN_TRY(TypedArray owned, image.to_owned_data());
            return quarn::NiftiImage(image.header.clone(), ImageData(std::move(owned)), image.shape);
        },
        in_context("materialize"));
}

}  // namespace

// ---- Class definition ----

// The runs of NiftiImage's methods that this file holds (exports.hpp places them in public order).

BindingRun image_numpy_methods() {
    // A static array, so the BindingRun returned points at storage that lasts for the whole
    // process.
    static const PyMethodDef rows[] = {binding<&to_numpy, kToNumpy>(), binding<&can_zero_copy, kCanZeroCopy>()};
    return rows;
}

BindingRun image_storage_methods() {
    // The same static storage as the other runs; entries keep the order they are written in.
    static const PyMethodDef rows[] = {
        binding<&to_numpy_native, kToNumpyNative>(),
        binding<&save, kSave>(),
        binding<&with_dtype, kWithDtype>(),
    };
    return rows;
}

BindingRun image_materialize_methods() {
    // Static as well; is_materialized and materialize stay next to each other in the spliced
    // table.
    static const PyMethodDef rows[] = {
        binding<&is_materialized, kIsMaterialized>(),
        binding<&materialize, kMaterialize>(),
    };
    return rows;
}

namespace {

// Every area's run of methods, in public order; built once, when the class is made, and kept for the
// life of the process (the class points into it).
PyMethodDef* spliced_image_methods() {
    // Allocated on the heap and never freed, because the finished type keeps pointing into this
    // buffer.
    auto* rows = new std::vector<PyMethodDef>();
// Copies every entry of each run, in the order that QUARN_NIFTI_IMAGE_METHOD_RUNS lists the runs.
#define QUARN_APPEND_RUN(run) rows->insert(rows->end(), run().begin(), run().end());
    QUARN_NIFTI_IMAGE_METHOD_RUNS(QUARN_APPEND_RUN)
#undef QUARN_APPEND_RUN
    rows->push_back({nullptr, nullptr, 0, nullptr});
    // The pointer stays valid because nothing resizes the vector after this point.
    return rows->data();
}

// Only affine has a setter; every other property is read-only. The all-null entry ends the table
// for CPython.
PyGetSetDef image_properties[] = {
    {"shape", kImageGetter<&get_shape>, nullptr, "Image shape as (depth, height, width).", nullptr},
    {"ndim", kImageGetter<&get_ndim>, nullptr, "Number of dimensions.", nullptr},
    {"dtype", kImageGetter<&get_dtype>, nullptr, "Data type as string.", nullptr},
    {"spacing", kImageGetter<&get_spacing>, nullptr, "Voxel spacing in mm.", nullptr},
    {"affine", kImageGetter<&get_affine>, Entry<&set_affine>::call, "4x4 affine transformation matrix.", nullptr},
    {"orientation", kImageGetter<&get_orientation>, nullptr, "Image orientation code (e.g., \"RAS\", \"LPS\").",
     nullptr},
    {"data", kImageGetter<&get_data>, nullptr,
     "Raw voxel data as a numpy array (float32).\n"
     "\n"
     "Always returns a copy of the data. For zero-copy access, use to_numpy(copy=False).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* nifti_image_type() {
    // The cache is kept for the life of the process; the first call that gets a non-null type
    // fixes it.
    static PyObject* type = nullptr;  // created once, kept for the life of the process
    if (type) return reinterpret_cast<PyTypeObject*>(type);
    // A static local, so the method table is spliced only once however many times this function
    // runs.
    static PyMethodDef* const methods = spliced_image_methods();
    // Construction, destruction, repr, methods, properties and docstring; the entry with a zero
    // slot id ends the list.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&image_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<NiftiImageObject, &NiftiImageObject::record>)},
        {Py_tp_repr, reinterpret_cast<void*>(Entry<&image_repr>::call)},
        {Py_tp_methods, methods},
        {Py_tp_getset, image_properties},
        {Py_tp_doc, const_cast<char*>(kDocstring<kNew>.data())},
        {0, nullptr},
    };
    // The basic size makes room for the borrow flag and the record. Without Py_TPFLAGS_BASETYPE,
    // Python code cannot subclass the type.
    PyType_Spec spec = {"builtins.NiftiImage", sizeof(NiftiImageObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

PyObject* wrap_image(quarn::NiftiImage&& record) {
    // Building the type can fail; nullptr is then passed on before any record is moved.
    PyTypeObject* type = nifti_image_type();
    if (!type) return nullptr;
    return new_record_object<NiftiImageObject, &NiftiImageObject::record>(type, std::move(record));
}

bool extract_image(PyObject* object, ImageArgument& out) {
    PyTypeObject* type = nifti_image_type();
    if (!type) return false;
    // PyObject_TypeCheck also accepts subclasses. Any other object gets a TypeError that names its
    // own type.
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'NiftiImage'", Py_TYPE(object)->tp_name);
        return false;
    }
    // A shared borrow; several calls may hold one at once. It fails while an exclusive borrow,
    // such as an affine assignment, holds the object.
    if (!out.borrow.acquire(image_object(object)->borrow)) return false;
    // The pointer is valid only for as long as out.borrow is held.
    out.record = &image_object(object)->record;
    return true;
}

std::optional<DataType> datatype_from_name(PyObject* text) {
    // Python's own Unicode lower-casing: str.lower itself, never a subclass's override.
    PyRef lowered = PyRef::steal(
        PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", text));
    if (!lowered) return std::nullopt;
    std::string_view name;
    // Reads the lower-cased text; a failure returns nothing with the error left set.
    if (!extract_text(lowered.get(), name)) return std::nullopt;
    // Each element type is tried against both its long and its short name, and the first match
    // wins. "BF16" lowers to "bf16" and matches bfloat16.
    for (ElementType type : kAllElementTypes) {
        if (name == long_name(type) || name == short_name(type)) return datatype_of(type);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_dtype_name(PyObject* name_or_none) {
    // Both a missing argument and an explicit None give code 1.
    if (!name_or_none || name_or_none == Py_None) return std::uint16_t{1};
    std::string_view name;
    if (!extract_text(name_or_none, name)) return std::nullopt;
    if (const std::optional<DataType> type = datatype_from_name(name_or_none)) {
        return static_cast<std::uint16_t>(*type);
    }
    // An exception already raised, such as TypeError from lower-casing, is kept rather than
    // replaced with the unknown-name ValueError.
    if (PyErr_Occurred()) return std::nullopt;
    raise_quoting_text(
        PyExc_ValueError,
        Error::configuration(format("unknown data type: '{}' (expected u8, i16, f32, etc.)", name)).display());
    return std::nullopt;
}

}  // namespace quarn::python
