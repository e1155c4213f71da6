// exports.hpp - the module's public order: which area file's run of NiftiImage methods, classes and module functions comes where.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace quarn::python {

// A run of method-table rows of one area, in public order, without the sentinel row.
using BindingRun = std::span<const PyMethodDef>;

// The lists below are the only lines the area files share. An area names each of its runs in one
// line, in public order, and defines it in its own file:
//
//     BindingRun intensity_methods() {
//         static const PyMethodDef rows[] = {binding<&z_normalize>("z_normalize", ...), ...};
//         return rows;
//     }
//
// Every run named here is declared below, so a name without its definition fails to link and a
// definition of another type fails to compile.

// NiftiImage's methods (image.cpp splices them into the class).
#define QUARN_NIFTI_IMAGE_METHOD_RUNS(X)                                                      \
    X(image_numpy_methods)        /* image.cpp: to_numpy, can_zero_copy */                   \
    X(image_tensor_methods)       /* tensor.cpp: to_torch, to_jax, to_torch_with_dtype_and_device, to_jax_with_dtype_and_device */ \
    X(image_storage_methods)      /* image.cpp: to_numpy_native, save, with_dtype */         \
    X(spatial_resample_methods)   /* spatial.cpp: resample, resample_to_shape, reorient */   \
    X(intensity_methods)          /* intensity.cpp: z_normalize, rescale, clamp */           \
    X(spatial_shape_methods)      /* spatial.cpp: crop_or_pad, flip */                       \
    X(image_materialize_methods)  /* image.cpp: is_materialized, materialize */

// The module's classes, registered first: X(Python name, function returning the class object).
#define QUARN_MODULE_CLASSES(X)                       \
    X("NiftiImage", nifti_image_type) /* image.cpp */ \
    X("TrainingDataLoader", training_data_loader_type) /* loader.cpp */ \
    X("FastLoader", fast_loader_type) /* loader.cpp */ \
    X("TransformPipeline", transform_pipeline_type) /* pipeline.cpp */

// The module functions, registered after the classes.
#define QUARN_MODULE_FUNCTION_RUNS(X)                                                     \
    X(intensity_functions)        /* intensity.cpp: z_normalization, rescale_intensity, clamp */ \
    X(spatial_functions)          /* spatial.cpp: crop_or_pad, resample, reorient */      \
    X(load_functions)             /* io.cpp: load, load_cached */                         \
    X(tensor_functions)           /* tensor.cpp: load_to_torch */                         \
    X(decompression_cache_functions) /* io.cpp: clear_decompression_cache, set_cache_size */ \
    X(mgzip_functions)            /* mgzip.cpp: save_mgzip, load_mgzip, convert_to_mgzip, is_mgzip */ \
    X(jvol_functions)             /* jvol.cpp: save_jvol .. load_jvol_via_mmap_cache */   \
    X(multi_load_functions)       /* loader.cpp: load_multi, load_image_label_pair */     \
    X(crop_functions)             /* crop.cpp: load_cropped .. compute_center_crop */     \
    X(augment_functions)          /* augment.cpp: random_flip .. random_augment */

#define QUARN_DECLARE_RUN(run) BindingRun run();
#define QUARN_DECLARE_CLASS(name, type) PyTypeObject* type();
QUARN_NIFTI_IMAGE_METHOD_RUNS(QUARN_DECLARE_RUN)
QUARN_MODULE_CLASSES(QUARN_DECLARE_CLASS)
QUARN_MODULE_FUNCTION_RUNS(QUARN_DECLARE_RUN)
#undef QUARN_DECLARE_RUN
#undef QUARN_DECLARE_CLASS

}  // namespace quarn::python
