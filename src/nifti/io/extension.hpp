// extension.hpp - the file-name extension rule that picks a reader and a writer for a path.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::nifti::io {

// The text after the last '.' of the path's last component, compared byte for byte. Trailing separators
// and "." components do not count; a last component "..", a root or an empty path has no extension, nor
// does a name whose only '.' is its first character (".gz"). "a." has the empty extension.
std::optional<std::string_view> file_extension(std::string_view path);

// How a path is read and written: only "jvol" and "gz" are recognised, everything else is a plain .nii.
enum class FileFormat { Nifti, NiftiGzip, Jvol };
FileFormat file_format_for(std::string_view path);

}  // namespace quarn::nifti::io
