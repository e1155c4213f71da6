// crop.cpp - the module functions that read boxes of files and plan crop regions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "error/format.hpp"
#include "formats/by_extension.hpp"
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

// Builds the error context shared by load_cropped, load_resampled and the tensor forms; for the
// path "x.nii" it gives "Failed to load cropped x.nii".
std::string load_cropped_context(const std::string& path) { return format("Failed to load cropped {}", path); }

// Filled by read_all in declaration order: path, crop_offset, then crop_shape; none of the three
// declares a fallback.
struct LoadCroppedArguments {
    std::string path;
    Box3 offset, shape;
};

constexpr auto kLoadCropped = declare_function<LoadCroppedArguments>(
    "load_cropped",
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
    "    >>> patch = quarn.load_cropped(\"brain.nii\", [32, 32, 16], [96, 96, 96])",
    param("path", &LoadCroppedArguments::path, extract_path),
    param("crop_offset", &LoadCroppedArguments::offset, extract_three_u64),
    param("crop_shape", &LoadCroppedArguments::shape, extract_three_u64));

// The order of steps is: match the arguments, read them, check the path, and only then run the
// load without the interpreter lock. The record that comes back is wrapped into a new NiftiImage
// by the default ToPython conversion.
PyObject* load_cropped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadCropped, args, nargs, kwnames);
    LoadCroppedArguments a;
    if (!call.read_all(a)) return nullptr;
    // A nullopt means validate_file_path has already set the Python error. From here on, the
    // checked path, not a.path, is used both for the load and for the error context.
    const std::optional<std::string> path = validate_file_path(a.path, "load_cropped");
    if (!path) return nullptr;
    return call.run([&] { return nifti::io::load_cropped(*path, a.offset, a.shape); },
                    in_context(load_cropped_context(*path)));
}

// ---- Cropped and resampled loads ----

// The arguments of load_resampled and of its tensor forms (which add dtype and device). The orientation
// is parsed after the path is checked.
struct LoadResampledArguments {
    std::string path;
    loader::LoadResampledOptions options;
    // Left empty when the argument is omitted or None, because its parameter falls back to none.
    // It is turned into options.target_orientation only by parse_orientation.
    std::optional<std::string_view> orientation;
    PyObject* dtype = nullptr;  // borrowed; null when omitted or None
    std::string_view device;

    // The orientation code into the options; ValueError for a bad one.
    bool parse_orientation() {
        // With no code given, options.target_orientation keeps whatever value the options already
        // held.
        if (!orientation) return true;
        auto code = OrientationCode::parse(*orientation);
        if (!code.ok()) {
            // The parse error's display text becomes the ValueError message, raised through
            // raise_quoting_text.
            raise_quoting_text(PyExc_ValueError, code.error().display());
            return false;
        }
        options.target_orientation = *code;
        return true;
    }
};

using Resampled = LoadResampledArguments;
using ResampledOptions = loader::LoadResampledOptions;

// The parameters of load_resampled, which its tensor forms take first.
consteval auto resampled_parameters() {
    // Only path and output_shape have no fallback. The other three use none, so an omitted or None
    // value leaves the field as the options default it. member_of routes each value into the
    // nested LoadResampledOptions field.
    return std::tuple(
        param("path", &Resampled::path, extract_path),
        param("output_shape", member_of(&Resampled::options, &ResampledOptions::output_shape), extract_three_u64),
        param("target_spacing", member_of(&Resampled::options, &ResampledOptions::target_spacing), extract_three_f32,
              none),
        param("target_orientation", &Resampled::orientation, extract_text, none),
        param("output_offset", member_of(&Resampled::options, &ResampledOptions::output_offset), extract_three_u64,
              none));
}

constexpr auto kLoadResampled = declare_function<Resampled>(
    "load_resampled",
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
    "    >>> img = quarn.load_resampled(\"ct.nii.gz\", [128, 128, 64], target_spacing=[1.5, 1.5, 1.5])",
    resampled_parameters());

// Differs from load_cropped only in the core and in the later orientation check. Its failures use
// the same "Failed to load cropped" context.
PyObject* load_resampled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLoadResampled, args, nargs, kwnames);
    Resampled a;
    if (!call.read_all(a)) return nullptr;
    const std::optional<std::string> path = validate_file_path(a.path, "load_resampled");
    // The || short-circuits, so the orientation is parsed only once the path has passed. A bad
    // path is therefore reported before a bad orientation.
    if (!path || !a.parse_orientation()) return nullptr;
    return call.run([&] { return loader::load_resampled(*path, a.options); }, in_context(load_cropped_context(*path)));
}

// load_cropped_to_torch and load_cropped_to_jax: the same load, then the framework's conversion with the lock held.
consteval auto declare_load_cropped_to_tensor(const char* name, const char* body) {
    // Appends two parameters after the load_resampled ones. dtype is taken as given, and it stays
    // null when omitted or None. device falls back to "cpu".
    return declare_function<Resampled>(name, body, resampled_parameters(),
                                       param("dtype", &Resampled::dtype, as_given, none),
                                       param("device", &Resampled::device, extract_text, "cpu"));
}

constexpr auto kLoadCroppedToTorch = declare_load_cropped_to_tensor(
    "load_cropped_to_torch",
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
    "    >>> t = quarn.load_cropped_to_torch(\"ct.nii\", [96, 96, 96], dtype=torch.float16)");

constexpr auto kLoadCroppedToJax = declare_load_cropped_to_tensor(
    "load_cropped_to_jax",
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
    "    >>> a = quarn.load_cropped_to_jax(\"ct.nii\", [96, 96, 96])");

using TensorConversion = PyObject* (*)(const quarn::NiftiImage&, PyObject*, std::string_view);

// One body serves both tensor functions, with Decl and Convert picked at compile time. It does not
// go through call.run: the load runs without the lock, and then Convert runs with the lock held on
// the loaded record. Unlike load_resampled, it checks the shape and spacing here, before the path.
template <const auto& Decl, TensorConversion Convert>
PyObject* load_cropped_to_tensor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(Decl, args, nargs, kwnames);
    Resampled a;
    if (!call.read_all(a)) return nullptr;
    // Each axis is checked in turn, and the first zero axis raises. For output_shape [96, 0, 96]
    // the message is "output_shape dimension 1 must be positive (got 0)".
    for (std::size_t i = 0; i < 3; ++i)
        if (a.options.output_shape[i] == 0)
            return raise(PyExc_ValueError, format("output_shape dimension {} must be positive (got 0)", i));
    // The spacing is checked only when it was given. validate_target_spacing sets the Python error
    // itself when it rejects the value.
    if (a.options.target_spacing && !validate_target_spacing(*a.options.target_spacing)) return nullptr;
    if (!a.parse_orientation()) return nullptr;
    // Passing Decl.name makes a path error name load_cropped_to_torch or load_cropped_to_jax,
    // whichever was called.
    const std::optional<std::string> path = validate_file_path(a.path, Decl.name);
    if (!path) return nullptr;
    auto loaded = without_gil([&] { return loader::load_resampled(*path, a.options); });
    // Raised the same way in_context would raise it, with the interpreter lock held again after
    // without_gil.
    if (!loaded.ok()) return raise_error(std::move(loaded).error(), load_cropped_context(*path));
    // Convert receives the local record by reference, together with the borrowed dtype (possibly
    // null) and the device text. Its result is returned as it stands.
    return Convert(loaded.value(), a.dtype, a.device);
}

// ---- Crop planning ----

// {"start": [...], "end": [...], "size": [...]}, keys in that order.
PyObject* region_dict(const CropRegion& region) {
    // PyRef owns the dict, so every early return below drops it. Because Python dicts keep
    // insertion order, the keys come out as start, end, size.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, const std::array<std::uint64_t, 3>*> entries[] = {
        {"start", &region.start}, {"end", &region.end}, {"size", &region.size}};
    for (const auto& [key, values] : entries) {
        // The list is built with PyLong_FromUnsignedLongLong for each coordinate.
        // PyDict_SetItemString takes its own reference, so the PyRef can drop the list afterwards
        // either way.
        const PyRef list = PyRef::steal(new_list(*values, PyLong_FromUnsignedLongLong));
        if (!list || PyDict_SetItemString(dict.get(), key, list.get()) < 0) return nullptr;
    }
    // Hands the dict's single reference to the caller.
    return dict.release();
}

// Each region becomes a dict through region_dict, keeping the vector's order.
PyObject* region_list(const std::vector<CropRegion>& regions) { return new_list(regions, region_dict); }

// A core that runs several steps, each failing under its own context: the last context set names the step.
struct StepContext {
    // A core that runs without the lock updates text before each step. The error handler, reached
    // by reference, therefore raises under the text of the step that failed.
    std::string text;
    PyObject* operator()(Error&& error) const { return raise_error(std::move(error), text); }
};

// The image's three axis lengths, or zeros for an image that is not 3-D.
Extent3 spatial_shape(const NiftiImage& image) {
    // Any image that is not exactly 3-D gives zeros. For example, a 4-D image of shape [64, 64,
    // 32, 10] gives {0, 0, 0}, and the planners work on that shape.
    if (image.shape.size() != 3) return {};
    return {image.shape[0], image.shape[1], image.shape[2]};
}

struct CenterCropArguments {
    std::string path;
    std::vector<std::uint64_t> sizes;
};

constexpr auto kCenterCrop = declare_function<CenterCropArguments>(
    "compute_center_crop",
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
    "    >>> quarn.compute_center_crop(\"ct.nii\", [64, 64, 64])",
    param("image_path", &CenterCropArguments::path, extract_path),
    param("patch_size", &CenterCropArguments::sizes, extract_u64_list));

// The patch size is validated before anything is loaded. The file is then loaded and the region
// planned, both without the lock, and region_dict turns the region into the result. One context
// covers both steps, so a planning failure is also reported as "Failed to load <path>".
PyObject* compute_center_crop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCenterCrop, args, nargs, kwnames);
    CenterCropArguments a;
    if (!call.read_all(a)) return nullptr;
    const auto patch = validate_patch_size(a.sizes);
    if (!patch) return nullptr;
    return call.run(
        [&]() -> Result<CropRegion> {
            // Loads through formats::load, which picks the reader from the file; the path is not
            // first passed through validate_file_path.
            QUARN_TRY(NiftiImage image, formats::load(a.path));
            return transforms::crop::center_crop_region(spatial_shape(image), *patch);
        },
        in_context(format("Failed to load {}", a.path)), region_dict);
}

struct RandomCropsArguments {
    std::string path;
    std::vector<std::uint64_t> sizes;
    std::uint64_t samples = 0;
    // seed and allow_smaller fall back to none, so the options' own defaults stay in place when
    // they are omitted or None.
    RandomCropOptions options;
};

constexpr auto kRandomCrops = declare_function<RandomCropsArguments>(
    "compute_random_spatial_crops",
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
    "    >>> regions = quarn.compute_random_spatial_crops(\"ct.nii\", [64, 64, 64], 4, seed=1)",
    param("image_path", &RandomCropsArguments::path, extract_path),
    param("patch_size", &RandomCropsArguments::sizes, extract_u64_list),
    param("num_samples", &RandomCropsArguments::samples, extract_u64),
    param("seed", member_of(&RandomCropsArguments::options, &RandomCropOptions::seed), extract_u64, none),
    param("allow_smaller", member_of(&RandomCropsArguments::options, &RandomCropOptions::allow_smaller), extract_bool,
          none));

PyObject* compute_random_spatial_crops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kRandomCrops, args, nargs, kwnames);
    RandomCropsArguments a;
    if (!call.read_all(a)) return nullptr;
    const auto patch = validate_patch_size(a.sizes);
    if (!patch) return nullptr;
    // The context starts out naming the file and is switched after the load succeeds. A load
    // failure therefore names the path, and a planning failure names the function.
    StepContext context{format("Failed to load {}", a.path)};
    return call.run(
        [&]() -> Result<std::vector<CropRegion>> {
            QUARN_TRY(NiftiImage image, formats::load(a.path));
            context.text = "compute_random_spatial_crops";
            return transforms::crop::compute_random_spatial_crops(spatial_shape(image), *patch, a.samples, a.options);
        },
        std::cref(context), region_list);
}

// image_path, label_path, patch_size, [num_samples,] pos_neg_ratio, min_pos_samples, seed; the options'
// own defaults stand for the omitted ones.
struct LabelCropArguments {
    std::string image_path, label_path;
    std::vector<std::uint64_t> sizes;
    std::uint64_t samples = 0;
    LabelCropOptions options;

    // The patch size into the options; ValueError for one that is not three positive sizes.
    bool check_patch_size() {
        // On failure, validate_patch_size has already raised the ValueError and options.patch_size
        // is left unchanged.
        const auto patch = validate_patch_size(sizes);
        if (patch) options.patch_size = *patch;
        return patch.has_value();
    }
};

// Loads both files (the image only to check it loads) and plans on the label.
Result<std::vector<CropRegion>> plan_on_label(const std::string& image_path, const std::string& label_path,
                                              std::uint64_t samples, const LabelCropOptions& options,
                                              StepContext& context) {
    // The context is set before each step, so a failing QUARN_TRY is raised under that step's
    // text.
    context.text = format("Failed to load {}", image_path);
    // The image is loaded only to prove that it loads; it is dropped when the function returns.
    QUARN_TRY(NiftiImage image, formats::load(image_path));
    context.text = format("Failed to load {}", label_path);
    QUARN_TRY(NiftiImage label, formats::load(label_path));
    context.text = "compute_label_aware_crop_regions";
    return transforms::crop::compute_crop_regions(label, samples, options);
}

using LabelCrop = LabelCropArguments;

// The paths and the patch size, which come first.
consteval auto label_crop_inputs() {
    // Spliced first into both label declarations. compute_crop_regions puts num_samples after
    // these, and load_label_aware_cropped goes straight to the options.
    return std::tuple(param("image_path", &LabelCrop::image_path, extract_path),
                      param("label_path", &LabelCrop::label_path, extract_path),
                      param("patch_size", &LabelCrop::sizes, extract_u64_list));
}

// The planning options, which come last.
consteval auto label_crop_options() {
    // All three fall back to none, so LabelCropOptions keeps its own defaults when an argument is
    // omitted or None.
    return std::tuple(
        param("pos_neg_ratio", member_of(&LabelCrop::options, &LabelCropOptions::pos_neg_ratio), extract_f32, none),
        param("min_pos_samples", member_of(&LabelCrop::options, &LabelCropOptions::min_pos_samples), extract_u64, none),
        param("seed", member_of(&LabelCrop::options, &LabelCropOptions::seed), extract_u64, none));
}

constexpr auto kCropRegions = declare_function<LabelCrop>(
    "compute_crop_regions",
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
    "    >>> regions = quarn.compute_crop_regions(\"ct.nii\", \"seg.nii\", [96, 96, 96], 8)",
    label_crop_inputs(), param("num_samples", &LabelCrop::samples, extract_u64), label_crop_options());

PyObject* compute_crop_regions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kCropRegions, args, nargs, kwnames);
    LabelCrop a;
    // The || short-circuits, so the patch size is checked only after every argument was read. Both
    // steps set the Python error when they fail.
    if (!call.read_all(a) || !a.check_patch_size()) return nullptr;
    // Starts empty; plan_on_label sets the text before its first step can fail.
    StepContext context;
    return call.run([&] { return plan_on_label(a.image_path, a.label_path, a.samples, a.options, context); },
                    std::cref(context), region_list);
}

constexpr auto kLabelAware = declare_function<LabelCrop>(
    "load_label_aware_cropped",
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
    "    >>> img, lbl = quarn.load_label_aware_cropped(\"ct.nii\", \"seg.nii\", [96, 96, 96])",
    label_crop_inputs(), label_crop_options());

// Returns two images as a tuple, so it runs the core with without_gil itself instead of call.run.
// It plans a single region on the label, then reads that same box from the image and from the
// label.
PyObject* load_label_aware_cropped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FunctionCall call(kLabelAware, args, nargs, kwnames);
    LabelCrop a;
    if (!call.read_all(a) || !a.check_patch_size()) return nullptr;
    StepContext context;
    // Set only by the core. It lets an empty plan raise a plain ValueError instead of going
    // through raise_error with a step context.
    bool no_region = false;
    auto patches = without_gil([&]() -> Result<std::pair<NiftiImage, NiftiImage>> {
        // samples is fixed at 1 here, since this function declares no num_samples parameter.
        QUARN_TRY(std::vector<CropRegion> regions, plan_on_label(a.image_path, a.label_path, 1, a.options, context));
        if (regions.empty()) {
            no_region = true;
            return Error::configuration("No valid crop regions found");
        }
        // Only the first region is used; its start and size serve as the offset and shape for both
        // reads.
        const CropRegion& box = regions.front();
        context.text = "Failed to load cropped image";
        QUARN_TRY(NiftiImage image, nifti::io::load_cropped(a.image_path, box.start, box.size));
        context.text = "Failed to load cropped label";
        QUARN_TRY(NiftiImage label, nifti::io::load_cropped(a.label_path, box.start, box.size));
        return std::pair<NiftiImage, NiftiImage>(std::move(image), std::move(label));
    });
    if (!patches.ok()) {
        if (no_region) return raise(PyExc_ValueError, "No valid crop regions found");
        // Raised under the text of the step that failed last: a file load, the planning, or one of
        // the two cropped reads.
        return context(std::move(patches).error());
    }
    // If wrapping the label fails, the image PyRef drops the image object. PyTuple_Pack takes its
    // own references, and both PyRefs release theirs when the function returns.
    PyRef image = PyRef::steal(wrap_image(std::move(patches->first)));
    if (!image) return nullptr;
    PyRef label = PyRef::steal(wrap_image(std::move(patches->second)));
    if (!label) return nullptr;
    return PyTuple_Pack(2, image.get(), label.get());
}

}  // namespace

BindingRun crop_functions() {
    // The static array is built once, on the first call, and each row takes its name and docstring
    // from its declaration. The two tensor rows instantiate load_cropped_to_tensor with their own
    // declaration and conversion.
    static const PyMethodDef rows[] = {
        binding<&load_cropped, kLoadCropped>(),
        binding<&load_resampled, kLoadResampled>(),
        binding<&load_cropped_to_tensor<kLoadCroppedToTorch, image_to_torch>, kLoadCroppedToTorch>(),
        binding<&load_cropped_to_tensor<kLoadCroppedToJax, image_to_jax>, kLoadCroppedToJax>(),
        binding<&load_label_aware_cropped, kLabelAware>(),
        binding<&compute_crop_regions, kCropRegions>(),
        binding<&compute_random_spatial_crops, kRandomCrops>(),
        binding<&compute_center_crop, kCenterCrop>(),
    };
    return rows;
}

}  // namespace quarn::python
