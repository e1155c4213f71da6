// multi_load.cpp - parallel load, resampling to the common spacing and the common crop of several images.
#include "loader/multi_load.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "array/saturate.hpp"
#include "error/format.hpp"
#include "formats/by_extension.hpp"
#include "nifti/io/decompression_cache.hpp"
#include "platform/threads/parallel.hpp"
#include "platform/threads/waiting_items.hpp"
#include "transforms/resample.hpp"
#include "transforms/spatial.hpp"

namespace quarn::loader {

namespace {

// The single-precision value nearest to 10^-6: differences up to it count as the same spacing.
constexpr float kSpacingTolerance = 1e-6f;

Result<NiftiImage> load_multi_file(const FileConfig& file, bool use_cache) {
    return use_cache ? nifti::io::load_cached_or_mapped(file.path) : formats::load(file.path);
}

// pixdim[1..3] narrowed to single precision; a 2-D image's third spacing is 1.
std::array<float, 3> spacing_of(const NiftiImage& image) {
    const std::vector<float> s = image.spacing();
    return {s[0], s[1], s.size() > 2 ? s[2] : 1.0f};
}

bool spacing_differs(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(a[i] - b[i]) > kSpacingTolerance) return true;  // NaN counts as no difference
    }
    return false;
}

Result<NiftiImage> resample_to_common_spacing(const NiftiImage& image, bool is_label,
                                              const std::array<float, 3>& common) {
    if (!spacing_differs(spacing_of(image), common)) return image.clone();
    return transforms::resample::resample_to_spacing(image, common, !is_label);
}

// Makes `step(i)` of every image into `out[i]`; a failure names its file.
template <class Step>
auto into_images(const std::vector<FileConfig>& files, std::vector<NiftiImage>& out, Step& step) {
    return [&files, &out, &step](std::size_t i) -> Status {
        Result<NiftiImage> image = step(i);
        if (!image.ok()) return naming_loaded_file(std::move(image).error(), files[i].path);
        out[i] = std::move(image).value();
        return {};
    };
}

// Runs `step(i)` for every image on the pool, one image per task; the first failure in list order wins once
// every image is done.
template <class Step>
Status for_each_image(const std::vector<FileConfig>& files, std::vector<NiftiImage>& out, Step step) {
    const auto one = into_images(files, out, step);
    return parallel_for(files.size(), 1, [&](std::size_t begin, std::size_t) { return one(begin); });
}

// The same for steps that open files, which may wait for long: Ctrl-C ends those waits too.
template <class Step>
Status for_each_file(const std::vector<FileConfig>& files, std::vector<NiftiImage>& out, Step step) {
    return parallel_for_each_waiting(files.size(), into_images(files, out, step));
}

}  // namespace

Result<MultiLoadResult> load_multi(const std::vector<FileConfig>& files, const MultiLoadOptions& options) try {
    QUARN_CHECK(!files.empty(), Error::invalid_dimensions("load_multi requires at least one file"));
    QUARN_CHECK(options.reference_index < files.size(),
                Error::invalid_dimensions(format("reference_index {} out of bounds for {} files",
                                                 options.reference_index, files.size())));
    const std::size_t n = files.size();

    std::vector<NiftiImage> loaded(n);
    QUARN_TRY_STATUS(
        for_each_file(files, loaded, [&](std::size_t i) { return load_multi_file(files[i], options.use_cache); }));
    for (std::size_t i = 0; i < n; ++i) {
        // A single axis has no second spacing to align.
        QUARN_CHECK(loaded[i].shape.size() >= 2,
                    Error::invalid_dimensions(format("load_multi needs images of at least 2 dimensions, {} has {}",
                                                     files[i].path, loaded[i].shape.size())));
    }

    const NiftiImage& reference = loaded[options.reference_index];
    const std::array<float, 3> reference_spacing = spacing_of(reference);
    const std::array<float, 3> common = options.target_spacing.value_or(reference_spacing);
    const bool crop = options.crop_start && options.crop_size;

    std::array<std::uint64_t, 3> common_shape{};
    if (options.crop_size) {
        common_shape = *options.crop_size;
    } else {
        for (int a = 0; a < 3; ++a) {
            const float length = a < static_cast<int>(reference.shape.size()) ? static_cast<float>(reference.shape[a]) : 1.0f;
            const float scaled = (reference_spacing[a] / common[a]) * length;
            common_shape[a] = std::max<std::uint64_t>(saturate_round<std::uint64_t>(scaled), 1);
        }
    }

    std::vector<NiftiImage> aligned(n);
    QUARN_TRY_STATUS(for_each_image(files, aligned, [&](std::size_t i) {
        return resample_to_common_spacing(loaded[i], files[i].is_label, common);
    }));
    loaded.clear();

    if (crop) {
        std::array<std::uint64_t, 3> end{};
        for (int a = 0; a < 3; ++a) {
            const std::uint64_t start = (*options.crop_start)[a];
            const std::uint64_t size = (*options.crop_size)[a];
            end[a] = size > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                              : start + size;
        }
        std::vector<NiftiImage> cropped(n);
        QUARN_TRY_STATUS(for_each_image(files, cropped, [&](std::size_t i) {
            return transforms::spatial::crop_region(aligned[i], *options.crop_start, end);
        }));
        aligned = std::move(cropped);
    }

    MultiLoadResult result;
    result.images = std::move(aligned);
    result.keys.reserve(n);
    for (const FileConfig& file : files) result.keys.push_back(file.key);
    result.reference_index = options.reference_index;
    result.common_spacing = common;
    result.common_shape = common_shape;
    return result;
} catch (const std::bad_alloc&) {
    return Error::allocation_failed("load_multi");
}

}  // namespace quarn::loader
