// pipeline.cpp - the TransformPipeline Python class: constructor, builder methods, set_lazy, apply and repr.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/compose.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"

namespace quarn::python {

namespace {

// One TransformPipeline object: the borrow flag beside the pipeline. Builders and set_lazy take it
// exclusively and apply shared, so a builder from another thread during an apply is refused instead
// of changing the step list under it.
struct PipelineObject {
    // The CPython object header must come first, so a pointer to this struct and a PyObject* name
    // the same address.
    PyObject_HEAD
    BorrowFlag borrow;
    // Built in place by new_record_object in pipeline_new and torn down by dealloc_record, the
    // Py_tp_dealloc slot in transform_pipeline_type.
    pipeline::TransformPipeline record;
};

// The cast is valid only because PyObject_HEAD leads the struct and the type's basic size is
// sizeof(PipelineObject), as set in the type spec below.
PipelineObject* pipeline_object(PyObject* object) { return reinterpret_cast<PipelineObject*>(object); }

// Every failure is a ValueError with the error's display text (a MemoryError when memory ran out).
const DisplayText kDisplayText = display_text();

// ---- Constructor, repr ----

struct LazyArguments {
    // The constructor gives this a default of true; set_lazy declares no default for it.
    bool lazy;
};

// The same declaration drives argument parsing in pipeline_new and, through kDocstring<kNew>, the
// type's Py_tp_doc slot.
constexpr auto kNew = declare_constructor<LazyArguments>(
    "TransformPipeline",
    "Composable transform pipeline with lazy evaluation.\n"
    "\n"
    "Build transformation chains that are optimized and applied efficiently.\n"
    "Every builder method returns the pipeline itself, so calls chain fluently.\n"
    "\n"
    "Example:\n"
    "    >>> pipeline = (quarn.TransformPipeline()\n"
    "    ...     .z_normalize()\n"
    "    ...     .clamp(-1.0, 1.0)\n"
    "    ...     .resample_to_shape([64, 64, 64]))\n"
    "    >>> result = pipeline.apply(img)\n"
    "\n"
    "Lazy mode merges adjacent resamplings and runs z_normalize followed by clamp as one\n"
    "float32 pass over the scaled voxel values. Eager mode works on the stored values: there\n"
    "clamp keeps the stored type and scaling and bounds the stored values, while lazily it\n"
    "bounds the scaled values and returns float32.",
    param("lazy", &LazyArguments::lazy, extract_bool, true));

// Arguments are parsed before anything is allocated, so a bad lazy value returns nullptr without
// creating an object; the pipeline record is then built in place from a.lazy.
PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kNew, args, kwargs);
    LazyArguments a;
    if (!call.read_all(a)) return nullptr;
    return new_record_object<PipelineObject, &PipelineObject::record>(type, a.lazy);
}

// The shared borrow makes repr return nullptr while a builder holds the flag exclusively. The text
// is fixed and shows neither the steps nor the lazy setting.
PyObject* pipeline_repr(PyObject* self) {
    SharedBorrow borrow;
    if (!borrow.acquire(pipeline_object(self)->borrow)) return nullptr;
    return PyUnicode_FromString("TransformPipeline(...)");
}

// ---- Builders ----

// Appends a step under the exclusive borrow and returns the pipeline itself; the arguments were
// converted before, so a refused call leaves the steps as they were.
template <class Step, class... Args>
PyObject* append_step(PyObject* self, Args&&... args) {
    // Held until the function returns, so the add below and the step list it changes are covered
    // on every exit path.
    ExclusiveBorrow borrow(pipeline_object(self)->borrow);
    if (!borrow.ok()) return nullptr;
    // The step object is built from the already converted arguments before add is called; add
    // reports its outcome as a Status instead of throwing.
    Status added = pipeline_object(self)->record.add(std::make_unique<Step>(std::forward<Args>(args)...));
    // A refused add becomes a ValueError with the error's display text, or a MemoryError, and
    // nullptr is returned.
    if (!added.ok()) return kDisplayText(std::move(added).error());
    // A new strong reference to self, which is what lets each builder call be chained onto the
    // last.
    return Py_NewRef(self);
}

// Appended to each builder's docstring; it is undefined again after the apply declaration.
#define QUARN_RETURNS_SELF "\n\nReturns:\n    Self for method chaining"

// Declared without an argument struct, so z_normalize below takes no arguments and ignores its
// second parameter.
constexpr auto kZNormalize = declare_method("TransformPipeline", "z_normalize",
                                            "Add z-score normalization (zero mean, unit variance)." QUARN_RETURNS_SELF);

PyObject* z_normalize(PyObject* self, PyObject*) { return append_step<pipeline::ZNormalizeTransform>(self); }

// The two bounds of rescale and clamp, under the names each gives them.
struct BoundsArguments {
    // Both start at zero; neither param below passes a default, unlike the constructor's lazy.
    float low = 0, high = 0;
};

// rescale exposes the two bounds as out_min and out_max; clamp reuses the same struct under min
// and max.
constexpr auto kRescale = declare_method<BoundsArguments>("TransformPipeline", "rescale",
                                                          "Add intensity rescaling to range [out_min, out_max].\n"
                                                          "\n"
                                                          "Args:\n"
                                                          "    out_min: Minimum output value\n"
                                                          "    out_max: Maximum output value" QUARN_RETURNS_SELF,
                                                          param("out_min", &BoundsArguments::low, extract_f32),
                                                          param("out_max", &BoundsArguments::high, extract_f32));

// Every builder follows the same order: parse first, then append_step. A parse error therefore
// returns before the borrow is touched.
PyObject* rescale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRescale, args, nargs, kwnames);
    BoundsArguments a;
    if (!call.read_all(a)) return nullptr;
    return append_step<pipeline::RescaleTransform>(self, a.low, a.high);
}

constexpr auto kClamp = declare_method<BoundsArguments>("TransformPipeline", "clamp",
                                                        "Add intensity clamping to range [min, max].\n"
                                                        "\n"
                                                        "Args:\n"
                                                        "    min: Minimum value\n"
                                                        "    max: Maximum value" QUARN_RETURNS_SELF,
                                                        param("min", &BoundsArguments::low, extract_f32),
                                                        param("max", &BoundsArguments::high, extract_f32));

// Converted bounds reach ClampTransform as low and high. No check here orders min against max.
PyObject* clamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kClamp, args, nargs, kwnames);
    BoundsArguments a;
    if (!call.read_all(a)) return nullptr;
    return append_step<pipeline::ClampTransform>(self, a.low, a.high);
}

struct SpacingArguments {
    // Three floats, read by extract_three_f32.
    std::array<float, 3> spacing;
};

constexpr auto kResampleToSpacing =
    declare_method<SpacingArguments>("TransformPipeline", "resample_to_spacing",
                                     "Add resampling to target voxel spacing.\n"
                                     "\n"
                                     "Args:\n"
                                     "    spacing: Target spacing as [x, y, z] in mm" QUARN_RETURNS_SELF,
                                     param("spacing", &SpacingArguments::spacing, extract_three_f32));

// The three spacing values are passed to ResampleToSpacingTransform unchanged.
PyObject* resample_to_spacing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResampleToSpacing, args, nargs, kwnames);
    SpacingArguments a;
    if (!call.read_all(a)) return nullptr;
    return append_step<pipeline::ResampleToSpacingTransform>(self, a.spacing);
}

struct ShapeArguments {
    // Filled by extract_three_u64, so exactly three sizes reach ResampleToShapeTransform.
    Extent3 shape;
};

constexpr auto kResampleToShape =
    declare_method<ShapeArguments>("TransformPipeline", "resample_to_shape",
                                   "Add resampling to target shape.\n"
                                   "\n"
                                   "Args:\n"
                                   "    shape: Target shape as [depth, height, width]" QUARN_RETURNS_SELF,
                                   param("shape", &ShapeArguments::shape, extract_three_u64));

PyObject* resample_to_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResampleToShape, args, nargs, kwnames);
    ShapeArguments a;
    if (!call.read_all(a)) return nullptr;
    return append_step<pipeline::ResampleToShapeTransform>(self, a.shape);
}

struct AxesArguments {
    // Any number of axes is accepted here; flip_mask_of below turns the list into the step's mask.
    std::vector<std::uint64_t> axes;
};

constexpr auto kFlip =
    declare_method<AxesArguments>("TransformPipeline", "flip",
                                  "Add flip along specified axes.\n"
                                  "\n"
                                  "Args:\n"
                                  "    axes: List of axes to flip (0=depth, 1=height, 2=width)" QUARN_RETURNS_SELF,
                                  param("axes", &AxesArguments::axes, extract_u64_list));

// The list becomes a mask before the exclusive borrow is taken, so the conversion runs without
// holding the flag.
PyObject* flip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kFlip, args, nargs, kwnames);
    AxesArguments a;
    if (!call.read_all(a)) return nullptr;
    return append_step<pipeline::FlipTransform>(self, pipeline::flip_mask_of(a.axes));
}

// Unlike the constructor, lazy has no default here, so it must be passed.
constexpr auto kSetLazy = declare_method<LazyArguments>("TransformPipeline", "set_lazy",
                                                        "Enable or disable lazy evaluation.\n"
                                                        "\n"
                                                        "Args:\n"
                                                        "    lazy: Whether to use lazy evaluation" QUARN_RETURNS_SELF,
                                                        param("lazy", &LazyArguments::lazy, extract_bool));

// Parsing comes before the exclusive borrow, so a bad argument never contends for the flag. While
// an apply holds it shared, the call is refused and the mode stays as it was.
PyObject* set_lazy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kSetLazy, args, nargs, kwnames);
    LazyArguments a;
    if (!call.read_all(a)) return nullptr;
    ExclusiveBorrow borrow(pipeline_object(self)->borrow);
    if (!borrow.ok()) return nullptr;
    // Changes only the evaluation mode; the step list is left as it is.
    pipeline_object(self)->record.set_lazy(a.lazy);
    return Py_NewRef(self);
}

// ---- apply ----

struct ApplyArguments {
    // Filled by extract_image; its record is the image the pipeline reads from.
    ImageArgument image;
};

constexpr auto kApply = declare_method<ApplyArguments>("TransformPipeline", "apply",
                                                       "Apply pipeline to an image.\n"
                                                       "\n"
                                                       "Args:\n"
                                                       "    image: Input NiftiImage\n"
                                                       "\n"
                                                       "Returns:\n"
                                                       "    Transformed NiftiImage\n"
                                                       "\n"
                                                       "Raises:\n"
                                                       "    ValueError: If pipeline fails to apply",
                                                       param("image", &ApplyArguments::image, extract_image));

// This order differs from the builders. The call's own check runs first, then the shared borrow is
// taken, and the arguments are read only once it is held.
PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kApply, args, nargs, kwnames);
    if (!call.ok()) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(pipeline_object(self)->borrow)) return nullptr;
    ApplyArguments a;
    if (!call.read_all(a)) return nullptr;
    const pipeline::TransformPipeline& record = pipeline_object(self)->record;
    // The lambda captures the pipeline and the argument struct by reference. Both stay alive, and
    // the shared borrow stays held, until run returns. Failures are turned into Python errors by
    // kDisplayText.
    return call.run([&] { return record.apply(*a.image.record); }, kDisplayText);
}

#undef QUARN_RETURNS_SELF

// The table ends with the all-null sentinel row that CPython uses to find its end. It is handed to
// the type through Py_tp_methods.
PyMethodDef pipeline_methods[] = {
    binding<&z_normalize, kZNormalize>(),
    binding<&rescale, kRescale>(),
    binding<&clamp, kClamp>(),
    binding<&resample_to_spacing, kResampleToSpacing>(),
    binding<&resample_to_shape, kResampleToShape>(),
    binding<&flip, kFlip>(),
    binding<&set_lazy, kSetLazy>(),
    binding<&apply, kApply>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The type pointer is function-static, so it outlives each call. The slots and spec are rebuilt on
// every call and handed to type_from_spec together with it.
PyTypeObject* transform_pipeline_type() {
    static PyObject* type = nullptr;
    // This type has no Py_tp_init; the constructor's lazy argument is handled entirely in
    // Py_tp_new.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&pipeline_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<PipelineObject, &PipelineObject::record>)},
        {Py_tp_repr, reinterpret_cast<void*>(Entry<&pipeline_repr>::call)},
        {Py_tp_methods, pipeline_methods},
        {Py_tp_doc, const_cast<char*>(kDocstring<kNew>.data())},
        {0, nullptr},
    };
    // The flags are Py_TPFLAGS_DEFAULT alone. Without Py_TPFLAGS_BASETYPE, Python code cannot
    // subclass the type, and without Py_TPFLAGS_HAVE_GC its objects are not tracked by the cyclic
    // collector. The item size is zero because the objects have a fixed size.
    PyType_Spec spec = {"builtins.TransformPipeline", sizeof(PipelineObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

}  // namespace quarn::python
