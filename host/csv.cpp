// Numeric CSV: the number format (shortest round trip, nan/inf/-inf) and a streaming reader
// that keeps one line in memory at a time.
#include "csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

namespace {

// A carriage return is not blank here, so the reader removes it from the line end before it trims.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Returns a view into the same characters, so it lasts as long as they do. Text that is all blanks
// comes back empty.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// b must be given in lower case, because the folding is applied to a alone. It covers A to Z and
// does not depend on the locale: "NaN" matches "nan".
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// Calls field(index, text) for each comma-separated field of line, trimmed; returns the count.
template <class Field>
std::size_t for_each_field(std::string_view line, Field&& field)
{
    std::size_t count = 0;
    // There is one field more than there are commas: "1, 2," gives "1", "2" and an empty third
    // field, and an empty line gives one empty field.
    for (;;) {
        const std::size_t comma = line.find(',');
        field(count, trim(line.substr(0, comma)));
        ++count;
        if (comma == std::string_view::npos) {
            return count;
        }
        line.remove_prefix(comma + 1);
    }
}

}  // namespace

// Returns the end of the text written to [first, last), without a terminating zero, or first when
// it does not fit. A number takes at least one character, so the two results cannot be confused.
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

// The whole text must be a number: nothing is trimmed here, and empty text or a sign alone gives
// nothing. The sign is taken off first, because from_chars refuses a leading plus, and is put back
// at the end.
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
    // from_chars stops at the first character it cannot use, so "1.5x" and "1e" leave a rest and
    // are refused.
    if (result.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: read it as strtod does, to infinity or to
        // zero (with its sign), rather than refuse a well-formed number.
        const std::string copy(body);
        // strtod needs a terminating zero, which a view does not promise.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    // Negating keeps the sign of a zero too: "-1e-999" becomes -0.0.
    return negative ? -value : value;
}

// Reads and checks the header alone, and leaves the stream at the first row for next_row.
CsvReader::CsvReader(const std::filesystem::path& file) : path_(file)
{
    std::error_code ec;
    // With ec this call does not throw, so a missing path goes on to the open below and gets its
    // message there.
    if (std::filesystem::is_directory(file, ec)) {
        throw CsvError(path_.string() + ": is a directory, not a CSV file");
    }
    in_.open(file, std::ios::binary);
    if (!in_) {
        throw CsvError(path_.string() + ": cannot open: " + std::strerror(errno));
    }
    if (!std::getline(in_, buffer_)) {
        throw CsvError(path_.string() + ": empty file, no header line");
    }
    line_ = 1;
    std::string_view header = buffer_;
    if (header.substr(0, 3) == "\xEF\xBB\xBF") {
        header.remove_prefix(3);  // a byte-order mark, as some spreadsheet programs write
    }
    // Binary mode leaves the carriage return of a Windows line ending in place.
    if (!header.empty() && header.back() == '\r') {
        header.remove_suffix(1);
    }
    if (trim(header).empty()) {
        throw CsvError(path_.string() + ":1: the first line is blank, it should be the header of column names");
    }
    std::unordered_set<std::string> seen;
    for_each_field(header, [&](std::size_t index, std::string_view name) {
        if (name.empty()) {
            throw CsvError(path_.string() + ":1: column " + std::to_string(index + 1) + " has no name");
        }
        if (!seen.emplace(name).second) {
            throw CsvError(path_.string() + ":1: column \"" + std::string(name) + "\" appears twice");
        }
        // The name is copied, since the view points into buffer_, which the next line read
        // overwrites.
        columns_.emplace_back(name);
    });
}

std::optional<std::size_t> CsvReader::column(std::string_view name) const
{
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Fills row with one value per column and returns true, or returns false at the end of the file.
// After a CsvError, row may hold some values of the bad line.
bool CsvReader::next_row(std::vector<double>& row)
{
    // Blank lines are allowed only at the end; one followed by more data is an error.
    std::size_t first_blank = 0;
    std::size_t line = line_;
    for (;;) {
        if (!std::getline(in_, buffer_)) {
            if (in_.bad()) {
                throw CsvError(path_.string() + ":" + std::to_string(line + 1) + ": read error");
            }
            return false;
        }
        ++line;
        std::string_view text = buffer_;
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        if (trim(text).empty()) {
            // Lines count from 1, so 0 can stand for no blank line yet.
            if (first_blank == 0) {
                first_blank = line;
            }
            continue;
        }
        line_ = line;
        if (first_blank != 0) {
            throw CsvError(path_.string() + ":" + std::to_string(first_blank) + ": blank line before more data");
        }
        // Checked before any field is parsed, so that index stays within row and columns_ below.
        const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
        if (count != columns_.size()) {
            throw CsvError(path_.string() + ":" + std::to_string(line) + ": " + std::to_string(count) +
                           (count == 1 ? " field" : " fields") + ", the header has " + std::to_string(columns_.size()) +
                           " columns");
        }
        row.resize(columns_.size());
        for_each_field(text, [&](std::size_t index, std::string_view field) {
            const auto value = parse_number(field);
            if (!value) {
                throw CsvError(path_.string() + ":" + std::to_string(line) + ": column \"" + columns_[index] + "\": \"" +
                               std::string(field) + "\" is not a number");
            }
            row[index] = *value;
        });
        return true;
    }
}
