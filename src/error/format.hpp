// format.hpp - text helpers for messages: "{}" templates, shortest plain floats, bracketed lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarn {

// Shortest decimal digits that read back to the same value, never with an exponent:
// 1e23 -> "100000000000000000000000", 0.1 -> "0.1", 2.0 -> "2", NaN -> "NaN", "inf", "-inf".
std::string format_float(double value);
std::string format_float(float value);

// "[64, 64, 64]".
template <class T>
std::string format_list(std::span<const T> values);
template <class T>
std::string format_list(const std::vector<T>& values) { return format_list(std::span<const T>(values)); }

// The system's description of an errno ("Permission denied"), the words Python's OSError shows for it.
std::string os_error_description(int err);
// "{} (os error {})" with that description.
std::string os_error_text(int err);

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
inline std::string to_text(double v) { return format_float(v); }
inline std::string to_text(float v) { return format_float(v); }
template <class T>
    requires std::is_integral_v<T>
std::string to_text(T v) { return std::to_string(v); }
void append_template(std::string& out, std::string_view& tmpl);
}  // namespace detail

// Fills each "{}" of `tmpl` in turn with the next argument; texts stay as written in messages.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    ((detail::append_template(out, tmpl), out += detail::to_text(args)), ...);
    out.append(tmpl);
    return out;
}

}  // namespace quarn
