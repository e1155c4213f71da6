// file_name.hpp - the file-name extension rule that picks a reader and a writer for a path.
#pragma once

#include <optional>
#include <string_view>

namespace quarn {

// The text after the last '.' of the path's last component, compared byte for byte. Trailing separators
// and "." components do not count; a last component "..", a root or an empty path has no extension, nor
// does a name whose only '.' is its first character (".gz"). "a." has the empty extension.
std::optional<std::string_view> file_extension(std::string_view path);

// The last component without its extension (the whole name when it has none), or nothing for a path
// without a file name (a root, an empty path, one ending in "..").
std::optional<std::string_view> file_stem(std::string_view path);

}  // namespace quarn
