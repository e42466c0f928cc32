#include "text/numbers.h"

#include "text/words.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace {

// The n decimal digits of v (v < 10^n), ending at out + n: two at a time, in 32-bit
// arithmetic once v is split into eight-digit parts.
void write_digits(char* out, std::uint64_t v, int n)
{
    char* p = out + n;
    while (v >= 100000000) {
        auto part = static_cast<std::uint32_t>(v % 100000000);
        v /= 100000000;
        for (int i = 0; i < 4; ++i) {
            p -= 2;
            std::memcpy(p, fmt::detail::digits2(part % 100), 2);
            part /= 100;
        }
    }
    auto rest = static_cast<std::uint32_t>(v);
    while (rest >= 100) {
        p -= 2;
        std::memcpy(p, fmt::detail::digits2(rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        std::memcpy(p - 2, fmt::detail::digits2(rest), 2);
    } else {
        p[-1] = static_cast<char>('0' + rest);
    }
}

// The shortest decimal form of a finite, non-zero |v| that reads back to it (the digits of the
// shortest correctly rounded decimal, from fmt's Dragonbox), laid out as std::to_chars(first,
// last, v) lays it out: fixed or scientific, whichever is shorter, fixed on a tie; the
// exponent with its sign and at least two digits; a whole number past 2^53 exactly. 26 chars
// suffice.
char* format_shortest(char* out, double magnitude)
{
    const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
    std::uint64_t significand = decimal.significand;
    int exponent = decimal.exponent;  // value = significand x 10^exponent
    while (significand % 10 == 0) {   // Dragonbox leaves none; kept so that the layout never sees one
        significand /= 10;
        ++exponent;
    }
    const int n = fmt::detail::count_digits(significand);
    const int scientific_exponent = exponent + n - 1;
    const int exponent_digits = scientific_exponent >= 100 || scientific_exponent <= -100 ? 3 : 2;
    const int scientific_length = n + (n > 1 ? 1 : 0) + 2 + exponent_digits;
    const int fixed_length = exponent >= 0 ? n + exponent : (n + exponent > 0 ? n + 1 : 2 - exponent);
    // The digits are written where they go, or one place to the right of it where a point
    // comes between them: the digits before it then move one place to the left.
    if (fixed_length <= scientific_length) {
        if (exponent >= 0) {  // a whole number
            if (exponent > 0 && magnitude >= 9007199254740992.0) {
                // Past 2^53 the C++ library writes the double's exact value, not the
                // shortest digits padded with zeros: left to it (it is rare).
                return std::to_chars(out, out + 24, magnitude).ptr;
            }
            write_digits(out, significand, n);
            out += n;
            for (int i = 0; i < exponent; ++i) {
                *out++ = '0';
            }
            return out;
        }
        const int whole = n + exponent;  // digits before the point
        if (whole > 0) {
            write_digits(out + 1, significand, n);
            char* const end = out + 1 + n;
            for (int i = 0; i < whole; ++i) {
                out[i] = out[i + 1];
            }
            out[whole] = '.';
            return end;
        }
        *out++ = '0';
        *out++ = '.';
        for (int z = whole; z < 0; ++z) {
            *out++ = '0';
        }
        write_digits(out, significand, n);
        return out + n;
    }
    write_digits(out + 1, significand, n);
    out += 1 + n;
    if (n > 1) {
        out[-n - 1] = out[-n];
        out[-n] = '.';
    } else {
        out[-2] = out[-1];
        --out;
    }
    *out++ = 'e';
    *out++ = scientific_exponent < 0 ? '-' : '+';
    const int e = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
    if (e >= 100) {
        *out++ = static_cast<char>('0' + e / 100);
    }
    *out++ = static_cast<char>('0' + e / 10 % 10);
    *out++ = static_cast<char>('0' + e % 10);
    return out;
}

}  // namespace

char* format_number(char* first, char* last, double v)
{
    std::string_view special;
    if (std::isnan(v)) {
        special = "nan";  // whatever its sign or payload
    } else if (std::isinf(v)) {
        special = v > 0 ? "inf" : "-inf";
    } else if (v == 0.0) {
        special = std::signbit(v) ? "-0" : "0";
    }
    if (!special.empty()) {
        if (static_cast<std::size_t>(last - first) < special.size()) {
            return first;
        }
        return std::copy(special.begin(), special.end(), first);
    }
    // At most a sign and 26 chars (-2.2250738585072014e-308): written in place when they
    // fit, else through a buffer and cut off as to_chars would refuse them.
    if (last - first >= 27) {
        char* out = first;
        if (v < 0) {
            *out++ = '-';
        }
        return format_shortest(out, std::fabs(v));
    }
    char buffer[32];
    char* out = buffer;
    if (v < 0) {
        *out++ = '-';
    }
    out = format_shortest(out, std::fabs(v));
    const std::size_t length = static_cast<std::size_t>(out - buffer);
    if (static_cast<std::size_t>(last - first) < length) {
        return first;
    }
    return std::copy(buffer, out, first);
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

bool beyond_double_range(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
        return false;
    }
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    return result.ec == std::errc::result_out_of_range && result.ptr == text.data() + text.size();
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

std::string with_si_prefix(double value, const std::string& unit)
{
    static const char* const PREFIXES[] = {"f", "p", "n", "u", "m", "", "k", "M", "G", "T"};
    const double a = std::fabs(value);
    if (a == 0.0 || !std::isfinite(value) || a < 1e-15 || a >= 1e15) {
        return readable(value) + " " + unit;
    }
    int e = 3 * static_cast<int>(std::floor(std::log10(a) / 3.0));
    // Times or over an exact power of ten (1e9, not 1e-9): 166.4e-9 s reads 166.4 ns.
    const auto mantissa = [&](int exponent) {
        return exponent < 0 ? value * std::pow(10.0, -exponent) : value / std::pow(10.0, exponent);
    };
    // Six digits that round up to 1000 (999.9999 mH) read as the next prefix's 1.
    if (std::fabs(std::stod(readable(mantissa(e)))) >= 1000.0) {
        e += 3;
    }
    e = std::clamp(e, -15, 12);
    return readable(mantissa(e)) + " " + PREFIXES[(e + 15) / 3] + unit;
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
