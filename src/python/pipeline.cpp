// pipeline.cpp - the TransformPipeline Python class: constructor, builder methods, set_lazy, apply and repr.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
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
    PyObject_HEAD
    BorrowFlag borrow;
    pipeline::TransformPipeline record;
};

PipelineObject* pipeline_object(PyObject* object) { return reinterpret_cast<PipelineObject*>(object); }

// Every failure is a ValueError with the error's display text (a MemoryError when memory ran out).
const DisplayText kDisplayText = display_text();

// ---- Constructor, repr ----

constexpr Param kNewParams[] = {{"lazy", Default::Value}};
constexpr Signature kNew{"TransformPipeline.__new__()", kNewParams};

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    FunctionCall call(kNew, args, kwargs);
    bool lazy = true;
    if (!call.read(0, extract_bool, lazy)) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    PipelineObject* self = pipeline_object(object);
    new (&self->borrow) BorrowFlag();
    new (&self->record) pipeline::TransformPipeline(lazy);
    return object;
}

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
    ExclusiveBorrow borrow(pipeline_object(self)->borrow);
    if (!borrow.ok()) return nullptr;
    Status added = pipeline_object(self)->record.add(std::make_unique<Step>(std::forward<Args>(args)...));
    if (!added.ok()) return kDisplayText(std::move(added).error());
    return Py_NewRef(self);
}

PyObject* z_normalize(PyObject* self, PyObject*) { return append_step<pipeline::ZNormalizeTransform>(self); }

constexpr Param kRescaleParams[] = {{"out_min"}, {"out_max"}};
constexpr Signature kRescale{"TransformPipeline.rescale()", kRescaleParams};

PyObject* rescale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRescale, args, nargs, kwnames);
    float out_min = 0, out_max = 0;
    if (!call.read(0, extract_f32, out_min) || !call.read(1, extract_f32, out_max)) return nullptr;
    return append_step<pipeline::RescaleTransform>(self, out_min, out_max);
}

constexpr Param kClampParams[] = {{"min"}, {"max"}};
constexpr Signature kClamp{"TransformPipeline.clamp()", kClampParams};

PyObject* clamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kClamp, args, nargs, kwnames);
    float min = 0, max = 0;
    if (!call.read(0, extract_f32, min) || !call.read(1, extract_f32, max)) return nullptr;
    return append_step<pipeline::ClampTransform>(self, min, max);
}

constexpr Param kSpacingParams[] = {{"spacing"}};
constexpr Signature kResampleToSpacing{"TransformPipeline.resample_to_spacing()", kSpacingParams};

PyObject* resample_to_spacing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResampleToSpacing, args, nargs, kwnames);
    std::array<float, 3> spacing{};
    if (!call.read(0, extract_three_f32, spacing)) return nullptr;
    return append_step<pipeline::ResampleToSpacingTransform>(self, spacing);
}

constexpr Param kShapeParams[] = {{"shape"}};
constexpr Signature kResampleToShape{"TransformPipeline.resample_to_shape()", kShapeParams};

PyObject* resample_to_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kResampleToShape, args, nargs, kwnames);
    Extent3 shape{};
    if (!call.read(0, extract_three_u64, shape)) return nullptr;
    return append_step<pipeline::ResampleToShapeTransform>(self, shape);
}

constexpr Param kFlipParams[] = {{"axes"}};
constexpr Signature kFlip{"TransformPipeline.flip()", kFlipParams};

PyObject* flip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kFlip, args, nargs, kwnames);
    std::vector<std::uint64_t> axes;
    if (!call.read(0, extract_u64_list, axes)) return nullptr;
    return append_step<pipeline::FlipTransform>(self, pipeline::flip_mask_of(axes));
}

constexpr Param kSetLazyParams[] = {{"lazy"}};
constexpr Signature kSetLazy{"TransformPipeline.set_lazy()", kSetLazyParams};

PyObject* set_lazy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kSetLazy, args, nargs, kwnames);
    bool lazy = true;
    if (!call.read(0, extract_bool, lazy)) return nullptr;
    ExclusiveBorrow borrow(pipeline_object(self)->borrow);
    if (!borrow.ok()) return nullptr;
    pipeline_object(self)->record.set_lazy(lazy);
    return Py_NewRef(self);
}

// ---- apply ----

constexpr Param kApplyParams[] = {{"image"}};
constexpr Signature kApply{"TransformPipeline.apply()", kApplyParams};

PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kApply, args, nargs, kwnames);
    if (!call.ok()) return nullptr;
    SharedBorrow borrow;
    if (!borrow.acquire(pipeline_object(self)->borrow)) return nullptr;
    ImageArgument image;
    if (!call.read(0, extract_image, image)) return nullptr;
    const pipeline::TransformPipeline& record = pipeline_object(self)->record;
    return call.run([&] { return record.apply(*image.record); }, kDisplayText);
}

#define QUARN_RETURNS_SELF "\n\nReturns:\n    Self for method chaining"

PyMethodDef pipeline_methods[] = {
    binding<&z_normalize>("z_normalize", QUARN_DOC("z_normalize($self)",
                                                   "Add z-score normalization (zero mean, unit variance)." QUARN_RETURNS_SELF)),
    binding<&rescale>("rescale", QUARN_DOC("rescale($self, out_min, out_max)",
                                           "Add intensity rescaling to range [out_min, out_max].\n"
                                           "\n"
                                           "Args:\n"
                                           "    out_min: Minimum output value\n"
                                           "    out_max: Maximum output value" QUARN_RETURNS_SELF)),
    binding<&clamp>("clamp", QUARN_DOC("clamp($self, min, max)",
                                       "Add intensity clamping to range [min, max].\n"
                                       "\n"
                                       "Args:\n"
                                       "    min: Minimum value\n"
                                       "    max: Maximum value" QUARN_RETURNS_SELF)),
    binding<&resample_to_spacing>("resample_to_spacing",
                                  QUARN_DOC("resample_to_spacing($self, spacing)",
                                            "Add resampling to target voxel spacing.\n"
                                            "\n"
                                            "Args:\n"
                                            "    spacing: Target spacing as [x, y, z] in mm" QUARN_RETURNS_SELF)),
    binding<&resample_to_shape>("resample_to_shape",
                                QUARN_DOC("resample_to_shape($self, shape)",
                                          "Add resampling to target shape.\n"
                                          "\n"
                                          "Args:\n"
                                          "    shape: Target shape as [depth, height, width]" QUARN_RETURNS_SELF)),
    binding<&flip>("flip", QUARN_DOC("flip($self, axes)",
                                     "Add flip along specified axes.\n"
                                     "\n"
                                     "Args:\n"
                                     "    axes: List of axes to flip (0=depth, 1=height, 2=width)" QUARN_RETURNS_SELF)),
    binding<&set_lazy>("set_lazy", QUARN_DOC("set_lazy($self, lazy)",
                                             "Enable or disable lazy evaluation.\n"
                                             "\n"
                                             "Args:\n"
                                             "    lazy: Whether to use lazy evaluation" QUARN_RETURNS_SELF)),
    binding<&apply>("apply", QUARN_DOC("apply($self, image)",
                                       "Apply pipeline to an image.\n"
                                       "\n"
                                       "Args:\n"
                                       "    image: Input NiftiImage\n"
                                       "\n"
                                       "Returns:\n"
                                       "    Transformed NiftiImage\n"
                                       "\n"
                                       "Raises:\n"
                                       "    ValueError: If pipeline fails to apply")),
    {nullptr, nullptr, 0, nullptr},
};

#undef QUARN_RETURNS_SELF

const char kPipelineDoc[] = QUARN_DOC(
    "TransformPipeline(lazy=True)",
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
    "bounds the scaled values and returns float32.");

}  // namespace

PyTypeObject* transform_pipeline_type() {
    static PyObject* type = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(Entry<&pipeline_new>::call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<PipelineObject, &PipelineObject::record>)},
        {Py_tp_repr, reinterpret_cast<void*>(Entry<&pipeline_repr>::call)},
        {Py_tp_methods, pipeline_methods},
        {Py_tp_doc, const_cast<char*>(kPipelineDoc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"builtins.TransformPipeline", sizeof(PipelineObject), 0, Py_TPFLAGS_DEFAULT, slots};
    return type_from_spec(type, spec);
}

}  // namespace quarn::python
