// formats_test.cpp - the extension rule that routes a path to the .nii, .nii.gz or jvol reader and writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "formats/load_save.hpp"
#include "io_test_support.hpp"
#include "platform/file_name.hpp"

namespace quarn::formats {
namespace {

TEST(FileExtension, Table) {
    struct Case {
        std::string_view path;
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
        EXPECT_EQ(file_extension(c.path), c.extension) << '"' << c.path << '"';
        EXPECT_EQ(file_format_for(c.path), c.format) << '"' << c.path << '"';
    }
}

TEST(Jvol, PathsReportTheFormatIsNotAvailable) {
    testing_io::TempDir dir;
    const std::uint8_t values[8] = {};
    auto array = NdArray<std::uint8_t>::from_values_column_major(values, {2, 2, 2});
    ASSERT_TRUE(array.ok());
    const NiftiImage image = NiftiImage::from_array(TypedArray(std::move(*array)));
    const std::string path = dir.file("x.jvol");
    const Status saved = save(image, path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), ErrorKind::InvalidFileFormat);
    EXPECT_NE(saved.error().detail().find("not available"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
    auto loaded = load(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidFileFormat);
}

}  // namespace
}  // namespace quarn::formats
