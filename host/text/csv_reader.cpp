// Numeric CSV: a streaming reader that keeps one line in memory at a time.
#include "text/csv_reader.h"

#include "text/numbers.h"
#include "text/words.h"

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

// Calls field(index, text) for each comma-separated field of line, trimmed; returns the count.
template <class Field>
std::size_t for_each_field(std::string_view line, Field&& field)
{
    // Every comma separates, even one inside quotes, and the text after the last comma counts too:
    // "1,,2" gives three fields, the middle one empty, "1," gives two, and an empty line one.
    std::size_t count = 0;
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

CsvReader::CsvReader(const std::filesystem::path& file) : path_(file)
{
    std::error_code ec;
    // On Linux a directory can be opened as a file and fails only when read, which would be
    // reported below as an empty file. An error of this check itself is left in ec, for the open
    // to report.
    if (std::filesystem::is_directory(file, ec)) {
        throw CsvError(path_.string() + ": is a directory, not a CSV file");
    }
    in_.open(file, std::ios::binary);
    if (!in_) {
        throw CsvError(path_.string() + ": cannot open: " + std::strerror(errno));
    }
    if (!read_line(1)) {
        throw CsvError(path_.string() + ": empty file, no header line");
    }
    line_ = 1;
    std::string_view header = buffer_;
    // The mark must go before the names are split, or it would become part of the first column's
    // name and a lookup of that name would fail.
    if (header.substr(0, 3) == "\xEF\xBB\xBF") {
        header.remove_prefix(3);  // a byte-order mark, as some spreadsheet programs write
    }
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
        columns_.emplace_back(name);
    });
}

bool CsvReader::read_line(std::size_t n)
{
    // getline into a buffer of the longest line and its break, so that no line is read
    // further than that.
    static thread_local std::vector<char> text(MAX_LINE_BYTES + 2);
    // getline stores at most MAX_LINE_BYTES + 1 characters and a null, so a line one byte too long
    // still shows as such. The array is shared by the readers of a thread, hence the copy into
    // buffer_ below.
    in_.getline(text.data(), static_cast<std::streamsize>(text.size()));
    const auto extracted = static_cast<std::size_t>(in_.gcount());
    const bool cut = in_.fail() && !in_.eof() && !in_.bad() && extracted == text.size() - 1;  // no break yet
    // An empty line is not the end: its break counts as one character extracted. A read error also
    // returns false here, and next_row tells the two apart by in_.bad().
    if (!cut && extracted == 0 && (in_.eof() || in_.fail())) {
        return false;
    }
    // The break was extracted but not stored, unless the file ended first.
    const std::size_t stored = in_.eof() || cut ? extracted : extracted - 1;
    if (stored > MAX_LINE_BYTES) {
        throw CsvError(path_.string() + ":" + std::to_string(n) +
                       ": a line of more than 1 MiB: not a file of comma-separated numbers");
    }
    buffer_.assign(text.data(), stored);
    if (in_.eof()) {
        in_.clear(std::ios::eofbit);  // the last line, without a break: the next read ends the file
    }
    return true;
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

void CsvReader::read_only(const std::vector<std::size_t>& columns)
{
    // Each call starts again from all columns skipped, so it replaces the earlier choice, and an
    // empty list skips every column. An index past the last column throws std::out_of_range.
    skipped_.assign(columns_.size(), true);
    for (const std::size_t c : columns) {
        skipped_.at(c) = false;
    }
}

bool CsvReader::next_row(std::vector<double>& row)
{
    // Blank lines are allowed only at the end; one followed by more data is an error.
    std::size_t first_blank = 0;
    // Counts blank lines too, while line_ moves only when a line with data is found, so at the end
    // of the file line() still names the last row.
    std::size_t line = line_;
    for (;;) {
        if (!read_line(line + 1)) {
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
            if (first_blank == 0) {
                first_blank = line;
            }
            continue;
        }
        line_ = line;
        if (first_blank != 0) {
            throw CsvError(path_.string() + ":" + std::to_string(first_blank) + ": blank line before more data");
        }
        // Checked before any field is parsed, so that index stays within columns_, skipped_ and
        // row below.
        const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
        if (count != columns_.size()) {
            throw CsvError(path_.string() + ":" + std::to_string(line) + ": " + std::to_string(count) +
                           (count == 1 ? " field" : " fields") + ", the header has " + std::to_string(columns_.size()) +
                           " columns");
        }
        row.resize(columns_.size());
        for_each_field(text, [&](std::size_t index, std::string_view field) {
            if (!skipped_.empty() && skipped_[index]) {
                row[index] = std::numeric_limits<double>::quiet_NaN();
                return;
            }
            const auto value = parse_number(field);
            if (!value) {
                throw CsvError(path_.string() + ":" + std::to_string(line) + ": column \"" + columns_[index] + "\": \"" +
                               std::string(field) + "\" is not a number");
            }
            // Only a zero or an infinity can come from such a number, so other values skip the
            // second parse. A field that says 0 or inf itself passes; 1e400 does not.
            if (refuse_beyond_range_ && (*value == 0.0 || std::isinf(*value)) && beyond_double_range(field)) {
                throw CsvError(path_.string() + ":" + std::to_string(line) + ": column \"" + columns_[index] + "\": \"" +
                               std::string(field) + "\" is beyond the range of a double");
            }
            row[index] = *value;
        });
        return true;
    }
}
