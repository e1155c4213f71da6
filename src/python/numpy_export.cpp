// numpy_export.cpp - NumPy arrays in and out of images: the only code that touches NumPy's C API.
#include "python/numpy_export.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <numpy/arrayobject.h>

#include "kernels/layout.hpp"
#include "nifti/image/convert.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace quarn::python {

bool prepare_numpy() { return _import_array() >= 0; }

namespace {

// ---- MmapContainer: the base object of arrays over file maps, holding one reference to the map ----

struct MmapContainerObject {
    PyObject_HEAD
    std::shared_ptr<const void> map;  // the shared read-only map, or a private range of the file
};

PyObject* mmap_container_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
    return nullptr;
}

void mmap_container_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<MmapContainerObject*>(self)->map.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot mmap_container_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Entry<&mmap_container_new>::call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mmap_container_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec mmap_container_spec = {
    "builtins.MmapContainer", sizeof(MmapContainerObject), 0, Py_TPFLAGS_DEFAULT, mmap_container_slots,
};

PyTypeObject* mmap_container_type() {
    static PyObject* type = nullptr;  // created with the first zero-copy view, kept for the process
    if (!type) type = PyType_FromSpec(&mmap_container_spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_mmap_container(std::shared_ptr<const void> map) {
    PyTypeObject* type = mmap_container_type();
    if (!type) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    new (&reinterpret_cast<MmapContainerObject*>(object)->map) std::shared_ptr<const void>(std::move(map));
    return object;
}

// A float32 array over mapped memory whose MmapContainer base keeps `map` alive. Read-only arrays are
// created without the writeable flag, so no one ever sees them writeable; the base offers no writable
// buffer, so NumPy refuses to set the flag later.
PyObject* f32_array_over_map(std::shared_ptr<const void> map, const float* first, const Shape& shape,
                             const Strides& strides, bool writeable) {
    PyRef container = PyRef::steal(new_mmap_container(std::move(map)));
    if (!container) return nullptr;
    std::vector<npy_intp> dims(shape.begin(), shape.end()), byte_strides(shape.size());
    for (std::size_t i = 0; i < byte_strides.size(); ++i) byte_strides[i] = static_cast<npy_intp>(strides[i] * 4);
    PyRef array = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT32),
                                                    static_cast<int>(dims.size()), dims.data(), byte_strides.data(),
                                                    const_cast<float*>(first), writeable ? NPY_ARRAY_WRITEABLE : 0,
                                                    nullptr));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), container.release()) < 0) return nullptr;
    return array.release();
}

// ---- Handing blocks to NumPy ----

// The NumPy type an element type is exported as, from its signedness and size. NumPy has no bfloat16,
// so both half types are exported widened to float32.
constexpr int numpy_type_of(ElementType type) {
    return visit_element_type(type, [](auto tag) -> int {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            constexpr int kBySignAndSize[2][4] = {{NPY_UINT8, NPY_UINT16, NPY_UINT32, NPY_UINT64},
                                                  {NPY_INT8, NPY_INT16, NPY_INT32, NPY_INT64}};
            return kBySignAndSize[std::is_signed_v<T>][std::countr_zero(sizeof(T))];
        } else if constexpr (std::is_floating_point_v<T>) {
            return sizeof(T) == sizeof(double) ? NPY_FLOAT64 : NPY_FLOAT32;
        } else {
            return NPY_FLOAT32;
        }
    });
}

// Element types exported as another type's NumPy type (the half types, as float32) go through the
// core's exact widening first.
template <class T>
constexpr bool kExportedWidened = numpy_type_of(element_type_of<T>) == NPY_FLOAT32 && !std::is_same_v<T, float>;
Result<NdArray<float>> widened_to_f32(const NdArray<Float16>& array) { return f16_array_to_f32(array); }
Result<NdArray<float>> widened_to_f32(const NdArray<BFloat16>& array) { return bf16_array_to_f32(array); }

// The capsule's context holds the block's size, which decides how it is freed.
void free_adopted_block(PyObject* capsule) {
    ArrayBlock::free_released(PyCapsule_GetPointer(capsule, "quarn.block"),
                              reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(capsule)));
}

// Makes NumPy adopt an owned array's block without copying: same shape, byte strides and first
// element; a capsule that frees the block is the array's base.
template <class T>
PyObject* adopt_array(NdArray<T>&& array) {
    const ArrayLayout layout = array.layout();
    const int nd = static_cast<int>(layout.ndim());
    std::vector<npy_intp> dims(layout.ndim()), strides(layout.ndim());
    for (std::size_t i = 0; i < layout.ndim(); ++i) {
        dims[i] = static_cast<npy_intp>(layout.shape()[i]);
        strides[i] = static_cast<npy_intp>(layout.strides()[i] * static_cast<std::int64_t>(sizeof(T)));
    }
    ArrayBlock block = array.release_block();
    T* first = static_cast<T*>(block.data()) + layout.offset();
    // The destructor is set last: until then a failure leaves the memory to `block`, which frees it.
    PyRef capsule = PyRef::steal(PyCapsule_New(block.data(), "quarn.block", nullptr));
    if (!capsule ||
        PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(block.size_bytes()))) < 0 ||
        PyCapsule_SetDestructor(capsule.get(), free_adopted_block) < 0)
        return nullptr;
    block.release();  // the capsule frees it from now on
    PyArray_Descr* descr = PyArray_DescrFromType(numpy_type_of(element_type_of<T>));
    PyRef result = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd, dims.data(), strides.data(), first,
                                                     NPY_ARRAY_WRITEABLE, nullptr));
    if (!result) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(result.get()), capsule.release()) < 0) return nullptr;
    return result.release();
}

// Copies `shape` elements of float32 from `first` (element strides `strides`) into the gap-free block `out`
// laid out by `out_layout`, by the tiled layout copy on the pool.
Status copy_f32_into(const float* first, const Strides& strides, float* out, const ArrayLayout& out_layout) {
    return copy_across_layouts({out_layout.shape(), reinterpret_cast<const std::uint8_t*>(first), strides, sizeof(float),
                                reinterpret_cast<std::uint8_t*>(out), out_layout.strides(), sizeof(float)});
}

// The direct copy of unscaled native float32 values into a new NumPy array, with the lock held.
PyObject* copy_f32_view(const NdView<float>& view) {
    const int nd = static_cast<int>(view.shape.size());
    std::vector<npy_intp> dims(view.shape.begin(), view.shape.end());
    const ArrayLayout layout(view.shape, view.strides, 0);
    const bool column_major = layout.is_column_major();
    const bool row_major = !column_major && layout.is_row_major();
    PyObject* result = PyArray_Empty(nd, dims.data(), PyArray_DescrFromType(NPY_FLOAT32), column_major ? 1 : 0);
    if (!result) return nullptr;
    float* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    if (column_major || row_major) {
        std::memcpy(out, view.first, static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(result))) * sizeof(float));
        return result;
    }
    // Reversed or permuted axes: row-major in logical order, by tiles.
    const Status copied = copy_f32_into(view.first, view.strides, out, ArrayLayout::row_major(view.shape));
    if (!copied.ok()) {
        Py_DECREF(result);
        return raise_error(copied.error(), "to_numpy");
    }
    return result;
}

// Whether the stored bytes could be read as one aligned float32 per voxel, whatever the datatype and
// byte order say (those have reasons of their own): an owned array must be float32.
bool has_f32_geometry(const quarn::NiftiImage& image) {
    if (const TypedArray* owned = image.data.owned()) return owned->element_type() == ElementType::F32;
    const std::optional<ImageData::Bytes> bytes = image.data.bytes();
    if (!bytes) return false;
    const auto range = data_byte_range(*bytes);
    const auto voxels = checked_element_count(image.shape);
    if (!range.ok() || !voxels.ok() || range->size() / 4 != *voxels) return false;
    return reinterpret_cast<std::uintptr_t>(range->data()) % 4 == 0;
}

}  // namespace

bool float32_array_shape(PyObject* object, Shape& shape) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a float32 array", Py_TYPE(object)->tp_name);
        return false;
    }
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    PyRef f32 = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
    if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(f32.get()))) {
        PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        if (!dtype) return false;
        PyErr_Format(PyExc_TypeError, "array of dtype %U cannot be converted to a float32 array", dtype.get());
        return false;
    }
    shape.assign(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array));
    return true;
}

bool copy_float32_array(PyObject* object, NdArray<float>& out) {
    PyArrayObject* source = reinterpret_cast<PyArrayObject*>(object);
    Shape shape(PyArray_DIMS(source), PyArray_DIMS(source) + PyArray_NDIM(source));
    auto created = NdArray<float>::uninit_column_major(shape);
    if (!created.ok()) return raise_error(std::move(created).error(), "NiftiImage"), false;
    NdArray<float> array = std::move(created).value();
    if (PyArray_IS_F_CONTIGUOUS(source)) {
        std::memcpy(array.block_data(), PyArray_DATA(source), static_cast<std::size_t>(array.size()) * sizeof(float));
    } else if (PyArray_IS_C_CONTIGUOUS(source) && PyArray_ISALIGNED(source)) {
        const Status copied = copy_f32_into(static_cast<const float*>(PyArray_DATA(source)),
                                            ArrayLayout::row_major(shape).strides(), array.block_data(), array.layout());
        if (!copied.ok()) return raise_error(copied.error(), "NiftiImage"), false;
    } else {
        // NumPy's own strided copy, into our block viewed as a Fortran-ordered array.
        std::vector<npy_intp> dims(shape.begin(), shape.end());
        PyRef target = PyRef::steal(PyArray_New(&PyArray_Type, PyArray_NDIM(source), dims.data(), NPY_FLOAT32, nullptr,
                                                array.block_data(), 0, NPY_ARRAY_FARRAY, nullptr));
        if (!target || PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), source) < 0) return false;
    }
    out = std::move(array);
    return true;
}

PyObject* zero_copy_f32_view(const quarn::NiftiImage& image) {
    if (!image.can_zero_copy()) {
        const auto* mapped = image.data.memory_mapped();
        std::vector<const char*> reasons;
        if (!mapped || mapped->data_offset > mapped->map->size()) {
            reasons.push_back("data is not mmap-backed (use uncompressed .nii files)");
        }
        if (!image.header.native_byte_order) reasons.push_back("non-native endianness");
        if (image.header.datatype != DataType::F32) reasons.push_back("data type is not float32");
        if (!is_unscaled(image.header)) reasons.push_back("scaling factors present (slope != 1 or intercept != 0)");
        if (!has_f32_geometry(image)) reasons.push_back("data is not viewable as native f32");
        std::string joined;
        for (const char* reason : reasons) joined += (joined.empty() ? "" : ", ") + std::string(reason);
        return raise(PyExc_ValueError,
                     "Zero-copy access not possible: " + joined + ". Use copy=True to get a copy of the data.");
    }
    const std::optional<NdView<float>> view = image.as_f32_view();
    if (!view) return raise(PyExc_ValueError, "Zero-copy failed: data is not viewable as native f32");
    return f32_array_over_map(image.data.memory_mapped()->map, view->first, view->shape, view->strides, false);
}

namespace {

// The zero-copy view when one exists, else `convert(image)` run with the lock released and adopted.
template <class Convert>
PyObject* f32_view_or_converted(const quarn::NiftiImage& image, const Convert& convert) {
    if (image.can_zero_copy()) return zero_copy_f32_view(image);
    auto converted = without_gil([&] { return convert(image); });
    if (!converted.ok()) return raise_error(std::move(converted).error(), "to_f32");
    return adopt_array(std::move(converted).value());
}

}  // namespace

PyObject* image_to_numpy_f32_scaled(const quarn::NiftiImage& image) {
    return f32_view_or_converted(image, [](const quarn::NiftiImage& i) { return i.to_f32(); });
}

PyObject* image_to_numpy_f32_dense(const quarn::NiftiImage& image) {
    return f32_view_or_converted(image, [](const quarn::NiftiImage& i) { return dense_scaled_f32(i); });
}

PyObject* image_to_numpy_f32(const quarn::NiftiImage& image, bool copy) {
    if (!copy) return zero_copy_f32_view(image);
    const bool native_f32 = image.data.is_owned()
                                ? image.data.owned()->element_type() == ElementType::F32
                                : image.header.datatype == DataType::F32 && image.header.native_byte_order;
    if (native_f32 && is_unscaled(image.header)) {
        if (const std::optional<NdView<float>> view = image.as_f32_view()) return copy_f32_view(*view);
    }
    return image_to_numpy_f32_scaled(image);
}

PyObject* tensor_array_to_numpy(TensorArray&& array) {
    if (const PrivateMappedF32* pages = std::get_if<PrivateMappedF32>(&array)) {
        return f32_array_over_map(pages->pages, pages->first, pages->shape, pages->strides, true);
    }
    // One dense block of the element type it has (never a half type): adopted without a copy.
    return to_numpy_native_array(std::move(std::get<TypedArray>(array)));
}

PyObject* to_numpy_native_array(TypedArray&& array) {
    return array.visit([](auto& typed) -> PyObject* {
        using T = typename std::decay_t<decltype(typed)>::value_type;
        if constexpr (kExportedWidened<T>) {
            // Widened in whole blocks (with the lock held).
            auto widened = widened_to_f32(typed);
            if (!widened.ok()) return raise_error(std::move(widened).error(), "to_numpy_native");
            return adopt_array(std::move(widened).value());
        } else {
            if (typed.is_contiguous()) return adopt_array(std::move(typed));
            auto dense = row_major_copy_tiled(typed);
            if (!dense.ok()) return raise_error(std::move(dense).error(), "to_numpy_native");
            return adopt_array(std::move(dense).value());
        }
    });
}

}  // namespace quarn::python
