// file_name.cpp - file-name extensions, taken from the last real path component.
#include "platform/file_name.hpp"

namespace quarn {

namespace {

// The last component that is neither empty (repeated or trailing '/') nor ".".
std::string_view last_component(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const auto slash = path.find_last_of('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name != ".") return name;
        path.remove_suffix(name.size());
    }
    return {};
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string_view> file_stem(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name.empty() || name == "..") return std::nullopt;
    const auto ext = file_extension(name);
    return ext ? name.substr(0, name.size() - ext->size() - 1) : name;
}

}  // namespace quarn
