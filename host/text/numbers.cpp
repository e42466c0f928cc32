#include "text/numbers.h"

#include "text/words.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

char* format_number(char* first, char* last, double v)
{
    std::string_view special;
    if (std::isnan(v)) {
        special = "nan";  // whatever its sign or payload
    } else if (std::isinf(v)) {
        special = v > 0 ? "inf" : "-inf";
    }
    if (!special.empty()) {
        if (static_cast<std::size_t>(last - first) < special.size()) {
            return first;
        }
        return std::copy(special.begin(), special.end(), first);
    }
    const auto result = std::to_chars(first, last, v);
    return result.ec == std::errc() ? result.ptr : first;
}

std::optional<double> parse_number(std::string_view text)
{
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) {
        return std::nullopt;
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // Only decimal numbers from here on: from_chars would also take nan(...) forms and,
    // without a sign of its own, a second sign ("+-1").
    const char c = body.front();
    if (!((c >= '0' && c <= '9') || c == '.')) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (result.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: read it as strtod does, to infinity or to
        // zero (with its sign), rather than refuse a well-formed number.
        const std::string copy(body);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string shortest(double v)
{
    char buffer[40];
    return std::string(buffer, format_number(buffer, buffer + sizeof buffer, v));
}

std::string readable(double v)
{
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return fmt::format("{:.6g}", v);
}

std::string with_time_unit(double seconds)
{
    const double a = std::fabs(seconds);
    if (a == 0.0 || !std::isfinite(seconds)) {
        return readable(seconds) + " s";
    }
    const std::pair<double, const char*> units[] = {{1.0, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}, {1e-12, "ps"}};
    for (const auto& [scale, name] : units) {
        if (a >= scale || scale == 1e-12) {
            return fmt::format("{:.6g} {}", seconds / scale, name);
        }
    }
    return readable(seconds) + " s";
}
