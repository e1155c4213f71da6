// formats_test.cpp - the extension rule that routes a path to the .nii, .nii.gz or jvol reader and writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "formats/by_extension.hpp"
#include "io_test_support.hpp"
#include "platform/file_name.hpp"

namespace quarn::formats {
namespace {

// Each case gives a path, the extension expected from it and the format it routes to: only an
// exact, case-sensitive "gz" or "jvol" picks gzip or jvol, and every other path, with or without
// an extension, falls back to plain NIfTI.
TEST(FileExtension, Table) {
    struct Case {
        std::string_view path;
        // No value means the last component has no extension at all, which differs from an empty
        // one: "a." yields "", while "." and ".." yield none.
        std::optional<std::string_view> extension;
        FileFormat format;
    };
    const Case cases[] = {
        {"scan.nii.gz", "gz", FileFormat::NiftiGzip},
        {"dir/scan.gz", "gz", FileFormat::NiftiGzip},
        {"/abs/x.nii.gz/", "gz", FileFormat::NiftiGzip},  // trailing separator does not count
        {"a/x.gz/.", "gz", FileFormat::NiftiGzip},        // nor a trailing "." component
        {"a/x.gz//./", "gz", FileFormat::NiftiGzip},
        {"..gz", "gz", FileFormat::NiftiGzip},             // its last '.' is not its first character
        {"scan.jvol", "jvol", FileFormat::Jvol},
        {"scan.nii", "nii", FileFormat::Nifti},
        {"scan", std::nullopt, FileFormat::Nifti},
        {"scan.GZ", "GZ", FileFormat::Nifti},              // case-sensitive
        {"scan.JVOL", "JVOL", FileFormat::Nifti},
        {".gz", std::nullopt, FileFormat::Nifti},          // only '.' is the first character
        {"dir/.gz", std::nullopt, FileFormat::Nifti},
        {"scan.nii.mgz", "mgz", FileFormat::Nifti},
        {"a.", "", FileFormat::Nifti},
        {"...", "", FileFormat::Nifti},
        {"..", std::nullopt, FileFormat::Nifti},
        {"x.gz/..", std::nullopt, FileFormat::Nifti},
        {".", std::nullopt, FileFormat::Nifti},
        {"/", std::nullopt, FileFormat::Nifti},
        {"", std::nullopt, FileFormat::Nifti},
        {"dir.gz/scan", std::nullopt, FileFormat::Nifti},  // only the last component counts
        {"gz", std::nullopt, FileFormat::Nifti},
    };
    for (const auto& c : cases) {
        // The path is printed in quotes so that an empty path or a trailing separator stays
        // visible in a failure.
        EXPECT_EQ(file_extension(c.path), c.extension) << '"' << c.path << '"';
        EXPECT_EQ(file_format_for(c.path), c.format) << '"' << c.path << '"';
    }
}

// A ".jvol" path is saved and loaded back through the same routing, and every byte must come back
// exactly.
TEST(Jvol, PathsGoToTheLosslessJvolFormat) {
    testing_io::TempDir dir;
    const std::uint8_t values[12] = {0, 1, 2, 255, 7, 9, 100, 3, 3, 3, 42, 200};
    // The 12 values fill the shape 3 x 2 x 2 in column-major order and include both extremes, 0
    // and 255.
    auto array = NdArray<std::uint8_t>::from_values_column_major(values, {3, 2, 2});
    ASSERT_TRUE(array.ok());
    const NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*array)));
    const std::string path = dir.file("x.jvol");
    ASSERT_TRUE(save(image, path).ok());
    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->header.datatype, DataType::U8);
    // A jvol load is expected to hold its data in memory rather than map the file.
    EXPECT_FALSE(loaded->data.is_memory_mapped());
    auto got = loaded->to_owned_data();
    ASSERT_TRUE(got.ok());
    // Reading back in column-major order, as the array was built, checks the voxel order as well
    // as the values.
    EXPECT_EQ(got->get_if<std::uint8_t>()->to_vector_column_major(), std::vector<std::uint8_t>(values, values + 12));
}

}  // namespace
}  // namespace quarn::formats
