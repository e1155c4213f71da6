// tensor.cpp - PyTorch and JAX conversions: NiftiImage.to_torch/to_jax, their dtype-and-device forms, load_to_torch.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "nifti/image/tensor_array.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "python/numpy_export.hpp"
#include "python/py_ref.hpp"
#include "python/tensor.hpp"

namespace quarn::python {

namespace {

// ---- Shared steps ----

// The attribute of the torch module naming a datatype's tensor dtype: its long name. PyTorch has no
// tensors of the unsigned types wider than 8 bits that its operations support, so those have none.
const char* torch_dtype_name(DataType type) {
    const ElementType element = element_type_of_datatype(type);
    const bool supported = visit_element_type(element, [](auto tag) {
        using T = typename decltype(tag)::type;
        return !(std::is_unsigned_v<T> && sizeof(T) > 1);
    });
    return supported ? long_name(element) : nullptr;
}

// A new reference to the PyTorch dtype of `type`, or nullptr with no exception left set (no such
// dtype, or the attribute missing): the caller then takes float32.
PyObject* torch_dtype_for_datatype(PyObject* torch, DataType type) {
    const char* name = torch_dtype_name(type);
    if (name == nullptr) return nullptr;
    PyObject* dtype = PyObject_GetAttrString(torch, name);
    if (dtype == nullptr) PyErr_Clear();
    return dtype;
}

// The NumPy array a tensor is made from: the core decides (with the interpreter lock released), this
// wraps its answer. Only the float32 conversion can fail, and it reports as "to_f32".
PyObject* numpy_for_tensor(const quarn::NiftiImage& image, bool stored_type_wanted) {
    auto answer = without_gil([&] { return array_for_tensor(image, stored_type_wanted); });
    if (!answer.ok()) return raise_error(std::move(answer).error(), "to_f32");
    return tensor_array_to_numpy(std::move(answer).value());
}

// object.name(argument), a new reference or nullptr with the callee's exception.
PyObject* call_method(PyObject* object, const char* name, PyObject* argument) {
    PyRef method_name = PyRef::steal(PyUnicode_InternFromString(name));
    if (!method_name) return nullptr;
    return PyObject_CallMethodOneArg(object, method_name.get(), argument);
}

PyObject* new_text(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- PyTorch ----

// torch.from_numpy(array for the image), in the stored type where PyTorch has a dtype for it; that dtype
// (null when none) is left in `stored_dtype`.
PyObject* tensor_from_image(const quarn::NiftiImage& image, PyRef& stored_dtype) {
    PyRef torch = PyRef::steal(PyImport_ImportModule("torch"));
    if (!torch) return nullptr;
    stored_dtype = PyRef::steal(torch_dtype_for_datatype(torch.get(), image.header.datatype));
    PyRef array = PyRef::steal(numpy_for_tensor(image, stored_dtype.get() != nullptr));
    if (!array) return nullptr;
    return call_method(torch.get(), "from_numpy", array.get());
}

}  // namespace

// torch.from_numpy(array for the image).to(device), then .to(dtype) when one is requested. `dtype` is
// borrowed and may be null; the device text is handed to PyTorch unchecked.
PyObject* image_to_torch(const quarn::NiftiImage& image, PyObject* dtype, std::string_view device) {
    PyRef stored_dtype;
    PyRef tensor = PyRef::steal(tensor_from_image(image, stored_dtype));
    if (!tensor) return nullptr;
    PyRef device_text = PyRef::steal(new_text(device));
    if (!device_text) return nullptr;
    PyRef placed = PyRef::steal(call_method(tensor.get(), "to", device_text.get()));
    if (!placed || dtype == nullptr) return placed.release();
    return call_method(placed.get(), "to", dtype);
}

namespace {

// to_torch(): the same array, converted to the stored type's dtype when the image is unscaled (so
// half types come back as such), and never moved.
PyObject* image_to_torch_stored_type(const quarn::NiftiImage& image) {
    PyRef dtype;
    PyRef tensor = PyRef::steal(tensor_from_image(image, dtype));
    if (!tensor || !dtype || !is_unscaled(image.header)) return tensor.release();
    return call_method(tensor.get(), "to", dtype.get());
}

// ---- JAX ----

// Which of jax.devices(kind) a device string names.
struct JaxDevice {
    const char* kind;
    std::uint64_t index;
};

// A device index: an optional '+' and decimal digits only; anything else, and values past 64 bits,
// select device 0 (callers rely on this lenient reading).
std::uint64_t device_index_or_zero(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return index;
}

// "cpu" exactly, or any text that starts with "gpu" or "cuda" (an index after "gpu:" or "cuda:").
std::optional<JaxDevice> jax_device_for(std::string_view device) {
    if (device == "cpu") return JaxDevice{"cpu", 0};
    if (device.starts_with("cuda:")) return JaxDevice{"gpu", device_index_or_zero(device.substr(5))};
    if (device.starts_with("gpu:")) return JaxDevice{"gpu", device_index_or_zero(device.substr(4))};
    if (device.starts_with("gpu") || device.starts_with("cuda")) return JaxDevice{"gpu", 0};
    return std::nullopt;
}

}  // namespace

// jax.device_put(jnp.array(array for the image)[.astype(dtype)], device). `dtype` is borrowed and may be null.
PyObject* image_to_jax(const quarn::NiftiImage& image, PyObject* dtype, std::string_view device) {
    PyRef jax = PyRef::steal(PyImport_ImportModule("jax"));
    if (!jax) return nullptr;
    PyRef jnp = PyRef::steal(PyImport_ImportModule("jax.numpy"));
    if (!jnp) return nullptr;
    const std::optional<JaxDevice> wanted = jax_device_for(device);
    if (!wanted) {
        return raise_quoting_text(
            PyExc_ValueError, format("Unsupported device: {}. Use 'cpu', 'cuda', 'cuda:N', 'gpu', or 'gpu:N'", device));
    }
    PyRef kind = PyRef::steal(PyUnicode_FromString(wanted->kind));
    if (!kind) return nullptr;
    PyRef devices = PyRef::steal(call_method(jax.get(), "devices", kind.get()));
    if (!devices) return nullptr;
    PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(wanted->index));
    if (!index) return nullptr;
    PyRef target = PyRef::steal(PyObject_GetItem(devices.get(), index.get()));
    if (!target) return nullptr;
    // Every voxel is read only after the device is known to exist.
    PyRef array = PyRef::steal(numpy_for_tensor(image, true));
    if (!array) return nullptr;
    PyRef copied = PyRef::steal(call_method(jnp.get(), "array", array.get()));
    array = PyRef();
    if (!copied) return nullptr;
    if (dtype != nullptr) {
        copied = PyRef::steal(call_method(copied.get(), "astype", dtype));
        if (!copied) return nullptr;
    }
    PyRef device_put = PyRef::steal(PyObject_GetAttrString(jax.get(), "device_put"));
    if (!device_put) return nullptr;
    return PyObject_CallFunctionObjArgs(device_put.get(), copied.get(), target.get(), nullptr);
}

namespace {

// to_jax(): the scaled float32 array (a read-only view where one exists: jnp.array copies it) on
// JAX's default device. Reversed axes are walked forwards first: jnp.array copies those much slower.
PyObject* image_to_jax_f32(const quarn::NiftiImage& image) {
    PyRef jnp = PyRef::steal(PyImport_ImportModule("jax.numpy"));
    if (!jnp) return nullptr;
    PyRef array = PyRef::steal(image_to_numpy_f32_dense(image));
    if (!array) return nullptr;
    return call_method(jnp.get(), "array", array.get());
}

// ---- Entry points ----

constexpr auto kToTorch = declare_method("NiftiImage", "to_torch",
                                         "Get image data as a torch tensor.\n"
                                         "\n"
                                         "Shares the memory-mapped buffer only for an uncompressed .nii file that\n"
                                         "is float32, native-endian, and unscaled; otherwise the data is copied.\n"
                                         "Shared pages are mapped copy-on-write, so in-place ops are safe: they\n"
                                         "never change the file or other arrays over it.");

PyObject* to_torch(PyObject* self, PyObject*) {
    MethodCall call(self);
    if (!call.ok()) return nullptr;
    return image_to_torch_stored_type(call.receiver());
}

constexpr auto kToJax = declare_method("NiftiImage", "to_jax",
                                       "Get image data as a JAX array.\n"
                                       "\n"
                                       "jax.numpy.array always copies, so this never shares memory with the\n"
                                       "source image.");

PyObject* to_jax(PyObject* self, PyObject*) {
    MethodCall call(self);
    if (!call.ok()) return nullptr;
    return image_to_jax_f32(call.receiver());
}

// A dtype handed on as given (null when absent) and a device text.
struct DtypeDeviceArguments {
    PyObject* dtype = nullptr;
    std::string_view device;
};

// (dtype=None, device=None): device None or omitted is "cpu".
consteval auto declare_with_dtype_and_device(const char* name, const char* body) {
    return declare_method<DtypeDeviceArguments>(
        "NiftiImage", name, body, param("dtype", &DtypeDeviceArguments::dtype, as_given, none),
        param("device", &DtypeDeviceArguments::device, extract_text, none_or("cpu")));
}

constexpr auto kToTorchWithDtypeAndDevice = declare_with_dtype_and_device(
    "to_torch_with_dtype_and_device", "Convert to PyTorch tensor with the given dtype and device placement.");

constexpr auto kToJaxWithDtypeAndDevice = declare_with_dtype_and_device(
    "to_jax_with_dtype_and_device", "Convert to JAX array with the given dtype and device placement.");

using TensorConversion = PyObject* (*)(const quarn::NiftiImage&, PyObject*, std::string_view);

template <const auto& Decl, TensorConversion Convert>
PyObject* with_dtype_and_device(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    MethodCall call(Decl, self, args, nargs, kwnames);
    DtypeDeviceArguments a;
    if (!call.read_all(a)) return nullptr;
    return Convert(call.receiver(), a.dtype, a.device);
}

// device="cpu" is a default, not "=None": None is refused like any other non-str.
struct LoadToTorchArguments {
    std::string path;
    PyObject* dtype = nullptr;
    std::string_view device;
};

constexpr auto kLoadToTorch =
    declare_function<LoadToTorchArguments>("load_to_torch",
                                           "Load a NIfTI image directly to a PyTorch tensor.\n"
                                           "\n"
                                           "Integer and float64 images keep their stored type when unscaled; scaled\n"
                                           "images and types PyTorch lacks (uint16, uint32, uint64, half types) come\n"
                                           "as float32 with the header's scaling applied. An unscaled float32 .nii\n"
                                           "file is mapped copy-on-write instead of copied.\n"
                                           "\n"
                                           "Args:\n"
                                           "    path: Path to the NIfTI file (.nii, .nii.gz or .jvol)\n"
                                           "    dtype: Optional torch dtype to convert to\n"
                                           "    device: Device string passed to Tensor.to (default \"cpu\")\n"
                                           "\n"
                                           "Returns:\n"
                                           "    torch.Tensor with the image's shape\n"
                                           "\n"
                                           "Example:\n"
                                           "    >>> t = quarn.load_to_torch(\"brain.nii.gz\", device=\"cuda\")",
                                           param("path", &LoadToTorchArguments::path, extract_path),
                                           param("dtype", &LoadToTorchArguments::dtype, as_given, none),
                                           param("device", &LoadToTorchArguments::device, extract_text, "cpu"));

PyObject* load_to_torch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadToTorch, args, nargs, kwnames);
    LoadToTorchArguments a;
    // Every argument is converted before the path is checked, and the file is loaded before PyTorch
    // is imported, so argument and file errors come first.
    if (!call.read_all(a)) return nullptr;
    const std::optional<std::string> path = validate_file_path(a.path, "load_to_torch");
    if (!path) return nullptr;
    auto loaded = without_gil([&] { return formats::load(*path); });
    if (!loaded.ok()) return raise_error(std::move(loaded).error(), format("Failed to load {}", *path));
    return image_to_torch(loaded.value(), a.dtype, a.device);
}

}  // namespace

BindingRun image_tensor_methods() {
    static const PyMethodDef rows[] = {
        binding<&to_torch, kToTorch>(),
        binding<&to_jax, kToJax>(),
        binding<&with_dtype_and_device<kToTorchWithDtypeAndDevice, image_to_torch>, kToTorchWithDtypeAndDevice>(),
        binding<&with_dtype_and_device<kToJaxWithDtypeAndDevice, image_to_jax>, kToJaxWithDtypeAndDevice>(),
    };
    return rows;
}

BindingRun tensor_functions() {
    static const PyMethodDef rows[] = {binding<&load_to_torch, kLoadToTorch>()};
    return rows;
}

}  // namespace quarn::python
