// by_extension.cpp - the reader and writer of a path, picked by its extension.
#include "formats/by_extension.hpp"

#include "jvol/image/load.hpp"
#include "jvol/image/save.hpp"
#include "nifti/io/mgzip.hpp"
#include "nifti/io/nifti_files.hpp"
#include "platform/file_name.hpp"

namespace quarn::formats {

FileFormat file_format_for(std::string_view path) {
    // The value file_extension returns is compared exactly and case-sensitively; any other value,
    // including an empty one, means plain NIfTI.
    const auto ext = file_extension(path);
    if (ext == "gz") return FileFormat::NiftiGzip;
    if (ext == "jvol") return FileFormat::Jvol;
    return FileFormat::Nifti;
}

Result<NiftiImage> load(const std::string& path) {
    // The Nifti case breaks out of the switch, so the memory-mapped reader after it also handles
    // any value outside the enumerators.
    switch (file_format_for(path)) {
        case FileFormat::Jvol: return jvol::load(path, jvol::kSavedDatatype);
        case FileFormat::NiftiGzip: return nifti::io::load_nii_gz(path);
        case FileFormat::Nifti: break;
    }
    return nifti::io::load_nii_mmap(path);
}

Status save(const NiftiImage& image, const std::string& path) {
    // Validation runs before the writer is chosen, so an invalid header fails the same way for all
    // three formats.
    QUARN_TRY_STATUS(image.header.validate());
    switch (file_format_for(path)) {
        case FileFormat::Jvol: return jvol::save_default(image, path);
        case FileFormat::NiftiGzip: return nifti::io::save_nii_gz(image, path);
        case FileFormat::Nifti: break;
    }
    return nifti::io::save_nii(image, path);
}

// Only the input's extension matters; the output is written as Mgzip whatever its name.
Status convert_to_mgzip(const std::string& input, const std::string& output, std::uint64_t num_threads) {
    QUARN_TRY(NiftiImage image, load(input));
    return nifti::io::save_mgzip(image, output, num_threads);
}

}  // namespace quarn::formats
