// crop.cpp - the module functions that read boxes of files and plan crop regions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/format.hpp"
#include "formats/load_save.hpp"
#include "loader/cropped_load.hpp"
#include "nifti/io/cropped.hpp"
#include "python/call.hpp"
#include "python/exports.hpp"
#include "python/py_ref.hpp"
#include "python/tensor.hpp"
#include "transforms/crop_planning.hpp"

namespace quarn::python {

namespace {

using Box3 = nifti::io::Box3;

std::string load_cropped_context(const std::string& path) { return format("Failed to load cropped {}", path); }

constexpr Param kLoadCroppedParams[] = {{"path"}, {"crop_offset"}, {"crop_shape"}};
constexpr Signature kLoadCropped{"load_cropped()", kLoadCroppedParams};

PyObject* load_cropped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadCropped, args, nargs, kwnames);
    std::string_view path_text;
    Box3 offset{}, shape{};
    if (!call.read(0, extract_text, path_text) || !call.read(1, extract_three_u64, offset) ||
        !call.read(2, extract_three_u64, shape))
        return nullptr;
    const std::optional<std::string> path = validate_file_path(path_text, "load_cropped");
    if (!path) return nullptr;
    return call.run([&] { return nifti::io::load_cropped(*path, offset, shape); }, in_context(load_cropped_context(*path)));
}

// ---- Cropped and resampled loads ----

constexpr Param kLoadResampledParams[] = {{"path"},
                                          {"output_shape"},
                                          {"target_spacing", Default::None},
                                          {"target_orientation", Default::None},
                                          {"output_offset", Default::None}};
constexpr Signature kLoadResampled{"load_resampled()", kLoadResampledParams};

PyObject* load_resampled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadResampled, args, nargs, kwnames);
    std::string_view path_text;
    loader::LoadResampledOptions options;
    std::array<float, 3> spacing{};
    std::string_view orientation;
    Box3 offset{};
    if (!call.read(0, extract_text, path_text) || !call.read(1, extract_three_u64, options.output_shape) ||
        !call.read(2, extract_three_f32, spacing) || !call.read(3, extract_text, orientation) ||
        !call.read(4, extract_three_u64, offset))
        return nullptr;
    if (call.given(2)) options.target_spacing = spacing;
    if (call.given(4)) options.output_offset = offset;
    const std::optional<std::string> path = validate_file_path(path_text, "load_resampled");
    if (!path) return nullptr;
    if (call.given(3)) {
        auto code = OrientationCode::parse(orientation);
        if (!code.ok()) return raise(PyExc_ValueError, code.error().display());
        options.target_orientation = *code;
    }
    return call.run([&] { return loader::load_resampled(*path, options); }, in_context(load_cropped_context(*path)));
}

// load_cropped_to_torch and load_cropped_to_jax: the same load, then the framework's conversion with the lock held.
constexpr Param kLoadCroppedToTensorParams[] = {{"path"},
                                                {"output_shape"},
                                                {"target_spacing", Default::None},
                                                {"target_orientation", Default::None},
                                                {"output_offset", Default::None},
                                                {"dtype", Default::None},
                                                {"device", Default::Value}};
constexpr Signature kLoadCroppedToTorch{"load_cropped_to_torch()", kLoadCroppedToTensorParams};
constexpr Signature kLoadCroppedToJax{"load_cropped_to_jax()", kLoadCroppedToTensorParams};

using TensorConversion = PyObject* (*)(const quarn::NiftiImage&, PyObject*, std::string_view);

PyObject* load_cropped_to_tensor(const Signature& signature, const char* operation, TensorConversion convert,
                                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(signature, args, nargs, kwnames);
    std::string_view path_text, orientation, device = "cpu";
    loader::LoadResampledOptions options;
    std::array<float, 3> spacing{};
    Box3 offset{};
    if (!call.read(0, extract_text, path_text) || !call.read(1, extract_three_u64, options.output_shape) ||
        !call.read(2, extract_three_f32, spacing) || !call.read(3, extract_text, orientation) ||
        !call.read(4, extract_three_u64, offset) || !call.read(6, extract_text, device))
        return nullptr;
    for (std::size_t i = 0; i < 3; ++i)
        if (options.output_shape[i] == 0)
            return raise(PyExc_ValueError, format("output_shape dimension {} must be positive (got 0)", i));
    if (call.given(2)) {
        if (!validate_target_spacing(spacing)) return nullptr;
        options.target_spacing = spacing;
    }
    if (call.given(3)) {
        auto code = OrientationCode::parse(orientation);
        if (!code.ok()) return raise(PyExc_ValueError, code.error().display());
        options.target_orientation = *code;
    }
    if (call.given(4)) options.output_offset = offset;
    const std::optional<std::string> path = validate_file_path(path_text, operation);
    if (!path) return nullptr;
    auto loaded = without_gil([&] { return loader::load_resampled(*path, options); });
    if (!loaded.ok()) return raise_error(std::move(loaded).error(), load_cropped_context(*path));
    return convert(loaded.value(), call.given(5) ? call[5] : nullptr, device);
}

PyObject* load_cropped_to_torch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return load_cropped_to_tensor(kLoadCroppedToTorch, "load_cropped_to_torch", image_to_torch, args, nargs, kwnames);
}

PyObject* load_cropped_to_jax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return load_cropped_to_tensor(kLoadCroppedToJax, "load_cropped_to_jax", image_to_jax, args, nargs, kwnames);
}

// ---- Crop planning ----

// {"start": [...], "end": [...], "size": [...]}, keys in that order.
PyObject* region_dict(const CropRegion& region) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, const std::array<std::uint64_t, 3>*> entries[] = {
        {"start", &region.start}, {"end", &region.end}, {"size", &region.size}};
    for (const auto& [key, values] : entries) {
        const PyRef list = PyRef::steal(new_list(*values, PyLong_FromUnsignedLongLong));
        if (!list || PyDict_SetItemString(dict.get(), key, list.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* region_list(const std::vector<CropRegion>& regions) { return new_list(regions, region_dict); }

// A core that runs several steps, each failing under its own context: the last context set names the step.
struct StepContext {
    std::string text;
    PyObject* operator()(Error&& error) const { return raise_error(std::move(error), text); }
};

// The image's three axis lengths, or zeros for an image that is not 3-D.
Extent3 spatial_shape(const NiftiImage& image) {
    if (image.shape.size() != 3) return {};
    return {image.shape[0], image.shape[1], image.shape[2]};
}

constexpr Param kCenterCropParams[] = {{"image_path"}, {"patch_size"}};
constexpr Signature kCenterCrop{"compute_center_crop()", kCenterCropParams};

PyObject* compute_center_crop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCenterCrop, args, nargs, kwnames);
    std::string path;
    std::vector<std::uint64_t> sizes;
    if (!call.read(0, extract_owned_text, path) || !call.read(1, extract_u64_list, sizes)) return nullptr;
    const auto patch = validate_patch_size(sizes);
    if (!patch) return nullptr;
    return call.run(
        [&]() -> Result<CropRegion> {
            QUARN_TRY(NiftiImage image, formats::load(path));
            return transforms::crop::center_crop_region(spatial_shape(image), *patch);
        },
        in_context(format("Failed to load {}", path)), region_dict);
}

constexpr Param kRandomCropsParams[] = {
    {"image_path"}, {"patch_size"}, {"num_samples"}, {"seed", Default::None}, {"allow_smaller", Default::None}};
constexpr Signature kRandomCrops{"compute_random_spatial_crops()", kRandomCropsParams};

PyObject* compute_random_spatial_crops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomCrops, args, nargs, kwnames);
    std::string path;
    std::vector<std::uint64_t> sizes;
    std::uint64_t samples = 0, seed = 0;
    RandomCropOptions options;
    if (!call.read(0, extract_owned_text, path) || !call.read(1, extract_u64_list, sizes) ||
        !call.read(2, extract_u64, samples) || !call.read(3, extract_u64, seed) ||
        !call.read(4, extract_bool, options.allow_smaller))
        return nullptr;
    if (call.given(3)) options.seed = seed;
    const auto patch = validate_patch_size(sizes);
    if (!patch) return nullptr;
    StepContext context{format("Failed to load {}", path)};
    return call.run(
        [&]() -> Result<std::vector<CropRegion>> {
            QUARN_TRY(NiftiImage image, formats::load(path));
            context.text = "compute_random_spatial_crops";
            return transforms::crop::compute_random_spatial_crops(spatial_shape(image), *patch, samples, options);
        },
        std::cref(context), region_list);
}

// image_path, label_path, patch_size, [num_samples,] pos_neg_ratio, min_pos_samples, seed.
bool read_label_crop_arguments(Call& call, bool with_count, std::string& image_path, std::string& label_path,
                               std::uint64_t& samples, LabelCropOptions& options) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t seed = 0;
    const std::size_t at = with_count ? 4 : 3;
    if (!call.read(0, extract_owned_text, image_path) || !call.read(1, extract_owned_text, label_path) ||
        !call.read(2, extract_u64_list, sizes) || (with_count && !call.read(3, extract_u64, samples)) ||
        !call.read(at, extract_f32, options.pos_neg_ratio) || !call.read(at + 1, extract_u64, options.min_pos_samples) ||
        !call.read(at + 2, extract_u64, seed))
        return false;
    if (call.given(at + 2)) options.seed = seed;
    const auto patch = validate_patch_size(sizes);
    if (!patch) return false;
    options.patch_size = *patch;
    return true;
}

// Loads both files (the image only to check it loads) and plans on the label.
Result<std::vector<CropRegion>> plan_on_label(const std::string& image_path, const std::string& label_path,
                                              std::uint64_t samples, const LabelCropOptions& options,
                                              StepContext& context) {
    context.text = format("Failed to load {}", image_path);
    QUARN_TRY(NiftiImage image, formats::load(image_path));
    context.text = format("Failed to load {}", label_path);
    QUARN_TRY(NiftiImage label, formats::load(label_path));
    context.text = "compute_label_aware_crop_regions";
    return transforms::crop::compute_crop_regions(label, samples, options);
}

constexpr Param kCropRegionsParams[] = {{"image_path"},
                                        {"label_path"},
                                        {"patch_size"},
                                        {"num_samples"},
                                        {"pos_neg_ratio", Default::None},
                                        {"min_pos_samples", Default::None},
                                        {"seed", Default::None}};
constexpr Signature kCropRegions{"compute_crop_regions()", kCropRegionsParams};

PyObject* compute_crop_regions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCropRegions, args, nargs, kwnames);
    std::string image_path, label_path;
    std::uint64_t samples = 0;
    LabelCropOptions options;
    if (!read_label_crop_arguments(call, true, image_path, label_path, samples, options)) return nullptr;
    StepContext context;
    return call.run([&] { return plan_on_label(image_path, label_path, samples, options, context); },
                    std::cref(context), region_list);
}

constexpr Param kLabelAwareParams[] = {{"image_path"},
                                       {"label_path"},
                                       {"patch_size"},
                                       {"pos_neg_ratio", Default::None},
                                       {"min_pos_samples", Default::None},
                                       {"seed", Default::None}};
constexpr Signature kLabelAware{"load_label_aware_cropped()", kLabelAwareParams};

PyObject* load_label_aware_cropped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLabelAware, args, nargs, kwnames);
    std::string image_path, label_path;
    std::uint64_t unused = 0;
    LabelCropOptions options;
    if (!read_label_crop_arguments(call, false, image_path, label_path, unused, options)) return nullptr;
    StepContext context;
    bool no_region = false;
    auto patches = without_gil([&]() -> Result<std::pair<NiftiImage, NiftiImage>> {
        QUARN_TRY(std::vector<CropRegion> regions, plan_on_label(image_path, label_path, 1, options, context));
        if (regions.empty()) {
            no_region = true;
            return Error::configuration("No valid crop regions found");
        }
        const CropRegion& box = regions.front();
        context.text = "Failed to load cropped image";
        QUARN_TRY(NiftiImage image, nifti::io::load_cropped(image_path, box.start, box.size));
        context.text = "Failed to load cropped label";
        QUARN_TRY(NiftiImage label, nifti::io::load_cropped(label_path, box.start, box.size));
        return std::pair<NiftiImage, NiftiImage>(std::move(image), std::move(label));
    });
    if (!patches.ok()) {
        if (no_region) return raise(PyExc_ValueError, "No valid crop regions found");
        return context(std::move(patches).error());
    }
    PyRef image = PyRef::steal(wrap_image(std::move(patches->first)));
    if (!image) return nullptr;
    PyRef label = PyRef::steal(wrap_image(std::move(patches->second)));
    if (!label) return nullptr;
    return PyTuple_Pack(2, image.get(), label.get());
}

}  // namespace

BindingRun crop_functions() {
    static const PyMethodDef rows[] = {
        binding<&load_cropped>(
            "load_cropped",
            QUARN_DOC("load_cropped(path, crop_offset, crop_shape)",
                      "Load only a cropped region from a NIfTI file without loading entire volume.\n"
                      "\n"
                      "Only the box's voxels are copied: a .nii file is memory-mapped for the call, a .nii.gz\n"
                      "file is decompressed once and kept in the decompression cache. The result is 3-D\n"
                      "(the first volume of a 4-D file), in the file's data type, with its origin moved to\n"
                      "the box.\n"
                      "\n"
                      "Args:\n"
                      "    path: Path to the NIfTI file (.nii or .nii.gz)\n"
                      "    crop_offset: First voxel of the box, [x, y, z]\n"
                      "    crop_shape: Size of the box in voxels, [x, y, z]\n"
                      "\n"
                      "Returns:\n"
                      "    NiftiImage holding the box\n"
                      "\n"
                      "Example:\n"
                      "    >>> patch = quarn.load_cropped(\"brain.nii\", [32, 32, 16], [96, 96, 96])")),
        binding<&load_resampled>(
            "load_resampled",
            QUARN_DOC("load_resampled(path, output_shape, target_spacing=None, target_orientation=None, output_offset=None)",
                      "Load a cropped region with optional reorientation and resampling.\n"
                      "\n"
                      "The box is cut first, in source voxels along the file's axes (centred unless an offset is\n"
                      "given); it is then reoriented and then resampled (trilinear), so only the box is transformed.\n"
                      "\n"
                      "Args:\n"
                      "    path: Path to the NIfTI file (.nii or .nii.gz)\n"
                      "    output_shape: Box size in source voxels, [x, y, z]\n"
                      "    target_spacing: Voxel spacing of the result along its axes after reorientation\n"
                      "    target_orientation: Orientation code of the result, such as \"RAS\"\n"
                      "    output_offset: First source voxel of the box; centred when omitted\n"
                      "\n"
                      "Returns:\n"
                      "    NiftiImage (float32 when a transform was applied)\n"
                      "\n"
                      "Example:\n"
                      "    >>> img = quarn.load_resampled(\"ct.nii.gz\", [128, 128, 64], target_spacing=[1.5, 1.5, 1.5])")),
        binding<&load_cropped_to_torch>(
            "load_cropped_to_torch",
            QUARN_DOC("load_cropped_to_torch(path, output_shape, target_spacing=None, target_orientation=None, "
                      "output_offset=None, dtype=None, device=\"cpu\")",
                      "Load a cropped region directly into a PyTorch tensor without numpy intermediate.\n"
                      "\n"
                      "Args:\n"
                      "    path, output_shape, target_spacing, target_orientation, output_offset: as load_resampled\n"
                      "    dtype: torch dtype of the tensor (default: the image's own)\n"
                      "    device: torch device (default \"cpu\")\n"
                      "\n"
                      "Returns:\n"
                      "    torch.Tensor\n"
                      "\n"
                      "Example:\n"
                      "    >>> t = quarn.load_cropped_to_torch(\"ct.nii\", [96, 96, 96], dtype=torch.float16)")),
        binding<&load_cropped_to_jax>(
            "load_cropped_to_jax",
            QUARN_DOC("load_cropped_to_jax(path, output_shape, target_spacing=None, target_orientation=None, "
                      "output_offset=None, dtype=None, device=\"cpu\")",
                      "Load a cropped region directly into a JAX array without numpy intermediate.\n"
                      "\n"
                      "Args:\n"
                      "    path, output_shape, target_spacing, target_orientation, output_offset: as load_resampled\n"
                      "    dtype: JAX dtype of the array (default: the image's own)\n"
                      "    device: \"cpu\" or \"gpu\" (default \"cpu\")\n"
                      "\n"
                      "Returns:\n"
                      "    jax.Array\n"
                      "\n"
                      "Example:\n"
                      "    >>> a = quarn.load_cropped_to_jax(\"ct.nii\", [96, 96, 96])")),
        binding<&load_label_aware_cropped>(
            "load_label_aware_cropped",
            QUARN_DOC("load_label_aware_cropped(image_path, label_path, patch_size, pos_neg_ratio=None, "
                      "min_pos_samples=None, seed=None)",
                      "Load a NIfTI file with byte-exact cropping for label-aware training.\n"
                      "\n"
                      "One box is planned on the label (around foreground or background voxels, see\n"
                      "compute_crop_regions); the same box is then read from the image and from the label.\n"
                      "\n"
                      "Args:\n"
                      "    image_path: Path to the image\n"
                      "    label_path: Path to the label map on the same grid\n"
                      "    patch_size: Box size, [x, y, z]\n"
                      "    pos_neg_ratio: Foreground to background boxes (default 1.0)\n"
                      "    min_pos_samples: Least number of foreground boxes (default 4)\n"
                      "    seed: Planning seed (default 42)\n"
                      "\n"
                      "Returns:\n"
                      "    (image patch, label patch) as two NiftiImages\n"
                      "\n"
                      "Example:\n"
                      "    >>> img, lbl = quarn.load_label_aware_cropped(\"ct.nii\", \"seg.nii\", [96, 96, 96])")),
        binding<&compute_crop_regions>(
            "compute_crop_regions",
            QUARN_DOC("compute_crop_regions(image_path, label_path, patch_size, num_samples, pos_neg_ratio=None, "
                      "min_pos_samples=None, seed=None)",
                      "Compute crop regions for smart loading without actually loading data.\n"
                      "\n"
                      "Args:\n"
                      "    image_path: Path to the image (loaded only to check it)\n"
                      "    label_path: Path to the label map the boxes are planned on\n"
                      "    patch_size: Box size, [x, y, z]\n"
                      "    num_samples: Number of boxes\n"
                      "    pos_neg_ratio: Foreground to background boxes (default 1.0)\n"
                      "    min_pos_samples: Least number of foreground boxes (default 4)\n"
                      "    seed: Planning seed (default 42, so plans repeat)\n"
                      "\n"
                      "Returns:\n"
                      "    List of dicts with \"start\", \"end\" and \"size\"\n"
                      "\n"
                      "Example:\n"
                      "    >>> regions = quarn.compute_crop_regions(\"ct.nii\", \"seg.nii\", [96, 96, 96], 8)")),
        binding<&compute_random_spatial_crops>(
            "compute_random_spatial_crops",
            QUARN_DOC("compute_random_spatial_crops(image_path, patch_size, num_samples, seed=None, allow_smaller=None)",
                      "Compute random spatial crop regions.\n"
                      "\n"
                      "Args:\n"
                      "    image_path: Path to the image\n"
                      "    patch_size: Box size, [x, y, z]\n"
                      "    num_samples: Number of boxes\n"
                      "    seed: Planning seed (default 42)\n"
                      "    allow_smaller: Let boxes start anywhere and be cut at the far end (default False)\n"
                      "\n"
                      "Returns:\n"
                      "    List of dicts with \"start\", \"end\" and \"size\" ([] for an image that is not 3-D)\n"
                      "\n"
                      "Example:\n"
                      "    >>> regions = quarn.compute_random_spatial_crops(\"ct.nii\", [64, 64, 64], 4, seed=1)")),
        binding<&compute_center_crop>(
            "compute_center_crop",
            QUARN_DOC("compute_center_crop(image_path, patch_size)",
                      "Compute center crop region.\n"
                      "\n"
                      "Args:\n"
                      "    image_path: Path to the image\n"
                      "    patch_size: Box size, [x, y, z]\n"
                      "\n"
                      "Returns:\n"
                      "    Dict with \"start\", \"end\" and \"size\" (all zeros for an image that is not 3-D)\n"
                      "\n"
                      "Example:\n"
                      "    >>> quarn.compute_center_crop(\"ct.nii\", [64, 64, 64])")),
    };
    return rows;
}

}  // namespace quarn::python
