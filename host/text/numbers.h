// Numbers as simhost writes and reads them. In files (trace.csv, summary.json, messages that
// quote a value) a number is written in the shortest form that reads back to the same
// double; NaN and infinities as nan, inf and -inf, read in any case. For a person (the
// summary on stdout) six significant digits, and times with the unit that suits them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Writes v into [first, last) and returns the end of what was written. 32 chars suffice.
char* format_number(char* first, char* last, double v);

// The same, as a string: "0.1", "1e-300", "nan".
std::string shortest(double v);

// The whole of text as one number, or nothing. Accepts nan, inf, -inf, +inf in any case.
// A decimal number beyond the range of a double (1e400, 1e-400) reads as strtod reads it,
// to an infinity or a zero with its sign.
std::optional<double> parse_number(std::string_view text);

// Whether text is a decimal number beyond the range of a double: one that parse_number
// reads as an infinity or a zero that the text does not say.
bool beyond_double_range(std::string_view text);

// Six significant digits, or nan, inf, -inf: "0.752", "1.5e+06".
std::string readable(double v);

// A time in the unit that suits it, six significant digits: "166.4 ns", "24.96 ms", "0 s".
std::string with_time_unit(double seconds);

// A value of an SI unit with the prefix that puts it in [1, 1000), six significant digits:
// "1 mH", "150 MHz", "22 uF", "1 ohm", "0 V"; the unit as given when there is no such prefix
// (beyond f and T) or the value is not finite.
std::string with_si_prefix(double value, const std::string& unit);
