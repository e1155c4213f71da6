// format.cpp - message text helpers.
#include "error/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string.h>

namespace quarn {

namespace {

// Expands a to_chars shortest scientific representation ("1e+23", "1.5e-07", "1.235e+02") into plain notation.
std::string expand_exponent(const char* begin, const char* end) {
    std::string s(begin, end);
    const auto epos = s.find('e');
    if (epos == std::string::npos) return s;
    std::string mantissa = s.substr(0, epos);
    const int exp10 = std::stoi(s.substr(epos + 1));
    bool negative = false;
    if (!mantissa.empty() && mantissa[0] == '-') {
        negative = true;
        mantissa.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point in `mantissa`
    const auto dot = mantissa.find('.');
    if (dot == std::string::npos) {
        digits = mantissa;
        point = static_cast<int>(mantissa.size());
    } else {
        digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
        point = static_cast<int>(dot);
    }
    point += exp10;
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

template <class F>
std::string format_float_impl(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Scientific form always carries the shortest round-trip digits; the plain form switches to
    // fixed notation for some large values and then prints every digit of the exact value
    // (2^70 as 1180591620717411303424 rather than 1180591620717411300000).
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return expand_exponent(buf, res.ptr);
}

}  // namespace

std::string format_float(double value) { return format_float_impl(value); }
std::string format_float(float value) { return format_float_impl(value); }

template <class T>
std::string format_list(std::span<const T> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += detail::to_text(values[i]);
    }
    out += ']';
    return out;
}

template std::string format_list<std::uint8_t>(std::span<const std::uint8_t>);
template std::string format_list<std::int64_t>(std::span<const std::int64_t>);
template std::string format_list<std::uint64_t>(std::span<const std::uint64_t>);
template std::string format_list<std::int32_t>(std::span<const std::int32_t>);
template std::string format_list<double>(std::span<const double>);
template std::string format_list<float>(std::span<const float>);

std::string os_error_description(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    return strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return format("{} (os error {})", os_error_description(err), err); }

namespace detail {
void append_template(std::string& out, std::string_view& tmpl) {
    const auto pos = tmpl.find("{}");
    if (pos == std::string_view::npos) {
        out.append(tmpl);
        tmpl = {};
        return;
    }
    out.append(tmpl.substr(0, pos));
    tmpl.remove_prefix(pos + 2);
}
}  // namespace detail

}  // namespace quarn
